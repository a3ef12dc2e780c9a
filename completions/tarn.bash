# bash completion for tarn                                      -*- shell-script -*-

_tarn_flags()
{
    local relay="--server --api-key --grpc --transport --inspector-port --inspector-max-bytes
        --insecure --ca-file
        --host-header --add-header --remove-header --log-format --reconnect --max-retries --verbose
        --forward-timeout
        --verify --record --route"
    local target="--target --insecure --ca-file --host-header --add-header --remove-header
        --forward-timeout"
    case $1 in
        login) echo "--server --api-key --grpc" ;;
        whoami | status) echo "--server --api-key" ;;
        tunnel) echo "--port --host --subdomain $relay" ;;
        listen) echo "--target $relay" ;;
        up) echo "--file --check --inspector-port --inspector-max-bytes --log-format --record" ;;
        sign) echo "--secret-env --body --timestamp --id" ;;
        replay) echo "$target --resign --concurrency --only --method --path --status --compare
            --ignore-header --json-ignore --format --routes --file --session" ;;
        export) echo "--har --output --target" ;;
        inspect) echo "$target --inspector-port --inspector-max-bytes" ;;
    esac
}

_tarn()
{
    local cur prev words cword
    if declare -F _init_completion >/dev/null 2>&1; then
        _init_completion -n = || return
    else
        COMPREPLY=()
        cur=${COMP_WORDS[COMP_CWORD]}
        prev=${COMP_WORDS[COMP_CWORD - 1]}
        words=("${COMP_WORDS[@]}")
        cword=$COMP_CWORD
    fi

    if ((cword == 1)); then
        COMPREPLY=($(compgen -W "login tunnel listen up replay export inspect whoami status sign version help" -- "$cur"))
        return
    fi

    local cmd=${words[1]}
    if [[ $cmd == help ]] && ((cword == 2)); then # tarn help <command>
        COMPREPLY=($(compgen -W "login tunnel listen replay export inspect whoami status sign version" -- "$cur"))
        return
    fi
    local schemes="stripe standard-webhooks svix github slack shopify hmac:"
    if [[ $cmd == sign ]] && ((cword == 2)); then
        COMPREPLY=($(compgen -W "$schemes" -- "$cur"))
        return
    fi
    # A value written after "=": one word, or three when "=" breaks words.
    if [[ $cur == -*=* ]]; then
        prev=${cur%%=*}
        cur=${cur#*=}
    elif [[ $prev == = ]] && ((cword >= 3)); then
        prev=${words[cword - 2]}
    elif [[ $cur == = ]]; then
        cur=
    fi
    local name=${prev#-}
    case ${name#-} in
        transport)
            COMPREPLY=($(compgen -W "auto grpc ws poll" -- "$cur"))
            return
            ;;
        log-format | format)
            COMPREPLY=($(compgen -W "text json" -- "$cur"))
            return
            ;;
        host-header)
            COMPREPLY=($(compgen -W "rewrite preserve" -- "$cur"))
            return
            ;;
        ca-file | body | record | output | file)
            COMPREPLY=($(compgen -f -- "$cur"))
            return
            ;;
        secret-env)
            COMPREPLY=($(compgen -e -- "$cur"))
            return
            ;;
        verify)
            # SCHEME:ENVVAR: the scheme first, then the variable after the colon.
            if [[ $cur == *:* ]]; then
                COMPREPLY=($(compgen -P "${cur%:*}:" -e -- "${cur##*:}"))
            else
                COMPREPLY=($(compgen -S : -W "${schemes//:/}" -- "$cur"))
            fi
            compopt -o nospace 2>/dev/null
            return
            ;;
        server | api-key | grpc | port | host | subdomain | target | inspector-port | add-header | \
            inspector-max-bytes | max-retries | timestamp | id | forward-timeout | concurrency | only | \
            method | path | status | ignore-header | json-ignore | resign | route | \
            remove-header)
            [[ $prev == -* ]] && return # a value of the user's own
            ;;
    esac

    # The file replay, export and inspect read comes first.
    if [[ $cur != -* ]] && ((cword == 2)) && [[ $cmd == replay || $cmd == export || $cmd == inspect ]]; then
        COMPREPLY=($(compgen -f -- "$cur"))
        return
    fi
    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W "$(_tarn_flags "$cmd") -h --help" -- "$cur"))
    fi
} &&
    complete -F _tarn tarn
