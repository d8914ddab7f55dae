# bash completion for the WAN tool set: ctlbus, lanctl, sbctl and wanctl. One file, installed under
# each command's name, so that whichever command bash-completion loads first brings all of them.
#
# Candidates that come from outside (service names, help answers, interface names) are matched
# here word by word and never handed to compgen -W, which would expand $(...) inside them.

# COMPREPLY = the lines of standard input that start with $cur. Feed it by redirection, never
# through a pipe: a pipe would run it in a subshell and lose COMPREPLY.
_velto_match() {
  local w
  COMPREPLY=()
  while IFS= read -r w || [ -n "$w" ]; do
    [[ -n $w && $w == "$cur"* ]] && COMPREPLY+=("$w")
  done
}

_velto_words() { _velto_match < <(printf '%s\n' "$@"); }

_velto_ifaces() {
  local d names=()
  for d in /sys/class/net/*; do
    [ -e "$d" ] && names+=("${d##*/}")
  done
  _velto_words "${names[@]}"
}

_velto_files() {
  compopt -o filenames 2>/dev/null
  mapfile -t COMPREPLY < <(compgen -f -- "$cur")
}

# The command names of a service's help answer: every one-word line after the title line.
_velto_help_commands() {
  local line title=
  while IFS= read -r line || [ -n "$line" ]; do
    line=${line#"${line%%[![:space:]]*}"}
    line=${line%"${line##*[![:space:]]}"}
    [ -z "$line" ] && continue
    if [ -z "$title" ]; then
      title=1
      continue
    fi
    case $line in *[[:space:]]*) continue ;; esac
    printf '%s\n' "$line"
  done
}

# Commands a service serves that its general help leaves out.
_velto_unlisted_commands() {
  case $1 in
    VeltoWmd) printf '%s\n' Reset_iface_bandwidth ;;
  esac
}

# The events a service publishes, for the services ctlbus knows (the bus cannot list them).
_velto_events() {
  case $1 in
    VeltoWmd) printf '%s\n' wan.state wan.link ;;
  esac
}

# The members a command's help text lists under "Arguments": "<tab>name (type) : text" or
# "<tab>name: text", up to "Return:".
_velto_help_members() {
  local line on= re='^[[:space:]]+([A-Za-z_][A-Za-z0-9_]*)([[:space:]]+\([^)]*\))?[[:space:]]*:'
  while IFS= read -r line || [ -n "$line" ]; do
    case $line in
      *Arguments*) on=1 && continue ;;
      *Return:*) on= ;;
    esac
    [ -n "$on" ] && [[ $line =~ $re ]] && printf '%s\n' "${BASH_REMATCH[1]}"
  done
  return 0
}

# The interface names of a Show_monitor_iface reply as the daemon writes it, one member a line:
# the members one level inside "IFACE".
_velto_show_ifaces() {
  local line at= inner= re='^([[:space:]]*)"([^"]+)"[[:space:]]*:[[:space:]]*\{'
  while IFS= read -r line || [ -n "$line" ]; do
    [[ $line =~ $re ]] || continue
    if [ -z "$at" ]; then
      [ "${BASH_REMATCH[2]}" = IFACE ] && at=${#BASH_REMATCH[1]}
      continue
    fi
    ((${#BASH_REMATCH[1]} <= at)) && break
    [ -z "$inner" ] && inner=${#BASH_REMATCH[1]}
    ((${#BASH_REMATCH[1]} == inner)) && printf '%s\n' "${BASH_REMATCH[2]}"
  done
  return 0
}

# Bodies for COMMAND of SERVICE, single-quoted, one a line: every member its help lists, as ""
# but for "ifname", which gets each interface: the monitored ones (Show_monitor_iface), or every
# interface of the system for Add_monitor_iface.
_velto_bodies() {
  local prog=$1 service=$2 command=$3 m members=() ifaces=() body
  shift 3
  mapfile -t members < <("$prog" "$@" -t 2 help "$service" "$command" 2>/dev/null | _velto_help_members)
  [ ${#members[@]} -gt 0 ] || return 0
  if [[ " ${members[*]} " == *" ifname "* ]]; then
    if [ "$command" = Add_monitor_iface ]; then
      for m in /sys/class/net/*; do [ -e "$m" ] && ifaces+=("${m##*/}"); done
    else
      mapfile -t ifaces < <("$prog" "$@" -t 2 call "$service" Show_monitor_iface 2>/dev/null | _velto_show_ifaces)
    fi
  else
    ifaces=("")
  fi
  local i
  for i in "${ifaces[@]}"; do
    body=
    for m in "${members[@]}"; do
      if [ "$m" = ifname ]; then body+=",\"$m\":\"$i\""; else body+=",\"$m\":\"\""; fi
    done
    printf "'{%s}'\n" "${body#,}"
  done
}

_ctlbus() {
  local prog=${1:-ctlbus} cur=${COMP_WORDS[COMP_CWORD]} prev=
  [ "$COMP_CWORD" -gt 0 ] && prev=${COMP_WORDS[COMP_CWORD - 1]}
  COMPREPLY=()
  case $prev in
    -t | --timeout) return 0 ;;
    --dir)
      compopt -o filenames 2>/dev/null
      mapfile -t COMPREPLY < <(compgen -d -- "$cur")
      return 0
      ;;
  esac

  # The positional words before the cursor. Options may stand anywhere up to a word "--".
  local i word skip= dashes= args=() dir=()
  for ((i = 1; i < COMP_CWORD; i++)); do
    word=${COMP_WORDS[i]}
    if [ -n "$skip" ]; then
      skip=
    elif [ -n "$dashes" ]; then
      args+=("$word")
    else
      case $word in
        --) dashes=1 ;;
        -t | --timeout) skip=1 ;;
        --dir)
          skip=1
          dir=(--dir "${COMP_WORDS[i + 1]}")
          ;;
        --dir=*) dir=("$word") ;;
        -h | --help | --version) return 0 ;; # ctlbus reads nothing after these
        -*) ;;
        *) args+=("$word") ;;
      esac
    fi
  done

  if [[ -z $dashes && $cur == -* ]]; then
    _velto_words -t --timeout -e --error-status --compact --raw --dir --reconnect -h --help --version
    return 0
  fi
  if [ ${#args[@]} -eq 0 ]; then
    _velto_words call help listen list
    return 0
  fi
  # A short timeout, so that a service that does not answer cannot stall the shell.
  local out
  case ${#args[@]}:${args[0]} in
    1:call | 1:help | 1:listen)
      # Only the services that would answer: a marked line has a blank in it.
      out=$("$prog" "${dir[@]}" list 2>/dev/null) && _velto_match < <(grep -v ' ' <<<"$out")
      ;;
    2:call | 2:help)
      out=$("$prog" "${dir[@]}" -t 2 help "${args[1]}" 2>/dev/null) &&
        _velto_match < <(_velto_help_commands <<<"$out"; _velto_unlisted_commands "${args[1]}")
      ;;
    2:listen) _velto_match < <(_velto_events "${args[1]}") ;;
    # The body: whole JSON objects, quoted for the shell, with the members the help lists.
    3:call) _velto_match < <(_velto_bodies "$prog" "${args[1]}" "${args[2]}" "${dir[@]}") ;;
  esac
  return 0
}

