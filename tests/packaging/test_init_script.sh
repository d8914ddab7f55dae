#!/usr/bin/env bash
# Drives the init script through start, status, stop and restart against a scripted daemon that
# behaves like velto_wmd (forks, writes its PID file afterwards, answers on the bus a moment later,
# takes a moment to end on SIGTERM) and a scripted bus client.
# Usage: test_init_script.sh INIT_SCRIPT
set -u
root=$(mktemp -d)
strangers=()
cleanup() {
  [ -r "$root/var/run/network/velto_wmd.pid" ] && kill "$(cat "$root/var/run/network/velto_wmd.pid")" 2>/dev/null
  for p in "${strangers[@]}"; do kill "$p" 2>/dev/null; done
  rm -rf "$root"
}
trap cleanup EXIT
fail=0
check() { # check DESCRIPTION CONDITION...
  local what=$1
  shift
  "$@" || { echo "FAIL: $what"; fail=1; }
}

mkdir -p "$root/usr/sbin" "$root/usr/bin" "$root/etc/init.d"
init=$root/etc/init.d/velto_wmd
sed "s|^ROOT=\$|ROOT=$root|" "$1" >"$init"
chmod +x "$init"
grep -q "^ROOT=$root\$" "$init" || { echo "init script has no ROOT= line to point elsewhere"; exit 1; }
pidfile=$root/var/run/network/velto_wmd.pid
journal=$root/journal

cat >"$root/usr/sbin/velto_wmd" <<EOS
#!/bin/sh
[ -e "$root/fail" ] && exit 51
# The single-instance guard: a live velto_wmd named by the PID file.
p=\$(cat "$pidfile" 2>/dev/null)
[ -n "\$p" ] && kill -0 \$p 2>/dev/null && [ "\$(cat /proc/\$p/comm 2>/dev/null)" = velto_wmd ] && exit 71
if [ \$# -eq 0 ]; then
  "\$0" child </dev/null >/dev/null 2>&1 &
  exit 0
fi
echo "start \$\$" >>"$journal"
printf %s \$\$ >"$pidfile"
trap 'kill \$s 2>/dev/null; rm -f "$root/serving"; sleep 1; echo "stop \$\$" >>"$journal"; exit 0' TERM
# The load before the service answers; a mute daemon never answers.
sleep 1 & s=\$!; wait \$s
[ -e "$root/mute" ] || echo \$\$ >"$root/serving"
while :; do sleep 1 & s=\$!; wait \$s; done
EOS
chmod +x "$root/usr/sbin/velto_wmd"
# The bus client: the service answers help once the daemon says it serves.
cat >"$root/usr/bin/ctlbus" <<EOS
#!/bin/sh
case "\$*" in *"call VeltoWmd help"*) ;; *) exit 2 ;; esac
[ -e "$root/serving" ] || exit 4
echo "VeltoWmd help"
EOS
chmod +x "$root/usr/bin/ctlbus"

status() { "$init" status >/dev/null 2>&1; echo $?; }
pid_of_file() { cat "$pidfile" 2>/dev/null; }
alive() { kill -0 "$1" 2>/dev/null; }
# Ended: gone, or a zombie that its new parent has not reaped yet.
dead() {
  kill -0 "$1" 2>/dev/null || return 0
  local stat
  read -r stat <"/proc/$1/stat" 2>/dev/null || return 0
  stat=${stat##*) }
  [ "${stat%% *}" = Z ]
}
eq() { [ "$1" = "$2" ] || { echo "  got '$1', want '$2'"; return 1; }; }
starts() { grep -c "^start " "$journal" 2>/dev/null || echo 0; }

check "status without PID file is 3" eq "$(status)" 3
check "stop when not running succeeds" "$init" stop
check "start succeeds" "$init" start
pid=$(pid_of_file)
check "PID file names a live daemon" alive "$pid"
check "start returns once the service answers" eq "$(cat "$root/serving" 2>/dev/null)" "$pid"
check "status when running is 0" eq "$(status)" 0
out=$("$init" start)
check "second start succeeds" eq $? 0
check "second start says so" grep -q "already running" <<<"$out"
check "second start runs no second daemon" eq "$(starts)" 1
check "stop succeeds" "$init" stop
# stop must have waited for the end: the daemon takes a second after SIGTERM.
check "daemon gone when stop returns" dead "$pid"
check "daemon ended through SIGTERM" grep -q "^stop $pid\$" "$journal"
check "PID file removed after stop" test ! -e "$pidfile"
check "status after stop is 3" eq "$(status)" 3

# A PID file naming a process that has ended.
sh -c 'exit 0' &
gone=$!
wait $gone
printf %s "$gone" >"$pidfile"
check "status with a dead PID is 1" eq "$(status)" 1
check "start over a dead PID succeeds" "$init" start
pid=$(pid_of_file)
check "new daemon runs" alive "$pid"
check "stop" "$init" stop

# A PID file naming a live process that is not the daemon: never signalled, never blocks a start.
sleep 300 &
stranger=$!
strangers+=("$stranger")
printf %s "$stranger" >"$pidfile"
check "status with a stranger's PID is 1" eq "$(status)" 1
check "stop with a stranger's PID succeeds" "$init" stop
check "stranger not signalled" alive "$stranger"
printf '  %s\n' "$stranger" >"$pidfile"
check "start over a stranger's PID succeeds" "$init" start
pid=$(pid_of_file)
check "daemon runs" alive "$pid"
check "stranger still alive" alive "$stranger"

check "restart succeeds" "$init" restart
new=$(pid_of_file)
check "restart ended the old daemon" dead "$pid"
check "restart started a new one" alive "$new"
check "stop" "$init" stop

# A daemon that never answers: the start gives up after its bounded wait (shortened here).
touch "$root/mute"
sed -i 's/^START_WAIT=.*/START_WAIT=2/' "$init"
out=$("$init" start 2>&1)
check "start of a daemon that never answers fails" eq $? 1
check "start says it does not answer" grep -q "does not answer on the bus within 2s" <<<"$out"
check "stop of the mute daemon" "$init" stop
rm "$root/mute"

touch "$root/fail"
out=$("$init" start 2>&1)
check "failing daemon makes start fail" eq $? 1
check "start reports the daemon's status" grep -q "exit status 51" <<<"$out"
rm "$root/fail"

"$init" bogus >/dev/null 2>&1
check "unknown action is a usage error" eq $? 2

# Where the LSB functions are, they get the action first; on a host that systemd runs they hand
# it to systemctl and never come back. This stand-in does just that.
mkdir -p "$root/lib/lsb"
cat >"$root/lib/lsb/init-functions" <<EOS
echo "redirected \$1" >>"$journal"
exit 0
EOS
before=$(starts)
for action in start restart stop; do
  out=$("$init" $action 2>&1)
  check "$action goes to the LSB functions" grep -q "^redirected $action\$" "$journal"
done
check "no daemon started past the LSB functions" eq "$(starts)" "$before"
rm -rf "${root:?}/lib"

[ $fail -eq 0 ] && echo "init script ok"
exit $fail
