#!/usr/bin/env bash
# The zsh completion of ctlbus, driven in a zsh on a pseudo-terminal as a user would: each line of
# a table is completed with a tab and the candidates compadd got are compared. A scripted ctlbus
# stands in for the bus client; with CTLBUS, the options are held against its --help.
# Usage: test_zsh_completion.sh COMPLETION_DIR [CTLBUS]   (exit 77: no zsh here)
set -u
comp_dir=$1
real=${2:-}
command -v zsh >/dev/null || { echo "no zsh: skipped"; exit 77; }
tmp=$(mktemp -d)
trap 'rm -rf "${tmp:?}"' EXIT
fail=0

mkdir "$tmp/bin"
cat >"$tmp/bin/ctlbus" <<EOF
#!/bin/sh
while [ \$# -gt 0 ]; do case \$1 in -t|--timeout|--dir) shift 2 ;; -*) shift ;; *) break ;; esac; done
case "\$*" in
  list) printf '%s\n' VeltoWmd NcsiSvc '\$(touch\${IFS}$tmp/expanded)' 'VeltoStopped (stopped)' ;;
  "help VeltoWmd")
    printf '\n    VeltoWmd -- Provide Velto Wan Interface Setup/Monitor related services\n\n'
    printf '    %s\n' Add_monitor_iface Show_monitor_iface Rglink_Ping_Test ;;
  "help Broken") printf '\n    Broken\n\n    Add_monitor_iface\n'; exit 4 ;;
  "help VeltoWmd Show_monitor_iface")
    printf '\n    Show_monitor_iface\n\n    Description:\n      Show.\n\n    Arguments(optional)\n'
    printf '\tifname (string) : IFNAME\n\n    Return:\n      error: 0 (success)\n' ;;
  "help VeltoWmd Rglink_Ping_Test")
    printf '\n    Rglink_Ping_Test\n\n    Arguments\n\trglink: regional link\n\n    Return:\n      error: 0\n' ;;
  "call VeltoWmd Show_monitor_iface")
    printf '{\n   "data" : {\n      "IFACE" : {\n         "vt0" : {\n            "p" : {}\n         },\n'
    printf '         "eth1" : {}\n      }\n   }\n}\n' ;;
  *) exit 2 ;;
esac
EOF
chmod +x "$tmp/bin/ctlbus"

# A zsh on a pseudo-terminal whose compadd prints what it is given; the completion of LINE is
# the candidates between the markers that the pre and post hooks print.
cat >"$tmp/capture.zsh" <<'EOF'
zmodload zsh/zpty || exit 1
zpty z zsh -f -i
zpty -w z "fpath=($1 \$fpath); PROMPT=; RPROMPT=; autoload -U compinit; compinit -u -D"
zpty -w z "bindkey '^I' complete-word; null-line () { echo -E - \$'\\0' }; compprefuncs=( null-line ); comppostfuncs=( null-line exit )"
zpty -w z "zstyle ':completion:*' list-grouped false; zstyle ':completion:*' insert-tab false"
zpty -w z 'compadd () { [[ ${@[1,(i)(-|--)]} == *-(O|A|D)\ * ]] && { builtin compadd "$@"; return $? }; typeset -a __hits; builtin compadd -A __hits "$@"; local r=$?; local h; for h in $__hits; do echo -E - "HIT:$h"; done; return $r }'
zpty -w z "$2"$'\t'
integer seen=0
local line
while zpty -r z; do :; done | while IFS= read -r line; do
  if [[ $line == *$'\0\r' ]]; then (( seen++ )) && return 0 || continue; fi
  (( seen )) && [[ $line == HIT:* ]] && echo -E - "${${line#HIT:}%$'\r'}"
done
EOF

complete_line() { PATH=$tmp/bin:$PATH timeout 20 zsh -f "$tmp/capture.zsh" "$comp_dir" "$1" | sort -u; }
exact() { # exact LINE EXPECTED...
  local line=$1 got want
  shift
  got=$(complete_line "$line" | xargs -0 printf '%s' | tr '\n' ' ')
  want=$(printf '%s\n' "$@" | sed '/^$/d' | sort -u | tr '\n' ' ')
  [ "$got" = "$want" ] || { echo "zsh '$line': got [$got], want [$want]"; fail=1; }
}

exact "ctlbus " call help listen list
exact "ctlbus l" listen list
exact "ctlbus --r" --raw --reconnect
exact "ctlbus call " VeltoWmd NcsiSvc # not the stopped one, nor the name that is shell code
exact "ctlbus -t 3 help V" VeltoWmd
exact "ctlbus call VeltoWmd " Add_monitor_iface Show_monitor_iface Rglink_Ping_Test Reset_iface_bandwidth
exact "ctlbus call VeltoWmd --compact S" Show_monitor_iface
exact "ctlbus call Broken " ""
# Bodies as zsh puts them on the line, quoted for the shell.
exact "ctlbus call VeltoWmd Show_monitor_iface " '\{\"ifname\":\"vt0\"\}' '\{\"ifname\":\"eth1\"\}'
exact "ctlbus call VeltoWmd Rglink_Ping_Test " '\{\"rglink\":\"\"\}'
exact "ctlbus call VeltoWmd Nexthop_Ping_Test " ""
exact "ctlbus listen VeltoWmd " wan.state wan.link
exact "ctlbus listen NcsiSvc " ""
exact "ctlbus list " ""
[ -e "$tmp/expanded" ] && { echo "a service name was run as shell code"; fail=1; }

if [ -n "$real" ]; then
  options=$("$real" --help | grep -Eo '^ +(-[a-z], )?--[a-z-]+' | grep -Eo -- '--?[a-z][a-z-]*' | sort -u | xargs)
  got=$(complete_line "ctlbus -" | xargs)
  [ "$got" = "$options" ] || { echo "zsh offers options [$got], ctlbus --help has [$options]"; fail=1; }
fi

[ $fail -eq 0 ] && echo "zsh completion ok"
exit $fail
