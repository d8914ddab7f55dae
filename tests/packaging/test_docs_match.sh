#!/usr/bin/env bash
# The man pages and the completion against what the installed programs print: every command word
# of lanctl's listing and sbctl's usage, every verb, option and exit status of ctlbus --help and
# every command, option and exit status of wanctl --help has its entry in the page, the page shows the listings line for line, and the completion offers exactly
# the programs' command words. velto_wmd(8) is held against the real daemon, served under the
# staging root: the result texts of its replies and the exit status of a failed start stand where
# the page puts them.
# Usage: test_docs_match.sh STAGING_ROOT MAN_BUILD_DIR COMPLETION_FILE
set -u
root=$1
man_dir=$2
comp=$3
export LD_LIBRARY_PATH=$root/usr/lib
fail=0
bad() { echo "FAIL: $*"; fail=1; }
tmp=$(mktemp -d)
wmd_pid=
sock=$root/run/ctlbus/VeltoWmd.sock
cleanup() {
  [ -n "$wmd_pid" ] && kill -TERM "$wmd_pid" 2>/dev/null && wait "$wmd_pid" 2>/dev/null
  # Only the stand-in file this test puts in the socket's place, never a live socket.
  [ -f "$sock" ] && [ ! -S "$sock" ] && rm -f "$sock"
  rm -rf "${tmp:?}"
}
trap cleanup EXIT

page() { MANWIDTH=200 man -l "$man_dir/$1.gz" 2>/dev/null; }
# An entry of a definition list: the word at the start of an indented line of its own section.
has_entry() { grep -Eq "^ {7}$2( |,|$)" <<<"$1"; }
trim() { sed 's/^[[:space:]]*//; s/[[:space:]]*$//'; }

source "$comp"
completes() { # completes FUNCTION: the words offered for the first argument, sorted
  COMP_WORDS=(x "")
  COMP_CWORD=1
  COMPREPLY=()
  "$1" x "" x
  printf '%s\n' "${COMPREPLY[@]}" | sort -u
}

# lanctl: the listing printed without a command.
listing=$("$root/usr/sbin/lanctl" 2>/dev/null)
[ -n "$listing" ] || bad "lanctl printed no listing"
man_lanctl=$(page lanctl.8)
words=$(sed -n '/^command:$/,$p' <<<"$listing" | sed 1d | awk '{print $2}' | sort -u)
[ "$(wc -l <<<"$words")" -eq 9 ] || bad "lanctl listing has not nine commands: $words"
for w in $words; do has_entry "$man_lanctl" "$w" || bad "lanctl.8 has no entry for $w"; done
while IFS= read -r line; do
  line=$(trim <<<"$line")
  grep -qxF "$line" < <(trim <<<"$man_lanctl") || bad "lanctl.8 does not show the listing line '$line'"
done < <(sed "s|^$root/usr/sbin/lanctl |lanctl |" <<<"$listing")
[ "$(completes _lanctl)" = "$words" ] || bad "lanctl completion offers [$(completes _lanctl | xargs)], lanctl has [$(xargs <<<"$words")]"

# sbctl: the usage listing.
usage=$("$root/usr/sbin/sbctl" 2>/dev/null)
man_sbctl=$(page sbctl.8)
words=$(sed -n '/^command:$/,$p' <<<"$usage" | sed 1d | awk '{print $1}' | sort -u)
[ "$(wc -l <<<"$words")" -eq 5 ] || bad "sbctl usage has not five commands: $words"
for w in $words; do has_entry "$man_sbctl" "$w" || bad "sbctl.8 has no entry for $w"; done
while IFS= read -r line; do
  grep -qxF "$(trim <<<"$line")" < <(trim <<<"$man_sbctl") || bad "sbctl.8 does not show the usage line '$line'"
done <<<"$usage"
[ "$(completes _sbctl)" = "$words" ] || bad "sbctl completion offers [$(completes _sbctl | xargs)], sbctl has [$(xargs <<<"$words")]"

# ctlbus: verbs, options and exit statuses of --help.
help=$("$root/usr/bin/ctlbus" --help)
man_ctlbus=$(page ctlbus.1)
verbs=$(grep -Eo '^(Usage:)? *ctlbus (\[[^]]*\] )?[a-z]+' <<<"$help" | awk '{print $NF}' | sort -u)
[ "$(xargs <<<"$verbs")" = "call help list listen" ] || bad "ctlbus --help verbs: [$(xargs <<<"$verbs")]"
for v in $verbs; do has_entry "$man_ctlbus" "$v" || bad "ctlbus.1 has no entry for $v"; done
options=$(grep -Eo '^ +(-[a-z], )?--[a-z-]+' <<<"$help" | grep -Eo -- '--?[a-z][a-z-]*' | sort -u)
man_options=$(sed -n '/^OPTIONS$/,/^[A-Z]/p' <<<"$man_ctlbus")
for o in $options; do grep -q -- "$o" <<<"$man_options" || bad "ctlbus.1 OPTIONS lacks $o"; done
COMP_WORDS=(ctlbus -)
COMP_CWORD=1
_ctlbus ctlbus - ctlbus
[ "$(printf '%s\n' "${COMPREPLY[@]}" | sort -u)" = "$options" ] ||
  bad "ctlbus completion offers options [${COMPREPLY[*]}], --help has [$(xargs <<<"$options")]"
