#!/usr/bin/env bash
# Boots the built package in a real systemd: a Debian 12 root made with mmdebstrap, booted with
# systemd-nspawn -b on a private network, driven from outside with nsenter. Needs root, the
# package archive (for mmdebstrap; the root is kept in CACHE for the next run), mmdebstrap and
# systemd-container. See tests/system/README.md.
# Usage: boot_test.sh [PACKAGE.deb...]   (without any, scripts/package.sh builds them)
set -u
here=$(cd "$(dirname "$0")" && pwd)
checkout=$(cd "$here/../.." && pwd)
cache=${VELTO_SYSTEM_CACHE:-/var/tmp/velto-system}
base=$cache/base.tar
fail=0
nspawn=
root=

pass() { echo "PASS: $*"; }
bad() { echo "FAIL: $*"; fail=1; }

cleanup() {
  if [ -n "$nspawn" ] && kill -0 "$nspawn" 2>/dev/null; then
    [ -n "${leader:-}" ] && in_box systemctl poweroff >/dev/null 2>&1
    for _ in $(seq 100); do kill -0 "$nspawn" 2>/dev/null || break; sleep 0.2; done
    kill -9 "$nspawn" 2>/dev/null
    wait "$nspawn" 2>/dev/null
  fi
  [ -n "$root" ] && rm -rf "${root:?}"
}
trap cleanup EXIT

[ "$(id -u)" = 0 ] || { echo "boot_test: run as root" >&2; exit 2; }
for tool in mmdebstrap systemd-nspawn nsenter; do
  command -v "$tool" >/dev/null || { echo "boot_test: $tool missing (apt-get install mmdebstrap systemd-container)" >&2; exit 2; }
done

