#!/usr/bin/env bash
# Loads the bash completion as bash-completion would and completes a table of command lines.
# Usage: test_completion.sh COMPLETION_FILE [CTLBUS_DIR]
#   Without CTLBUS_DIR a scripted ctlbus stands in for the bus client; with it, the real client in
#   that folder is asked (a live VeltoWmd service must then be on the bus).
set -u
comp=$1
real=${2:-}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail=0

if [ -z "$real" ]; then
  mkdir "$tmp/bin"
  # Answers list and help like the real client; the odd service name would run a command if the
  # completion let compgen expand it.
  cat >"$tmp/bin/ctlbus" <<EOS
#!/bin/sh
while [ \$# -gt 0 ]; do case \$1 in -t|--timeout|--dir) shift 2 ;; -*) shift ;; *) break ;; esac; done
case "\$*" in
  list) printf '%s\n' VeltoWmd NcsiSvc VeltoOther '\$(touch\${IFS}$tmp/expanded)' 'VeltoStopped (stopped)' ;;
  "help VeltoWmd")
    printf '\n    VeltoWmd -- Provide Velto Wan Interface Setup/Monitor related services\n\n'
    printf '    %s\n' Add_monitor_iface Del_monitor_iface Show_monitor_iface Reload_monitor_iface \
      Reload_condition Setup_debug Nexthop_Ping_Test Rglink_Ping_Test ;;
  "help Broken") printf '\n    Broken\n\n    Add_monitor_iface\n'; exit 4 ;;
  "help VeltoWmd Show_monitor_iface")
    printf '\n    Show_monitor_iface\n\n    Description:\n      Show monitored Wan Interfae.\n\n'
    printf '    Arguments(optional)\n\tifname (string) : IFNAME\n\n    Return:\n      error: 0 (success)\n' ;;
  "help VeltoWmd Add_monitor_iface")
    printf '\n    Add_monitor_iface\n\n    Description:\n      Add Wan Interfae to be monitored.\n\n'
    printf '    Arguments\n\tifname (string) : IFNAME\n\tgateway (string) : GATEWAY IP\n'
    printf '\tbandwidth (string) : Bandwidth\n\n    Return:\n      error: 0 (success)\n' ;;
  "help VeltoWmd Rglink_Ping_Test")
    printf '\n    Rglink_Ping_Test\n\n    Arguments\n\trglink: regional link for pinging test\n\n    Return:\n      error: 0\n' ;;
  "help VeltoWmd Reload_condition")
    printf '\n    Reload_condition\n\n    Arguments\n\tN/A\n\n    Return:\n      error: 0 (success)\n' ;;
  "call VeltoWmd Show_monitor_iface")
    printf '{\n   "data" : {\n      "IFACE" : {\n         "vt0" : {\n            "gateway_probe" : {\n'
    printf '               "up_count" : 2\n            },\n            "last_change" : {}\n         },\n'
    printf '         "eth1" : {\n            "carrier" : 1\n         }\n      },\n'
    printf '      "other" : {\n         "not_an_iface" : {}\n      }\n   },\n   "error" : 0\n}\n' ;;
  *) exit 2 ;;
esac
EOS
  chmod +x "$tmp/bin/ctlbus"
  PATH=$tmp/bin:$PATH
else
  PATH=$real:$PATH
fi

# shellcheck source=/dev/null
source "$comp" || { echo "cannot load $comp"; exit 1; }
for cmd in ctlbus lanctl sbctl wanctl; do
  complete -p "$cmd" 2>/dev/null | grep -q -- "-F _$cmd $cmd\$" || { echo "$cmd: no completion"; fail=1; }
done

touch "$tmp/net.json" "$tmp/ncsi.json"
mkdir "$tmp/nested"