statuses=$(sed -n '/^Exit status:/,$p' <<<"$help" | grep -Eo '(^|, |: )[0-9]+ ' | grep -Eo '[0-9]+' | sort -u)
[ "$(wc -l <<<"$statuses")" -ge 6 ] || bad "ctlbus --help lists too few exit statuses: $statuses"
man_exit=$(sed -n '/^EXIT STATUS$/,/^[A-Z]/p' <<<"$man_ctlbus")
for n in $statuses; do has_entry "$man_exit" "$n" || bad "ctlbus.1 EXIT STATUS lacks $n"; done

# wanctl: commands, options and exit statuses of --help, each in the page, and the completion.
whelp=$("$root/usr/bin/wanctl" --help)
man_wanctl=$(page wanctl.1)
commands=$(grep -Eo '^(Usage:)? *wanctl \[OPTIONS\] \[?[a-z]+' <<<"$whelp" | awk '{print $NF}' | tr -d '[' | sort -u)
[ "$(xargs <<<"$commands")" = "history metrics status" ] || bad "wanctl --help commands: [$(xargs <<<"$commands")]"
for c in $commands; do has_entry "$(sed -n '/^COMMANDS$/,/^[A-Z]/p' <<<"$man_wanctl")" "$c" || bad "wanctl.1 has no entry for $c"; done
[ "$(completes _wanctl)" = "$commands" ] || bad "wanctl completion offers [$(completes _wanctl | xargs)], --help has [$(xargs <<<"$commands")]"
options=$(grep -Eo '^ +(-[a-z], )?--[a-z-]+' <<<"$whelp" | grep -Eo -- '--?[a-z][a-z-]*' | sort -u)
[ "$(wc -l <<<"$options")" -ge 10 ] || bad "wanctl --help lists too few options: $(xargs <<<"$options")"
man_options=$(sed -n '/^OPTIONS$/,/^[A-Z]/p' <<<"$man_wanctl")
for o in $options; do grep -q -- "$o" <<<"$man_options" || bad "wanctl.1 OPTIONS lacks $o"; done
offered=$(for w in "wanctl -" "wanctl metrics -" "wanctl history -"; do
  read -r -a COMP_WORDS <<<"$w"
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  _wanctl wanctl - x
  printf '%s\n' "${COMPREPLY[@]}"
done | sort -u)
[ "$offered" = "$options" ] || bad "wanctl completion offers options [$(xargs <<<"$offered")], --help has [$(xargs <<<"$options")]"
statuses=$(sed -n '/^Exit status:/,$p' <<<"$whelp" | grep -Eo '(^|; |: )[0-9] ' | grep -Eo '[0-9]' | sort -u)
[ "$(xargs <<<"$statuses")" = "0 1 2 3 4 5 6" ] || bad "wanctl --help exit statuses: [$(xargs <<<"$statuses")]"
man_exit=$(sed -n '/^EXIT STATUS$/,/^[A-Z]/p' <<<"$man_wanctl")
for n in $statuses; do has_entry "$man_exit" "$n" || bad "wanctl.1 EXIT STATUS lacks $n"; done

# The pages as plain text, one line per paragraph and no hyphenation, so that quoted texts can be
# searched whole.
plain() { zcat "$man_dir/$1.gz" | groff -t -man -Tascii -rHY=0 -rLL=4000n -P-c -P-b -P-u 2>/dev/null; }
section() { sed -n "/^$2\$/,/^[A-Z]/p" <<<"$1" | sed '1d;/^[A-Z]/d'; }
# The body of the definition whose term is TERM or starts with "TERM ".
entry() {
  awk -v t="$2" '/^       [^ ]/ { sub(/^ +/, ""); on = ($0 == t || index($0, t " ") == 1); next }
                 on && /^        +[^ ]/ { sub(/^ +/, ""); print }' <<<"$1"
}
# The ERRORS entry of a code: its own term, or a range "A to B" that holds it.
error_entry() {
  local errors=$1 code=$2 term lo hi
  while IFS= read -r term; do
    if [ "$term" = "$code" ]; then
      entry "$errors" "$term"
    elif [[ $term =~ ^(-?[0-9]+)\ to\ (-?[0-9]+)$ ]]; then
      lo=${BASH_REMATCH[1]} hi=${BASH_REMATCH[2]}
      ((lo > hi)) && { lo=${BASH_REMATCH[2]}; hi=${BASH_REMATCH[1]}; }
      ((code >= lo && code <= hi)) && entry "$errors" "$term"
    fi
  done < <(grep -E '^ {7}[^ ]' <<<"$errors" | sed 's/^ *//')
}