# The packages to install: the run-time ones of those given, or of all that scripts/package.sh
# makes (the development and debug symbol packages are left out).
given=("$@")
if [ ${#given[@]} -eq 0 ]; then
  main=$(bash "$checkout/scripts/package.sh" | tail -n 1) || { echo "boot_test: package build failed" >&2; exit 1; }
  given=("$(dirname "$main")"/*.deb)
fi
debs=()
for deb in "${given[@]}"; do
  [ -r "$deb" ] || { echo "boot_test: no package $deb" >&2; exit 2; }
  case $(basename "$deb") in *-dev_* | *-dbgsym_*) continue ;; esac
  debs+=("$deb")
  echo "package: $deb"
done

mkdir -p "$cache"
if [ ! -s "$base" ]; then
  # The host's apt sources name the archive.
  mmdebstrap --variant=important --format=tar \
    --include=systemd,systemd-sysv,dbus,libjsoncpp25,libnl-3-200,libnl-route-3-200,procps \
    bookworm "$base.tmp" || { echo "boot_test: mmdebstrap failed" >&2; exit 1; }
  mv "$base.tmp" "$base"
fi
root=$(mktemp -d "$cache/root.XXXXXX")
tar -xf "$base" -C "$root" || { echo "boot_test: cannot unpack $base" >&2; exit 1; }
mkdir -p "$root/tmp/velto"
cp "${debs[@]}" "$root/tmp/velto/"
chroot "$root" sh -c 'dpkg -i /tmp/velto/*.deb' >/dev/null || { echo "boot_test: dpkg -i failed" >&2; exit 1; }
echo "velto-test" >"$root/etc/hostname"

systemd-nspawn -q -D "$root" -b --private-network --register=no --keep-unit --console=passive \
  --machine="velto-test-$$" </dev/null >"$cache/nspawn.log" 2>&1 &
nspawn=$!

# The container's init: the systemd below the nspawn process.
leader=
for _ in $(seq 300); do
  for p in $(ps -o pid= --ppid "$nspawn" 2>/dev/null) $(for c in $(ps -o pid= --ppid "$nspawn" 2>/dev/null); do ps -o pid= --ppid "$c"; done); do
    [ "$(cat "/proc/$p/comm" 2>/dev/null)" = systemd ] && leader=$p
  done
  [ -n "$leader" ] && break
  sleep 0.1
done
[ -n "$leader" ] || { echo "boot_test: no systemd in the container"; cat "$cache/nspawn.log"; exit 1; }
in_box() { nsenter -t "$leader" -m -u -i -n -p -C -r -w "$@"; }
box_sh() { in_box /bin/sh -c "$1"; }

# Its bus appears a moment after it starts.
state=
for _ in $(seq 300); do
  state=$(box_sh 'timeout 120 systemctl is-system-running --wait' 2>&1)
  case $state in *"Failed to connect"*) sleep 0.2 ;; *) break ;; esac
done
echo "system: $state"
box_sh 'systemctl is-active velto_wmd' >/dev/null || bad "velto_wmd not active after boot"

help_ok() { box_sh 'ctlbus call VeltoWmd help >/dev/null'; }
main_pid() { box_sh 'systemctl show -p MainPID --value velto_wmd'; }
pid_file() { box_sh 'cat /run/network/velto_wmd.pid 2>/dev/null'; }

# 1. Restarts answer at once.
good=0
for i in $(seq 20); do
  if box_sh 'systemctl restart velto_wmd' && help_ok; then good=$((good + 1)); else echo "  restart $i: no answer"; fi
done
[ $good -eq 20 ] && pass "20 restarts, each answered at once" || bad "only $good of 20 restarts answered at once"

# 2. kill -9 of the main PID restarts it.
old=$(main_pid)
case $old in '' | 0 | *[!0-9]*) old=none ;; *) box_sh "kill -9 $old" ;; esac
new=$old
for _ in $(seq 100); do
  new=$(main_pid)
  [ "$new" != "$old" ] && [ "$new" != 0 ] && box_sh 'systemctl is-active -q velto_wmd' && break
  sleep 0.1
done
if [ "$new" != "$old" ] && [ "$new" != 0 ] && help_ok; then
  pass "kill -9 of $old: restarted as $new, serving"
else
  bad "kill -9 of $old: no restart ($new)"
fi

# 3. A start refused with 71 is not retried; the live instance's PID file stays.
box_sh 'systemctl stop velto_wmd; /usr/sbin/velto_wmd' # by hand, outside the unit
sleep 1
hand=$(pid_file)
box_sh 'systemctl reset-failed velto_wmd 2>/dev/null; systemctl start velto_wmd' 2>/dev/null
sleep 3
status=$(box_sh 'systemctl show -p ExecMainStatus --value velto_wmd')
restarts=$(box_sh 'systemctl show -p NRestarts --value velto_wmd')
active=$(box_sh 'systemctl is-active velto_wmd')
if [ "$status" = 71 ] && [ "$restarts" = 0 ] && [ "$active" = failed ]; then
  pass "second start refused with 71, not retried ($restarts restarts, $active)"
else
  bad "second start: status $status, $restarts restarts, $active"
fi
[ -n "$hand" ] && [ "$(pid_file)" = "$hand" ] && help_ok && pass "PID file still $hand, hand-started instance serves" ||
  bad "PID file now '$(pid_file)', was '$hand'"
case $hand in '' | 0 | *[!0-9]*) ;; *) box_sh "kill $hand" ;; esac
sleep 1
box_sh 'systemctl reset-failed velto_wmd; systemctl start velto_wmd'

# 4. The init script on a systemd host goes through systemctl.
box_sh '/etc/init.d/velto_wmd restart' >/dev/null 2>&1
sleep 1
mp=$(main_pid)
count=$(box_sh 'ps -C velto_wmd -o pid= | wc -l')
if box_sh 'systemctl is-active -q velto_wmd' && [ "$mp" != 0 ] && [ "$(pid_file)" = "$mp" ] &&
  box_sh "grep -q velto_wmd.service /proc/$mp/cgroup" && [ "$count" -eq 1 ]; then
  pass "init script restart: daemon $mp in the unit, the only one"
else
  bad "init script restart: MainPID $mp, PID file $(pid_file), $count daemons"
fi

# 5. A malformed device information file shows its reason in systemctl status.
box_sh 'mkdir -p /etc/networkmanagement; printf "{\"ports\": {\n" >/etc/networkmanagement/device_info.json'
box_sh 'systemctl restart velto_wmd'
out=$(box_sh 'systemctl status --no-pager -n 20 velto_wmd' 2>&1)
if grep -q "Reading device information failed: .*device_info.json" <<<"$out" &&
  grep -q "Startup reloading monitor iface failed." <<<"$out"; then
  pass "systemctl status shows the reason:"
  grep -E "Reading device information failed|Startup reloading" <<<"$out" | sed 's/^/    /'
else
  bad "systemctl status lacks the reason:"
  echo "$out" | sed 's/^/    /'
fi
box_sh 'rm -f /etc/networkmanagement/device_info.json'

# 6. Purge leaves no log.
# Other components keep files in these folders too (ifupdown's ifstate in /run/network).
before=$(box_sh 'ls /var/log/network/ /run/network/ 2>/dev/null' | tr '\n' ' ')
echo "  before purge: $before"
grep -q velto_wmd.log <<<"$before" || bad "no daemon log before the purge: the check below would prove nothing"
box_sh 'dpkg --purge velto-wan' >/dev/null 2>&1 || bad "dpkg --purge failed"
left=$(box_sh 'ls -d /var/log/network/velto_wmd.log* /var/log/network/linkcfg.log* \
  /run/network/velto_wmd.pid /run/network/nexthop_test.json /run/network/rglink_test_* 2>/dev/null
  ps -C velto_wmd -o pid=')
[ -z "$left" ] && pass "purge: no log, no PID or result file, no daemon" || bad "purge left: $left"

[ $fail -eq 0 ] && echo "boot test ok" || echo "boot test FAILED"
exit $fail
