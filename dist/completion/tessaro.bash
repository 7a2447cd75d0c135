# bash completion for tessaro, tessaro-keys, kl386, klctl and tollgard.
# Options and files are completed; key names (/K=, tessaro-keys remove) are
# not: listing them would need the key book's password.

_tessaro_files() {
    local IFS=$'\n'
    COMPREPLY+=($(compgen -f -- "$1"))
    compopt -o filenames 2>/dev/null
}

_tessaro_dirs() {
    local IFS=$'\n'
    COMPREPLY+=($(compgen -d -- "$1"))
    compopt -o filenames 2>/dev/null
}

_tessaro() {
    local cur=${COMP_WORDS[COMP_CWORD]}
    COMPREPLY=()
    case $cur in
        /K=* | -K=* | /P=* | -P=* | /L=* | -L=*) return ;;  # a key name, a password, a group
    esac
    if [[ $COMP_CWORD -eq 1 && $cur == --* ]]; then
        COMPREPLY=($(compgen -W "--help --version" -- "$cur"))
        return
    fi
    if [[ $cur == -* || $cur == /? || -z $cur ]]; then
        local switches="/E /D /K= /L= /P= /R /N -E -D -K= -L= -P= -R -N"
        COMPREPLY=($(compgen -W "$switches" -- "$cur"))
        [[ ${#COMPREPLY[@]} -eq 1 && ${COMPREPLY[0]} == *= ]] && compopt -o nospace 2>/dev/null
    fi
    _tessaro_files "$cur"
}

_tessaro_keys() {
    local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]}
    COMPREPLY=()
    if [[ $prev == --key-file ]]; then
        _tessaro_files "$cur"
        return
    fi
    local command="" word
    for word in "${COMP_WORDS[@]:1:COMP_CWORD-1}"; do
        case $word in
            init | list | add | remove | passwd) command=$word ;;
        esac
    done
    case $command in
        "") COMPREPLY=($(compgen -W "init list add remove passwd --key-file --help --version" -- "$cur")) ;;
        list) COMPREPLY=($(compgen -W "--show-values" -- "$cur")) ;;
        *) ;;  # add NAME, remove NAME: names are not completed
    esac
}

_kl386() {
    local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]}
    COMPREPLY=()
    case $prev in
        -o)
            local options="allow_other default_permissions ro rw nonempty auto_unmount nosuid nodev noexec noatime sync dirsync max_read= settings= control= drive= threads= spin="
            local done_part="" last=$cur
            if [[ $cur == *,* ]]; then
                done_part=${cur%,*},
                last=${cur##*,}
            fi
            COMPREPLY=($(compgen -P "$done_part" -W "$options" -- "$last"))
            compopt -o nospace 2>/dev/null
            return
            ;;
        --control | --settings)
            _tessaro_files "$cur"
            return
            ;;
    esac
    if [[ $cur == --control=* || $cur == --settings=* ]]; then
        local IFS=$'\n' option=${cur%%=*}=
        COMPREPLY=($(compgen -f -P "$option" -- "${cur#*=}"))
        return
    fi
    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W "-f --foreground -d --debug -s --settings= --control= --drive= --threads= --spin= --quiet= -o --help --version" -- "$cur"))
        [[ ${#COMPREPLY[@]} -eq 1 && ${COMPREPLY[0]} == *= ]] && compopt -o nospace 2>/dev/null
        return
    fi
    _tessaro_dirs "$cur"
}

_klctl() {
    local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]}
    COMPREPLY=()
    case $prev in
        --control | load | check)
            _tessaro_files "$cur"
            return
            ;;
    esac
    local word
    for word in "${COMP_WORDS[@]:1:COMP_CWORD-1}"; do
        case $word in
            status | on | off) return ;;
            load | check) return ;;
        esac
    done
    COMPREPLY=($(compgen -W "status on off load check --control --help --version" -- "$cur"))
}

_tollgard() {
    local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]}
    COMPREPLY=()
    case $prev in
        --area-file | --comm-area)
            _tessaro_files "$cur"
            return
            ;;
        --group) return ;;
    esac
    if [[ $COMP_CWORD -eq 1 ]]; then
        COMPREPLY=($(compgen -W "logon logoff status --help --version" -- "$cur"))
        return
    fi
    case ${COMP_WORDS[1]} in
        logon) COMPREPLY=($(compgen -W "--group --privileged --group-valid --no-group-valid --area-file --comm-area" -- "$cur")) ;;
        logoff | status) COMPREPLY=($(compgen -W "--area-file" -- "$cur")) ;;
    esac
}

complete -F _tessaro tessaro
complete -F _tessaro_keys tessaro-keys
complete -F _kl386 kl386
complete -F _klctl klctl
complete -F _tollgard tollgard