# Completes a program that takes one command word and, after some commands, one argument: SPEC
# lists WORD=iface (an interface name) or WORD=file.
_velto_command() {
  local words=$1 spec=$2 cur=${COMP_WORDS[COMP_CWORD]} s
  COMPREPLY=()
  if [ "$COMP_CWORD" -eq 1 ]; then
    _velto_words $words
    return 0
  fi
  [ "$COMP_CWORD" -eq 2 ] || return 0
  for s in $spec; do
    [ "${s%%=*}" = "${COMP_WORDS[1]}" ] || continue
    case ${s#*=} in
      iface) _velto_ifaces ;;
      file) _velto_files ;;
    esac
  done
  return 0
}

_lanctl() {
  _velto_command "add_vlanif remove_vlanif start_iface_config bootup_dns \
    migrate_service_port_config reset_service_port_conf gen_hw_port migrate_network_config \
    migrate_network_config_by_path" \
    "add_vlanif=iface remove_vlanif=iface migrate_network_config_by_path=file"
}

_sbctl() {
  _velto_command "update_by_ifname update_by_portname remove reconfig show" \
    "update_by_ifname=iface reconfig=file"
}

# wanctl [OPTIONS] [status [IFNAME] | metrics | history IFNAME]: options anywhere, a folder after
# --textfile.
_wanctl() {
  local cur=${COMP_WORDS[COMP_CWORD]} prev=
  [ "$COMP_CWORD" -gt 0 ] && prev=${COMP_WORDS[COMP_CWORD - 1]}
  COMPREPLY=()
  case $prev in
    -i | --interval | -t | --timeout) return 0 ;;
    --textfile)
      compopt -o filenames 2>/dev/null
      mapfile -t COMPREPLY < <(compgen -d -- "$cur")
      return 0
      ;;
  esac
  local i word skip= args=()
  for ((i = 1; i < COMP_CWORD; i++)); do
    word=${COMP_WORDS[i]}
    if [ -n "$skip" ]; then
      skip=
      continue
    fi
    case $word in
      -i | --interval | -t | --timeout | --textfile) skip=1 ;;
      -h | --help | --version) return 0 ;;
      -*) ;;
      *) args+=("$word") ;;
    esac
  done
  if [[ $cur == -* ]]; then
    case ${args[0]:-status} in
      metrics) _velto_words --textfile -t --timeout -h --help --version ;;
      history) _velto_words -j --json -h --help --version ;;
      *) _velto_words -j --json -w --watch -i --interval -t --timeout -h --help --version ;;
    esac
    return 0
  fi
  case ${#args[@]}:${args[0]:-} in
    0:) _velto_words status metrics history ;;
    1:status | 1:history) _velto_ifaces ;;
  esac
  return 0
}

complete -F _ctlbus ctlbus
complete -F _lanctl lanctl
complete -F _sbctl sbctl
complete -F _wanctl wanctl
