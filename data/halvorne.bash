# SPDX-License-Identifier: Apache-2.0
# SPDX-FileCopyrightText: 2026 The Halvorne developers
# bash completion for halvorne
_halvorne() {
    local cur prev words cword
    _init_completion || return
    local commands="scan update-db info quarantine help"
    if [[ $cword -eq 1 ]]; then
        COMPREPLY=($(compgen -W "$commands --help --version" -- "$cur"))
        return
    fi
    case ${words[1]} in
        scan)
            case $prev in
                --format) COMPREPLY=($(compgen -W "text json" -- "$cur")); return ;;
                --files-from) _filedir; return ;;
            esac
            if [[ $cur == -* ]]; then
                COMPREPLY=($(compgen -W "--quick --quarantine --no-archives --exclude --exclude-dir --format --files-from --null --exit-code --help" -- "$cur"))
            else
                _filedir
            fi
            ;;
        quarantine)
            if [[ $cword -eq 2 ]]; then
                COMPREPLY=($(compgen -W "list restore delete empty --help" -- "$cur"))
            fi
            ;;
        help)
            [[ $cword -eq 2 ]] && COMPREPLY=($(compgen -W "scan update-db info quarantine" -- "$cur"))
            ;;
    esac
} &&
    complete -F _halvorne halvorne