# ctlbus: the message of a body that is not JSON stands in the page as ctlbus prints it.
ctlbus_text=$(plain ctlbus.1 | tr -s ' ' ' ')
err=$("$root/usr/bin/ctlbus" call VeltoWmd Show_monitor_iface '{bad' 2>&1)
rc=$?
[ $rc -eq 2 ] || bad "ctlbus with a body that is not JSON exits $rc, not 2"
grep -qF "\"$err\"" <<<"$ctlbus_text" || bad "ctlbus.1 does not quote the message [$err]"
# ... and so does the warning of an event name VeltoWmd does not publish (no service in $tmp).
warn=$("$root/usr/bin/ctlbus" --dir "$tmp" listen VeltoWmd no.such.event 2>&1 | head -n 1)
grep -qF "\"$warn\"" <<<"$ctlbus_text" || bad "ctlbus.1 does not quote the warning [$warn]"
# The completion offers after "listen VeltoWmd" the events the warning names.
known=$(sed -n 's/.*publishes (\(.*\)); listening anyway$/\1/p' <<<"$warn" | tr -d ' ' | tr ',' '\n' | sort)
COMP_WORDS=(ctlbus listen VeltoWmd "")
COMP_CWORD=3
_ctlbus "$root/usr/bin/ctlbus" "" VeltoWmd
[ -n "$known" ] && [ "$(printf '%s\n' "${COMPREPLY[@]}" | sort)" = "$known" ] ||
  bad "completion offers events [${COMPREPLY[*]}] for VeltoWmd, ctlbus knows [$(xargs <<<"$known")]"

# sbctl: any command line but the five forms of the listing prints the usage listing and asks no one.
sbctl_text=$(plain sbctl.8)
for words in "update_by_ifname lo extra" "show a b" "remove p0 p1 p2" "reconfig /nonexistent x"; do
  # shellcheck disable=SC2086
  out=$("$root/usr/sbin/sbctl" $words 2>/dev/null)
  rc=$?
  [ "$out" = "$usage" ] && [ $rc -eq 0 ] || bad "sbctl $words: [$out], status $rc, not the usage listing"
done
sbctl_desc=$(section "$sbctl_text" DESCRIPTION | tr -s ' \n' '  ')
grep -q "more than two words.* prints the usage listing and makes no request" <<<"$sbctl_desc" ||
  bad "sbctl.8 does not say that more than two words print the usage listing"
grep -qi "three words" <<<"$sbctl_text" && bad "sbctl.8 gives three words a meaning sbctl does not have"

# velto_wmd: the real daemon, in the foreground, under the staging root.
ctlbus=$root/usr/bin/ctlbus
wmd_text=$(plain velto_wmd.8)
wmd_errors=$(section "$wmd_text" ERRORS)
wmd_commands=$(section "$wmd_text" COMMANDS)
"$root/usr/sbin/velto_wmd" foreground >"$tmp/wmd.out" 2>&1 &
wmd_pid=$!
for _ in $(seq 600); do
  "$ctlbus" list 2>/dev/null | grep -qx VeltoWmd && break
  kill -0 "$wmd_pid" 2>/dev/null || break
  sleep 0.1
done
"$ctlbus" list 2>/dev/null | grep -qx VeltoWmd || bad "velto_wmd did not come up: $(cat "$tmp/wmd.out")"

# ask COMMAND [BODY]: leaves the reply's "result" and "error" in $result and $error.
ask() {
  local reply
  reply=$("$ctlbus" --raw -t 20 call VeltoWmd "$@" 2>&1) # some bodies are not JSON on purpose
  result=$(sed -n 's/^ *"result" : "\(.*\)",\{0,1\}$/\1/p' <<<"$reply")
  error=$(sed -n 's/^ *"error" : \(-\{0,1\}[0-9]*\),\{0,1\}$/\1/p' <<<"$reply")
  [ -n "$error" ] || bad "$1 ${2:-}: no error code in [$reply]"
}
# Each answer's result text is quoted in the ERRORS entry of its code.
while IFS='|' read -r command body; do
  if [ -n "$body" ]; then ask "$command" "$body"; else ask "$command"; fi
  [ -n "$error" ] || continue
  text=$(error_entry "$wmd_errors" "$error")
  [ -n "$text" ] || { bad "velto_wmd.8 ERRORS has no entry for $error ($command $body)"; continue; }
  grep -qF "\"$result\"" <<<"$text" ||
    bad "velto_wmd.8 ERRORS $error lacks \"$result\" ($command $body): $text"
