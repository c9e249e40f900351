# SPDX-License-Identifier: Apache-2.0
# SPDX-FileCopyrightText: 2026 The Halvorne developers
# bash completion for halvorne

# The ids of the entries a list prints ("ID  NAME" lines), for `quarantine restore|delete` and
# `allow remove`.
_halvorne_ids() {
    "${words[0]}" "$1" list 2>/dev/null | sed -n 's/^\([0-9][0-9]*\)  .*/\1/p'
}

_halvorne() {
    local cur prev words cword
    _init_completion || return
    local commands="scan update-db info quarantine allow serve guard help"
    if [[ $cword -eq 1 ]]; then
        COMPREPLY=($(compgen -W "$commands --help --version" -- "$cur"))
        return
    fi
    case ${words[1]} in
        scan)
            case $prev in
                --format) COMPREPLY=($(compgen -W "text json" -- "$cur")); return ;;
                --files-from) _filedir; return ;;
                --exclude | --exclude-dir) return ;;  # a pattern of the user's own
            esac
            if [[ $cur == -* ]]; then
                COMPREPLY=($(compgen -W "--quick --quarantine --no-archives --exclude --exclude-dir --format --files-from -0 --null --exit-code --help" -- "$cur"))
            else
                _filedir
            fi
            ;;
        serve)
            case $prev in
                --socket) _filedir; return ;;
                --tcp | --socket-mode | --stream-max-mib | --max-connections | --read-timeout) return ;;
            esac
            COMPREPLY=($(compgen -W "--socket --tcp --socket-mode --stream-max-mib --max-connections --read-timeout --help" -- "$cur"))
            ;;
        guard)
            if [[ $cur == -* ]]; then
                COMPREPLY=($(compgen -W "--block --quarantine --status --help" -- "$cur"))
            else
                _filedir -d
            fi
            ;;
        update-db | info)
            COMPREPLY=($(compgen -W "--help" -- "$cur"))
            ;;
        quarantine)
            if [[ $cword -eq 2 ]]; then
                COMPREPLY=($(compgen -W "list restore delete empty --help" -- "$cur"))
                return
            fi
            case ${words[2]} in
                restore | delete)
                    if [[ $cur == -* ]]; then
                        COMPREPLY=($(compgen -W "--help" -- "$cur"))
                    elif [[ $cword -eq 3 ]]; then
                        COMPREPLY=($(compgen -W "$(_halvorne_ids quarantine)" -- "$cur"))
                    fi
                    ;;
                empty) COMPREPLY=($(compgen -W "--yes --help" -- "$cur")) ;;
                list) COMPREPLY=($(compgen -W "--help" -- "$cur")) ;;
            esac
            ;;
        allow)
            if [[ $cword -eq 2 ]]; then
                COMPREPLY=($(compgen -W "add list remove --help" -- "$cur"))
                return
            fi
            case ${words[2]} in
                add)
                    case $prev in
                        --signature) return ;;  # a rule's name
                    esac
                    if [[ $cur == -* ]]; then
                        COMPREPLY=($(compgen -W "--signature --help" -- "$cur"))
                    else
                        _filedir
                    fi
                    ;;
                remove)
                    if [[ $cur == -* ]]; then
                        COMPREPLY=($(compgen -W "--help" -- "$cur"))
                    elif [[ $cword -eq 3 ]]; then
                        COMPREPLY=($(compgen -W "$(_halvorne_ids allow)" -- "$cur"))
                    fi
                    ;;
                list) COMPREPLY=($(compgen -W "--help" -- "$cur")) ;;
            esac
            ;;
        help)
            [[ $cword -eq 2 ]] && COMPREPLY=($(compgen -W "scan update-db info quarantine allow serve guard" -- "$cur"))
            ;;
    esac
} &&
    complete -F _halvorne halvorne
