#!/usr/bin/env bash
# The init script with the real daemon, installed under a staging root: start, answer on the bus
# (also through the bash completion), stop through SIGTERM with the daemon's stop line logged.
# The daemon's man page is checked against the running service: every command its help lists has an
# entry, and every entry names a command the service has help for.
# Usage: test_init_daemon.sh INIT_SCRIPT STAGING_ROOT COMPLETION_TEST COMPLETION_FILE MAN_BUILD_DIR
set -u
root=$2
tmp=$(mktemp -d)
init=$tmp/velto_wmd
sed "s|^ROOT=\$|ROOT=$root|" "$1" >"$init"
chmod +x "$init"
export LD_LIBRARY_PATH=$root/usr/lib
ctlbus=$root/usr/bin/ctlbus
pidfile=$root/var/run/network/velto_wmd.pid
log=$root/var/log/network/velto_wmd.log
cleanup() {
  "$init" stop >/dev/null 2>&1
  rm -rf "$tmp"
}
trap cleanup EXIT
fail=0
check() {
  local what=$1
  shift
  "$@" || { echo "FAIL: $what"; fail=1; }
}

"$init" stop >/dev/null 2>&1
: >"$log" 2>/dev/null
check "start succeeds" "$init" start
check "the service answers when start returns" "$ctlbus" -t 2 call VeltoWmd help >/dev/null
pid=$(cat "$pidfile" 2>/dev/null)
check "PID file names the daemon" test "$(cat "/proc/$pid/comm" 2>/dev/null)" = velto_wmd
check "status is 0 while it runs" "$init" status
# The start returns once the PID file names the daemon; its service comes onto the bus after the
# daemon has loaded its interfaces, which a busy machine may take a while to do.
for _ in $(seq 600); do
  "$ctlbus" list 2>/dev/null | grep -qx VeltoWmd && break
  sleep 0.1
done
out=$("$ctlbus" list)
check "the service is on the bus" grep -qx VeltoWmd <<<"$out"
out=$("$ctlbus" help VeltoWmd)
check "its help lists its commands" grep -q '^ *Show_monitor_iface$' <<<"$out"
check "completion with the real client" bash "$3" "$4" "$root/usr/bin"
man=$(MANWIDTH=200 man -l "$5/velto_wmd.8.gz" 2>/dev/null)
entries=$(sed -n '/^COMMANDS$/,/^[A-Z]/p' <<<"$man" | grep -Eo '^ {7}[A-Z][A-Za-z]*_[A-Za-z_]+( |$)' | tr -d ' ')
check "velto_wmd.8 lists nine commands" test "$(wc -l <<<"$entries")" -eq 9
for c in $(sed -n '/--/,$p' <<<"$out" | sed 1d | awk 'NF == 1 {print $1}'); do
  check "velto_wmd.8 has an entry for $c" grep -qx "$c" <<<"$entries"
done
for c in $entries; do
  check "the service knows $c of velto_wmd.8" grep -q "^ *$c\$" < <("$ctlbus" help VeltoWmd "$c")
done
check "stop succeeds" "$init" stop
check "daemon gone when stop returns" test ! -d "/proc/$pid" -o "$(cut -d' ' -f3 "/proc/$pid/stat" 2>/dev/null)" = Z
check "the daemon logged its stop" grep -q "===== Velto_WMD STOP =====" "$log"
"$init" status >/dev/null
check "status after stop is 3" test $? -eq 3
out=$("$ctlbus" list)
check "the service left the bus" test -z "$(grep -x VeltoWmd <<<"$out")"

[ $fail -eq 0 ] && echo "init script with the daemon ok"
exit $fail