done <<'EOS'
Add_monitor_iface|
Add_monitor_iface|{}
Add_monitor_iface|{"ifname":"nosuch0","gateway":"192.0.2.1","bandwidth":100}
Add_monitor_iface|{"ifname":"nosuch0","gateway":"not an address","bandwidth":100}
Del_monitor_iface|{}
Del_monitor_iface|{"ifname":"nosuch0"}
Del_monitor_iface|{
Del_monitor_iface|[1,2]
Reset_iface_bandwidth|
Reset_iface_bandwidth|{}
Reset_iface_bandwidth|{"ifname":"nosuch0","bandwidth":5}
Rglink_Ping_Test|
Rglink_Ping_Test|{"rglink":"x"}
EOS

# Add whose monitoring cannot be created or started: the page's Add entry gives the answer.
add_entry=$(entry "$wmd_commands" Add_monitor_iface | tr '\n' ' ')
for body in '{"ifname":"nosuch0","gateway":"192.0.2.1","bandwidth":100}' \
  '{"ifname":"nosuch0","gateway":"not an address","bandwidth":100}'; do
  ask Add_monitor_iface "$body"
  grep -qF "\"$result\" with the WAN setup library's code" <<<"$add_entry" ||
    bad "velto_wmd.8 Add_monitor_iface does not say it answers \"$result\" for $body"
  grep -qF -- "$error for" <<<"$add_entry" ||
    bad "velto_wmd.8 Add_monitor_iface does not name code $error for $body"
done
"$ctlbus" -t 20 call VeltoWmd Show_monitor_iface | grep -q nosuch0 &&
  bad "an Add that failed left nosuch0 in the pool"

# The general help: every command of the page that it leaves out is named in the help entry, and
# still has its help text and is served.
listed=$("$ctlbus" -t 20 help VeltoWmd | sed 1,2d | awk 'NF == 1 {print $1}')
help_entry=$(entry "$wmd_commands" help | tr '\n' ' ')
pages=$(grep -Eo '^ {7}[A-Z][A-Za-z]*_[A-Za-z_]+( |$)' <<<"$wmd_commands" | tr -d ' ' | sort -u)
for c in $pages; do
  grep -qx "$c" <<<"$listed" && continue
  grep -q "leaves out .*$c" <<<"$help_entry" ||
    bad "the general help leaves out $c, and velto_wmd.8's help entry does not say so"
  "$ctlbus" -t 20 help VeltoWmd "$c" | grep -q "^ *$c\$" || bad "velto_wmd has no help text for $c"
done
# The completion offers every command of the page, listed in the general help or not.
COMP_WORDS=(ctlbus call VeltoWmd "")
COMP_CWORD=3
_ctlbus "$ctlbus" "" VeltoWmd
[ "$(printf '%s\n' "${COMPREPLY[@]}" | sort -u)" = "$pages" ] ||
  bad "completion offers [${COMPREPLY[*]}] for VeltoWmd, velto_wmd.8 has [$(xargs <<<"$pages")]"
kill -TERM "$wmd_pid"
wait "$wmd_pid"
wmd_pid=

# With the daemon gone, ctlbus says what its page says it says (the page names the shipped paths).
msg=$("$ctlbus" call VeltoWmd help 2>&1)
rc=$?
[ $rc -eq 4 ] || bad "ctlbus call of a stopped VeltoWmd exits $rc, not 4"
grep -qF -- "${msg//$root/}" < <(plain ctlbus.1) || bad "ctlbus.1 MESSAGES does not show [${msg//$root/}]"

# A bus service that cannot be created: its socket path taken by a file that is not a socket.
if [ -e "$sock" ]; then
  bad "$sock is still there after the daemon stopped"
else
  : >"$sock"
  timeout 120 "$root/usr/sbin/velto_wmd" foreground >/dev/null 2>&1
  status=$?
  rm -f "$sock"
  text=$(entry "$(section "$wmd_text" "EXIT STATUS")" "$status" | tr '\n' ' ')
  grep -q "bus service cannot be created" <<<"$text" ||
    bad "velto_wmd exits with $status when its bus service cannot be created; EXIT STATUS $status: [$text]"
fi

[ $fail -eq 0 ] && echo "man pages and completion match the programs"
exit $fail