# run LINE: completes LINE (the word under the cursor is its last word, empty after a blank) and
# leaves the sorted candidates in $got.
run() {
  local line=$1 words
  read -r -a words <<<"$line"
  [[ $line == *" " || -z $line ]] && words+=("")
  COMP_WORDS=("${words[@]}")
  COMP_CWORD=$((${#words[@]} - 1))
  COMP_LINE=$line
  COMP_POINT=${#line}
  local prev=
  [ "$COMP_CWORD" -gt 0 ] && prev=${COMP_WORDS[COMP_CWORD - 1]}
  COMPREPLY=()
  "_${words[0]}" "${words[0]}" "${COMP_WORDS[COMP_CWORD]}" "$prev"
  got=$(printf '%s\n' "${COMPREPLY[@]}" | sort | tr '\n' ' ')
  got=${got% }
  got=${got# }
}

# exact LINE EXPECTED...: the candidates are exactly EXPECTED.
exact() {
  local line=$1
  shift
  local want
  want=$(printf '%s\n' "$@" | sed '/^$/d' | sort | tr '\n' ' ')
  want=${want% }
  run "$line"
  [ "$got" = "$want" ] || { echo "'$line': got [$got], want [$want]"; fail=1; }
}

# includes LINE WORD: WORD is a candidate, and every candidate starts with the word being completed.
includes() {
  local line=$1 w=$2 c cur
  run "$line"
  cur=${COMP_WORDS[COMP_CWORD]}
  [[ " $got " == *" $w "* ]] || { echo "'$line': [$got] lacks $w"; fail=1; }
  for c in "${COMPREPLY[@]}"; do
    [[ $c == "$cur"* ]] || { echo "'$line': candidate $c does not start with $cur"; fail=1; }
  done
}

lanctl_words=(add_vlanif remove_vlanif start_iface_config bootup_dns migrate_service_port_config
  reset_service_port_conf gen_hw_port migrate_network_config migrate_network_config_by_path)
wmd_commands=(Add_monitor_iface Del_monitor_iface Show_monitor_iface Reload_monitor_iface
  Reload_condition Reset_iface_bandwidth Setup_debug Nexthop_Ping_Test Rglink_Ping_Test)

# ctlbus: verbs, options, then service names and the service's commands.
exact "ctlbus " call help listen list
exact "ctlbus h" help
exact "ctlbus -" -t --timeout -e --error-status --compact --raw --dir --reconnect -h --help --version
exact "ctlbus --t" --timeout
exact "ctlbus -t " ""
exact "ctlbus --dir $tmp/ne" "$tmp/nested"
exact "ctlbus list " ""
exact "ctlbus call -" -t --timeout -e --error-status --compact --raw --dir --reconnect -h --help --version
exact "ctlbus call VeltoWmd Show_monitor_iface --c" --compact
exact "ctlbus call -- -" ""
exact "ctlbus --version " ""
if [ -z "$real" ]; then
  exact "ctlbus call V" VeltoWmd VeltoOther # not the stopped one
  exact "ctlbus -t 3 help Velto" VeltoWmd VeltoOther
  exact "ctlbus --timeout 3 call N" NcsiSvc
  exact "ctlbus call VeltoWmd " "${wmd_commands[@]}"
  exact "ctlbus -t 3 call VeltoWmd Re" Reload_monitor_iface Reload_condition Reset_iface_bandwidth
  exact "ctlbus help VeltoWmd S" Show_monitor_iface Setup_debug
  exact "ctlbus call Broken " ""
  exact "ctlbus call VeltoOther R" ""
  # Bodies: the help's members, "ifname" with the monitored interfaces (Show) or, for Add, all.
  exact "ctlbus call VeltoWmd Show_monitor_iface " "'{\"ifname\":\"vt0\"}'" "'{\"ifname\":\"eth1\"}'"
  includes "ctlbus call VeltoWmd Add_monitor_iface " "'{\"ifname\":\"lo\",\"gateway\":\"\",\"bandwidth\":\"\"}'"
  exact "ctlbus call VeltoWmd Rglink_Ping_Test " "'{\"rglink\":\"\"}'"
  exact "ctlbus call VeltoWmd Reload_condition " ""
  exact "ctlbus call VeltoWmd Show_monitor_iface '{}' " ""
  exact "ctlbus listen VeltoWmd " wan.state wan.link
  exact "ctlbus listen --reconnect VeltoWmd wan.l" wan.link
  exact "ctlbus listen VeltoOther " ""
  exact "ctlbus call -e VeltoWmd --compact S" Show_monitor_iface Setup_debug
  exact "ctlbus call -t 3 VeltoWmd -- S" Show_monitor_iface Setup_debug
  run "ctlbus call "
  [ -e "$tmp/expanded" ] && { echo "a service name was expanded as shell code"; fail=1; }
else
  includes "ctlbus call Velto" VeltoWmd
  exact "ctlbus call VeltoWmd Re" Reload_monitor_iface Reload_condition Reset_iface_bandwidth
  exact "ctlbus call VeltoWmd Setup_debug " "'{\"debug\":\"\"}'"
  exact "ctlbus listen VeltoWmd wan." wan.state wan.link
fi

# lanctl: the nine command words; interface names and files where a command takes them.
exact "lanctl " "${lanctl_words[@]}"
exact "lanctl migrate_" migrate_service_port_config migrate_network_config migrate_network_config_by_path
exact "lanctl reset" reset_service_port_conf
exact "lanctl ADD" ""
includes "lanctl add_vlanif l" lo
includes "lanctl remove_vlanif " lo
exact "lanctl add_vlanif lo " ""
exact "lanctl bootup_dns " ""
exact "lanctl migrate_network_config_by_path $tmp/n" "$tmp/net.json" "$tmp/ncsi.json" "$tmp/nested"

# sbctl: the five command words.
exact "sbctl " update_by_ifname update_by_portname remove reconfig show
exact "sbctl re" remove reconfig
exact "sbctl update_by_" update_by_ifname update_by_portname
includes "sbctl update_by_ifname l" lo
exact "sbctl reconfig $tmp/nc" "$tmp/ncsi.json"
exact "sbctl show " ""
exact "sbctl remove " ""
exact "sbctl reconfig $tmp/ncsi.json " ""
touch "$tmp/my net.json"
run "sbctl reconfig $tmp/my"
[ ${#COMPREPLY[@]} -eq 1 ] && [ "${COMPREPLY[0]}" = "$tmp/my net.json" ] ||
  { echo "a file name with a blank: got ${#COMPREPLY[@]} candidates [${COMPREPLY[*]}]"; fail=1; }

# wanctl: its commands and options, interface names after status, folders after --textfile.
exact "wanctl " status metrics history
exact "wanctl h" history
includes "wanctl history " lo
exact "wanctl history -" -j --json -h --help --version
exact "wanctl history lo " ""
exact "wanctl m" metrics
exact "wanctl -" -j --json -w --watch -i --interval -t --timeout -h --help --version
exact "wanctl metrics -" --textfile -t --timeout -h --help --version
exact "wanctl --w" --watch
includes "wanctl status l" lo
includes "wanctl -j status " lo
exact "wanctl -i " ""
exact "wanctl -i 2 " status metrics history
exact "wanctl status lo " ""
exact "wanctl metrics " ""
exact "wanctl metrics --textfile $tmp/ne" "$tmp/nested"
exact "wanctl --help " ""

[ $fail -eq 0 ] && echo "completion ok"
exit $fail
