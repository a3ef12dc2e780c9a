# fish completion for tarn: commands, each command's flags and the values of the
# flags that take a fixed set of words.

set -l tarn_commands login tunnel listen whoami status sign version help

complete -c tarn -f
complete -c tarn -n "not __fish_seen_subcommand_from $tarn_commands" -a login -d 'Authenticate with your Tarn workspace API key'
complete -c tarn -n "not __fish_seen_subcommand_from $tarn_commands" -a tunnel -d 'Forward live webhooks over an encrypted tunnel to localhost'
complete -c tarn -n "not __fish_seen_subcommand_from $tarn_commands" -a listen -d 'Bridge an existing Tarn Inbound Source directly to localhost'
complete -c tarn -n "not __fish_seen_subcommand_from $tarn_commands" -a whoami -d 'Verify current CLI credentials and server connection'
complete -c tarn -n "not __fish_seen_subcommand_from $tarn_commands" -a status -d 'Verify current CLI credentials and server connection'
complete -c tarn -n "not __fish_seen_subcommand_from $tarn_commands" -a sign -d "Print a webhook provider's signature headers for a body"
complete -c tarn -n "not __fish_seen_subcommand_from $tarn_commands" -a version -d 'Print version and build architecture'
complete -c tarn -n "not __fish_seen_subcommand_from $tarn_commands" -a help -d 'Print the usage text'

# login
complete -c tarn -n "__fish_seen_subcommand_from login" -l server -x -d 'Tarn server URL'
complete -c tarn -n "__fish_seen_subcommand_from login" -l api-key -x -d 'Workspace API key'
complete -c tarn -n "__fish_seen_subcommand_from login" -l grpc -x -d 'Optional explicit gRPC address override'

# whoami, status
complete -c tarn -n "__fish_seen_subcommand_from whoami status" -l server -x -d 'Tarn server URL'
complete -c tarn -n "__fish_seen_subcommand_from whoami status" -l api-key -x -d 'Workspace API key'

# tunnel
complete -c tarn -n "__fish_seen_subcommand_from tunnel" -l port -x -d 'Local port to forward incoming webhooks to'
complete -c tarn -n "__fish_seen_subcommand_from tunnel" -l host -x -a '(__fish_print_hostnames)' -d 'Local host to forward to'
complete -c tarn -n "__fish_seen_subcommand_from tunnel" -l subdomain -x -d 'Optional reserved static subdomain'

# listen
complete -c tarn -n "__fish_seen_subcommand_from listen" -l target -x -d 'Local HTTP target URL'

# sign
complete -c tarn -n "__fish_seen_subcommand_from sign; and not __fish_seen_subcommand_from stripe standard-webhooks svix github slack shopify" -a 'stripe standard-webhooks svix github slack shopify hmac:' -d 'Signature scheme'
complete -c tarn -n "__fish_seen_subcommand_from sign" -l secret-env -x -a '(set -n -x)' -d 'Environment variable that holds the signing secret'
complete -c tarn -n "__fish_seen_subcommand_from sign" -l body -r -F -d 'File with the body to sign'
complete -c tarn -n "__fish_seen_subcommand_from sign" -l timestamp -x -d 'Unix time to sign at'
complete -c tarn -n "__fish_seen_subcommand_from sign" -l id -x -d 'Message id for standard-webhooks and svix'

# flags tunnel and listen share
set -l session "__fish_seen_subcommand_from tunnel listen"
complete -c tarn -n $session -l server -x -d 'Tarn server URL'
complete -c tarn -n $session -l api-key -x -d 'Workspace API key'
complete -c tarn -n $session -l grpc -x -d 'Optional explicit gRPC address'
complete -c tarn -n $session -l transport -x -a 'auto grpc ws poll' -d 'Transport preference'
complete -c tarn -n $session -l inspector-port -x -d 'Local RAM-only web inspector port (0 to disable)'
complete -c tarn -n $session -l inspector-max-bytes -x -d 'Body bytes the inspector keeps before dropping its oldest requests'
complete -c tarn -n $session -l insecure -d "Do not verify the local target's TLS certificate"
complete -c tarn -n $session -l ca-file -r -F -d 'PEM bundle to verify the local target with'
complete -c tarn -n $session -l host-header -x -a 'rewrite preserve' -d 'Host sent to the local target'
complete -c tarn -n $session -l add-header -x -d 'Header added to every forwarded request'
complete -c tarn -n $session -l remove-header -x -d 'Header removed from every forwarded request'
complete -c tarn -n $session -l forward-timeout -x -d 'Time a forward may take, e.g. 25s (0 = no limit)'
complete -c tarn -n $session -l log-format -x -a 'text json' -d 'Form of the session output'
complete -c tarn -n $session -l reconnect -d 'Reconnect when the session is lost'
complete -c tarn -n $session -l verify -x -d "Check each request's signature: SCHEME:ENVVAR"
complete -c tarn -n $session -l max-retries -x -d 'With --reconnect: attempts before giving up (0 = no limit)'
complete -c tarn -n $session -l verbose -d "With --reconnect: each transport's reason for every failed attempt"

complete -c tarn -n "__fish_seen_subcommand_from login whoami status tunnel listen sign" -s h -l help -d 'List the flags'
