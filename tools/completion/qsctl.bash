# bash completion for qsctl
_qsctl() {
  local cur prev words cword
  _init_completion 2>/dev/null || {
    cur=${COMP_WORDS[COMP_CWORD]}; prev=${COMP_WORDS[COMP_CWORD-1]}; words=("${COMP_WORDS[@]}"); cword=$COMP_CWORD
  }
  local globals="--host --password --password-file --json --help --raw-commands"
  local commands="rules groups quotas schedules usage live log settings backup restore email-test"
  local fields="name= enabled= rate= quota= direction= protocol= src= dst= srcport= dstport= tracking= adapter= combined= schedule= email="

  case $prev in
    --host) return ;;
    --password-file) COMPREPLY=($(compgen -f -- "$cur")); return ;;
    --password) return ;;
  esac

  # The first word that is not an option (or an option's value) is the command.
  local i cmd= sub= n=0
  for ((i = 1; i < cword; i++)); do
    case ${words[i]} in
      --host|--password|--password-file) ((i++)) ;;
      -*) ;;
      *) if [[ -z $cmd ]]; then cmd=${words[i]}; elif [[ -z $sub ]]; then sub=${words[i]}; fi; ((n++)) ;;
    esac
  done

  if [[ -z $cmd ]]; then
    if [[ $cur == X* ]]; then
      COMPREPLY=($(compgen -W "$(qsctl --raw-commands 2>/dev/null)" -- "$cur"))
    else
      COMPREPLY=($(compgen -W "$globals $commands" -- "$cur"))
    fi
    return
  fi
  case $cmd in
    rules)
      if [[ -z $sub ]]; then
        COMPREPLY=($(compgen -W "list streams add edit del move enable disable" -- "$cur"))
      else
        case $sub in
          add|edit)
            case $cur in
              direction=*) COMPREPLY=($(compgen -P direction= -W "any in out" -- "${cur#*=}")) ;;
              tracking=*) COMPREPLY=($(compgen -P tracking= -W "none src-ip dst-ip src-hw dst-hw" -- "${cur#*=}")) ;;
              protocol=*) COMPREPLY=($(compgen -P protocol= -W "any ipv4 tcp udp tcp+udp ahesp icmp gre ipv6 tcp6 udp6 tcp6+udp6 ahesp6 icmp6 gre6 pppoe arp" -- "${cur#*=}")) ;;
              rate=*) COMPREPLY=($(compgen -P rate= -W "Unlimited Blocked Suspended" -- "${cur#*=}")) ;;
              enabled=*|combined=*) COMPREPLY=($(compgen -P "${cur%%=*}=" -W "yes no" -- "${cur#*=}")) ;;
              *) COMPREPLY=($(compgen -W "$fields --before" -- "$cur")); compopt -o nospace 2>/dev/null ;;
            esac ;;
          enable|disable) COMPREPLY=($(compgen -W "--all" -- "$cur")) ;;
        esac
      fi ;;
    settings) [[ -z $sub ]] && COMPREPLY=($(compgen -W "get set" -- "$cur")) ;;
    usage) COMPREPLY=($(compgen -W "--day --from --to --by-stream all" -- "$cur")) ;;
    live) COMPREPLY=($(compgen -W "--top" -- "$cur")) ;;
    log)
      if [[ $prev == --severity ]]; then COMPREPLY=($(compgen -W "error warning info critical" -- "$cur"))
      else COMPREPLY=($(compgen -W "--severity --last --all" -- "$cur")); fi ;;
    backup|restore) COMPREPLY=($(compgen -f -- "$cur")) ;;
    email-test) COMPREPLY=($(compgen -W "servname= fromaddr= fromname= authtype= authuser= authpass=- conntype=" -- "$cur")); compopt -o nospace 2>/dev/null ;;
  esac
}
complete -F _qsctl qsctl
