# fish completion for tarn: commands, each command's flags and the values of the
# flags that take a fixed set of words.

set -l tarn_commands login tunnel listen up replay export inspect whoami status sign version help

complete -c tarn -f
complete -c tarn -n "not __fish_seen_subcommand_from $tarn_commands" -a login -d 'Authenticate with your Tarn workspace API key'
complete -c tarn -n "not __fish_seen_subcommand_from $tarn_commands" -a tunnel -d 'Forward live webhooks over an encrypted tunnel to localhost'
complete -c tarn -n "not __fish_seen_subcommand_from $tarn_commands" -a listen -d 'Bridge an existing Tarn Inbound Source directly to localhost'
complete -c tarn -n "not __fish_seen_subcommand_from $tarn_commands" -a up -d 'Run every session of tarn.toml in one process'
complete -c tarn -n "not __fish_seen_subcommand_from $tarn_commands" -a replay -d 'Send the requests of a recording or HAR to a local target again'
complete -c tarn -n "not __fish_seen_subcommand_from $tarn_commands" -a export -d 'Write a recording as a HAR document'
complete -c tarn -n "not __fish_seen_subcommand_from $tarn_commands" -a inspect -d 'Open the inspector on a recording or HAR'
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
complete -c tarn -n $session -l record -r -F -d 'Append every exchange to this file'
complete -c tarn -n $session -l route -x -d 'Route, first match wins: PATH=TARGET or PATH=STATUS[:BODY]'

# up: the sessions of a project file
set -l up "__fish_seen_subcommand_from up"
complete -c tarn -n $up -l file -r -F -d 'Project file (default: tarn.toml here or in a parent)'
complete -c tarn -n $up -l check -d 'Check the file and print its sessions, without connecting'
complete -c tarn -n $up -l record -r -F -d 'Append every session'"'"'s exchanges to this file'
complete -c tarn -n $up -l inspector-port -x -d 'Local RAM-only web inspector port (0 to disable)'
complete -c tarn -n $up -l inspector-max-bytes -x -d 'Body bytes the inspector keeps'
complete -c tarn -n $up -l log-format -x -a 'text json' -d 'Form of the session output'

# replay, export, inspect: a recording or HAR file first
set -l saved "__fish_seen_subcommand_from replay export inspect"
complete -c tarn -n $saved -F
set -l targeted "__fish_seen_subcommand_from replay inspect"
complete -c tarn -n $targeted -l target -x -d 'Local target URL'
complete -c tarn -n $targeted -l insecure -d "Do not verify the local target's TLS certificate"
complete -c tarn -n $targeted -l ca-file -r -F -d 'PEM bundle to verify the local target with'
complete -c tarn -n $targeted -l host-header -x -a 'rewrite preserve' -d 'Host sent to the local target'
complete -c tarn -n $targeted -l add-header -x -d 'Header added to every request'
complete -c tarn -n $targeted -l remove-header -x -d 'Header removed from every request'
complete -c tarn -n $targeted -l forward-timeout -x -d 'Time a request may take (0 = no limit)'
set -l replay "__fish_seen_subcommand_from replay"
complete -c tarn -n $replay -l resign -x -d 'Sign each request afresh: SCHEME:ENVVAR'
complete -c tarn -n $replay -l concurrency -x -d 'Requests sent at once'
complete -c tarn -n $replay -l only -x -d 'Only the request with this id'
complete -c tarn -n $replay -l method -x -d 'Only requests with this method'
complete -c tarn -n $replay -l path -x -d 'Only requests whose path matches this glob'
complete -c tarn -n $replay -l status -x -d 'Only requests recorded with this status (404, 5xx)'
complete -c tarn -n $replay -l compare -d 'Check each answer against the recorded one'
complete -c tarn -n $replay -l ignore-header -x -d 'With --compare: a header not compared'
complete -c tarn -n $replay -l json-ignore -x -d 'With --compare: a JSON path not compared'
complete -c tarn -n $replay -l format -x -a 'text json' -d 'Form of the output'
complete -c tarn -n $replay -l routes -d 'Send each request where the project file'"'"'s routes say'
complete -c tarn -n $replay -l file -r -F -d 'With --routes: the project file'
complete -c tarn -n $replay -l session -x -d 'With --routes: the session of every request'
set -l export "__fish_seen_subcommand_from export"
complete -c tarn -n $export -l har -d 'Write a HAR 1.2 document'
complete -c tarn -n $export -l output -r -F -d 'File to write (mode 0600)'
complete -c tarn -n $export -l target -x -d 'Base URL of the entries'
set -l inspect "__fish_seen_subcommand_from inspect"
complete -c tarn -n $inspect -l inspector-port -x -d 'Local web inspector port'
complete -c tarn -n $inspect -l inspector-max-bytes -x -d 'Body bytes the inspector keeps'

complete -c tarn -n "__fish_seen_subcommand_from login whoami status tunnel listen up sign replay export inspect" -s h -l help -d 'List the flags'
# tarn help <command>
complete -c tarn -n "__fish_seen_subcommand_from help; and test (count (commandline -opc)) -eq 2" -x -a "$tarn_commands"
