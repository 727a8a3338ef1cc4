# bash completion for qdctl, the command line of the qd-driver service.
_qdctl() {
  local cur prev words cword
  _init_completion || return
  local commands="devices watch send read light sysinfo upgrade"
  local command="" i
  for ((i = 1; i < cword; i++)); do
    case "${words[i]}" in
      --address) ((i++)) ;;
      -*) ;;
      *) command=${words[i]}; break ;;
    esac
  done
  case "$prev" in
    --address) return ;;
    --checksum) COMPREPLY=($(compgen -W "sum7 sum8 none" -- "$cur")); return ;;
    --target) COMPREPLY=($(compgen -W "keyboard mouse" -- "$cur")); return ;;
    --screen) return ;;
  esac
  local options="--address --help --version"
  case "$command" in
    "") COMPREPLY=($(compgen -W "$commands $options" -- "$cur")); return ;;
    devices | watch) options+=" --json" ;;
    send) options+=" --checksum --target --raw" ;;
    read) options+=" --raw --json" ;;
    light)
      options+=" --screen --target"
      if [[ $cur != -* ]]; then
        COMPREPLY=($(compgen -W "screen music off" -- "$cur"))
        return
      fi
      ;;
    sysinfo) options+=" --follow --json" ;;
    upgrade)
      options+=" --json"
      if [[ $cur != -* ]]; then
        _filedir
        return
      fi
      ;;
  esac
  COMPREPLY=($(compgen -W "$options" -- "$cur"))
}
complete -F _qdctl qdctl
