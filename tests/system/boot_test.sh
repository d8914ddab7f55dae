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

# Powers the container off ($1: the command for it) and removes its root.
cleanup() {
  if [ -n "$nspawn" ] && kill -0 "$nspawn" 2>/dev/null; then
    [ -n "${leader:-}" ] && in_box ${1:-systemctl poweroff} >/dev/null 2>&1
    for _ in $(seq 100); do kill -0 "$nspawn" 2>/dev/null || break; sleep 0.2; done
    # The container's init first (its end ends every process of the container), else it would
    # outlive nspawn.
    [ -n "${leader:-}" ] && kill -9 "$leader" 2>/dev/null
    kill -9 "$nspawn" 2>/dev/null
    wait "$nspawn" 2>/dev/null
  fi
  nspawn=
  leader=
  [ -n "$root" ] && rm -rf "${root:?}"
  root=
}
trap 'cleanup "$poweroff"' EXIT
poweroff="systemctl poweroff"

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
# Unpacks the base root $1, installs the packages into it (nothing started there) and boots it;
# leader is then the container's init, named $2.
boot_box() {
  root=$(mktemp -d "$cache/root.XXXXXX")
  tar -xf "$1" -C "$root" || { echo "boot_test: cannot unpack $1" >&2; exit 1; }
  mkdir -p "$root/root/velto"  # not /tmp, which sysvinit's boot empties
  cp "${debs[@]}" "$root/root/velto/"
  printf '#!/bin/sh\nexit 101\n' >"$root/usr/sbin/policy-rc.d"
  chmod +x "$root/usr/sbin/policy-rc.d"
  chroot "$root" sh -c 'dpkg -i /root/velto/*.deb' >/dev/null || { echo "boot_test: dpkg -i failed" >&2; exit 1; }
  rm -f "$root/usr/sbin/policy-rc.d"
  echo "velto-test" >"$root/etc/hostname"

  systemd-nspawn -q -D "$root" -b --private-network --register=no --keep-unit --console=passive \
    --machine="velto-test-$$" </dev/null >"$cache/nspawn.log" 2>&1 &
  nspawn=$!

  # The container's init: below the nspawn process.
  leader=
  for _ in $(seq 300); do
    for p in $(ps -o pid= --ppid "$nspawn" 2>/dev/null) $(for c in $(ps -o pid= --ppid "$nspawn" 2>/dev/null); do ps -o pid= --ppid "$c"; done); do
      # The first: the init's own children bear its name until they exec.
      [ "$(cat "/proc/$p/comm" 2>/dev/null)" = "$2" ] && { leader=$p; break; }
    done
    [ -n "$leader" ] && break
    sleep 0.1
  done
  [ -n "$leader" ] || { echo "boot_test: no $2 in the container"; cat "$cache/nspawn.log"; exit 1; }
}
in_box() { nsenter -t "$leader" -m -u -i -n -p -C -r -w "$@"; }
box_sh() { in_box /bin/sh -c "$1"; }
boot_box "$base" systemd

# Its bus appears a moment after it starts.
state=
for _ in $(seq 300); do
  state=$(box_sh 'timeout 120 systemctl is-system-running --wait' 2>&1)
  case $state in *"Failed to connect"*) sleep 0.2 ;; *) break ;; esac
done
echo "system: $state"
if ! box_sh 'systemctl is-active velto_wmd' >/dev/null; then
  bad "velto_wmd not active after boot:"
  box_sh 'journalctl -u velto_wmd -b --no-pager | tail -n 20' | sed 's/^/    /'
fi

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
  box_sh "grep -q velto_wmd.service /proc/$mp/cgroup" && [ "$count" -eq 1 ] &&
  [ "$(box_sh "ps -o user= -p $mp")" = velto-wmd ]; then
  pass "init script restart: daemon $mp in the unit, the only one, as velto-wmd"
else
  bad "init script restart: MainPID $mp (user $(box_sh "ps -o user= -p $mp")), PID file $(pid_file), $count daemons"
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

# 6. The sandbox: its score, and every function of the daemon inside it (shaping, probing over
# raw sockets, the bus socket's group, hooks that can write only where the unit lets them); then
# each right it keeps dropped by a drop-in, to see the function that needs it fail.
analysis=$(box_sh 'systemd-analyze security --no-pager velto_wmd 2>/dev/null')
grep '✗' <<<"$analysis" | sed 's/^/  /'
score=$(tail -n 1 <<<"$analysis")
echo "  $score"
level=$(sed -n 's/.*velto_wmd.service: \([0-9.]*\).*/\1/p' <<<"$score")
awk -v l="$level" 'BEGIN { exit !(l != "" && l <= 2.0) }' && pass "systemd-analyze security: $level" ||
  bad "systemd-analyze security: '$level'"
# A WAN port (one end of a veth pair) whose gateway never answers; IPv4 ping sockets off, so that
# probes need raw sockets.
box_sh 'ip link add wan1 type veth peer name wan1p && ip link set wan1p up && ip addr add 192.0.2.2/24 dev wan1 && ip link set wan1 up &&
  ip route add default via 192.0.2.1 dev wan1 &&
  sysctl -q -w net.ipv4.ping_group_range="1 0" && groupadd -f velto-test' || bad "cannot set up wan1"
mkdir -p "$root/etc/networkmanagement/wan.d" "$root/etc/ctlbus" "$root/etc/systemd/system/velto_wmd.service.d"
echo velto-test >"$root/etc/ctlbus/VeltoWmd.group"
printf '{"ports": {"p1": {"ifname": "wan1", "role": "wan", "ip4_gw": "192.0.2.1", "isp_bw": 8000}}}\n' \
  >"$root/etc/networkmanagement/device_info.json"
# Files of other components in the shared folders: another bus service's socket, ifupdown's state.
box_sh 'touch /run/ctlbus/Other.sock /run/network/ifstate.other'
cat >"$root/etc/networkmanagement/wan.d/10-sandbox" <<'EOS'
#!/bin/sh
if touch /etc/velto-hook-test 2>/dev/null; then etc=writable; else etc=read-only; fi
# The folders the documentation says a hook may write in.
writes=
for d in /run/network /run/ctlbus /var/log/network /var/lib/network/history /tmp; do
  touch "$d/hook-test.$$" 2>/dev/null && rm -f "$d/hook-test.$$" && writes="$writes${writes:+,}$d"
done
rm -f /run/ctlbus/Other.sock /run/network/ifstate.other 2>/dev/null
mv /run/network/velto_wmd.pid /run/network/ifstate.other 2>/dev/null
others=kept
[ -e /run/ctlbus/Other.sock ] && [ -e /run/network/ifstate.other ] && [ -e /run/network/velto_wmd.pid ] || others=removed
echo "ran etc=$etc writes=$writes others=$others user=$(id -un) $(grep ^CapEff /proc/self/status | tr -d '\t')" >>/run/network/hook-sandbox.out
EOS
chmod 0755 "$root/etc/networkmanagement/wan.d/10-sandbox"
dropin=$root/etc/systemd/system/velto_wmd.service.d/boot-test.conf
# Restarts the service under the drop-in text $1 and says which functions work.
functions() {
  if [ -n "$1" ]; then printf '[Service]\n%s\n' "$1" >"$dropin"; else rm -f "$dropin"; fi
  box_sh 'systemctl daemon-reload; rm -f /run/network/hook-sandbox.out; systemctl restart velto_wmd'
  local hook=no n
  for n in $(seq 100); do
    box_sh 'test -s /run/network/hook-sandbox.out' && { hook=yes; break; }
    sleep 0.2
  done
  local show shaping=no probe=no group=no
  show=$(box_sh 'ctlbus call VeltoWmd Show_monitor_iface "{\"ifname\": \"wan1\"}"')
  box_sh 'tc qdisc show dev wan1' | grep -q tbf && grep -Eq '"applied" *: *true' <<<"$show" && shaping=yes
  grep -Eq '"probe" *: *"raw socket"' <<<"$show" && probe=yes
  [ "$(box_sh 'stat -c %G /run/ctlbus/VeltoWmd.sock')" = velto-test ] && group=yes
  [ $hook = yes ] && hook="yes($(box_sh 'head -n 1 /run/network/hook-sandbox.out'))"
  echo "shaping=$shaping probe=$probe group=$group hook=$hook"
}
got=$(functions "")
echo "  sandbox: $got"
case $got in
  "shaping=yes probe=yes group=yes hook=yes(ran etc=read-only writes=/run/network,/run/ctlbus,/var/log/network,/var/lib/network/history,/tmp others=kept user=velto-wmd CapEff:0000000000003001)")
    pass "every function works in the sandbox; hooks run as velto-wmd with the three rights, see /etc read-only, write where documented and cannot remove other components' files" ;;
  *)
    bad "in the sandbox: $got"
    box_sh 'ls -ln /run/ctlbus /etc/ctlbus; journalctl -u velto_wmd -n 40 --no-pager | grep -iE "group|ctlbus"' | sed 's/^/    /'
    ;;
esac
for right in CAP_NET_ADMIN:shaping CAP_NET_RAW:probe CAP_CHOWN:group; do
  cap=${right%%:*}
  what=${right#*:}
  keep=$(tr ' ' '\n' <<<"CAP_NET_RAW CAP_NET_ADMIN CAP_CHOWN" | grep -vx "$cap" | tr '\n' ' ')
  got=$(functions "CapabilityBoundingSet=
CapabilityBoundingSet=$keep
AmbientCapabilities=
AmbientCapabilities=$keep")
  echo "  without $cap: $got"
  # That function fails, the other two still work (the hooks wait for a verdict of the probes).
  others=$(printf '%s\n' shaping probe group | grep -vx "$what")
  ok=1
  grep -q "$what=no" <<<"$got" || ok=0
  for o in $others; do grep -q "$o=yes" <<<"$got" || ok=0; done
  [ $ok -eq 1 ] && pass "without $cap no $what, the rest works: the right is needed" ||
    bad "without $cap: $got"
done
# The start step run as root: without it, in folders as root alone leaves them (a boot, or an
# instance run by the init script), the daemon cannot write its PID file.
reset='for d in /run/network /run/ctlbus /var/log/network; do chown root:root $d; chmod 0755 $d; done
  chown root:root /run/network/velto_wmd.pid /var/log/network/velto_wmd.log; chmod 0644 /run/network/velto_wmd.pid'
box_sh 'systemctl stop velto_wmd'
box_sh "$reset"
printf '[Service]\nExecStartPre=\n' >"$dropin"
box_sh 'systemctl daemon-reload; systemctl reset-failed velto_wmd; systemctl start velto_wmd' 2>/dev/null
status=$(box_sh 'systemctl show -p ExecMainStatus --value velto_wmd')
box_sh 'systemctl stop velto_wmd; systemctl reset-failed velto_wmd'
box_sh "$reset"
# A link that the daemon's user put in place of its files: the start step removes it and changes
# nothing it names.
box_sh 'touch /etc/velto-victim; for f in /var/log/network/velto_wmd.log.3 /run/network/velto_wmd.pid; do
  rm -f $f; ln -s /etc/velto-victim $f; chown -h velto-wmd $f; done'
got=$(functions "")
victim=$(box_sh 'stat -c "%U:%G %a" /etc/velto-victim; ls -l /var/log/network/velto_wmd.log.3 2>/dev/null; find /run/network/velto_wmd.pid -type l')
[ "$victim" = "root:root 644" ] && pass "start step: links in place of the daemon's files removed, what they name unchanged" ||
  bad "start step and links: $victim"
box_sh 'rm -f /etc/velto-victim'
if [ "$status" = 56 ] && grep -q "shaping=yes probe=yes group=yes hook=yes(ran etc=read-only writes=/run/network,/run/ctlbus,/var/log/network" <<<"$got"; then
  pass "without the start step the daemon cannot write its PID file (56); with it every function works"
else
  bad "start step: without it status $status; with it $got"
fi
modes=$(box_sh 'stat -c "%n %U:%G %a" /run/ctlbus /run/network /var/log/network /run/network/velto_wmd.pid' | tr '\n' ' ')
[ "$modes" = "/run/ctlbus root:velto-wmd 1775 /run/network root:velto-wmd 1775 /var/log/network root:velto-wmd 775 /run/network/velto_wmd.pid root:velto-wmd 660 " ] &&
  pass "shared folders root's, the daemon's group may add files; PID file root's, writable by the group" ||
  bad "folders and PID file after the start step: $modes"
# The rest of what the daemon writes, as its user: a link test's result (towards the default
# gateway, which never answers), the WAN's history; and wanctl reads both through the bus.
box_sh 'rm -f /run/network/nexthop_test.json; ctlbus call VeltoWmd Nexthop_Ping_Test' >/dev/null
for _ in $(seq 450); do box_sh 'test -s /run/network/nexthop_test.json' && break; sleep 0.2; done
written=$(box_sh 'stat -c "%n %U" /run/network/nexthop_test.json /var/lib/network/history/wan1.json 2>&1' | tr '\n' ' ')
wstatus=$(box_sh 'wanctl status wan1; echo "status $?"' 2>&1)
whistory=$(box_sh 'wanctl history wan1; echo "status $?"' 2>&1)
if [ "$written" = "/run/network/nexthop_test.json velto-wmd /var/lib/network/history/wan1.json velto-wmd " ] &&
  grep -q "wan1 .*offline" <<<"$wstatus" && grep -q "status 3" <<<"$wstatus" &&
  grep -q offline <<<"$whistory" && grep -q "status 0" <<<"$whistory"; then
  pass "link test result and history written by velto-wmd; wanctl status and history show them"
else
  bad "link test, history, wanctl: $written"
  printf '%s\n%s\n' "$wstatus" "$whistory" | sed 's/^/    /'
fi
owners=$(box_sh 'stat -c %u:%g /run/ctlbus/Other.sock /run/network/ifstate.other' | tr '\n' ' ')
[ "$owners" = "0:0 0:0 " ] && pass "other components' files in the shared folders stay root's" ||
  bad "other components' files: owners '$owners'"
box_sh 'rm -f /run/ctlbus/Other.sock /run/network/ifstate.other'

# The shipped failover hooks, linked as docs/operating.md says, at work in the sandbox: a second WAN
# whose gateway (in a namespace of its own) answers becomes the default route, with its table and
# its rule; the first WAN's gateway never answers, so it stays out.
box_sh 'ip netns add gw2 && ip link add wan2 type veth peer name wan2p && ip link set wan2p netns gw2 &&
  ip -n gw2 link set lo up && ip -n gw2 addr add 198.51.100.1/24 dev wan2p && ip -n gw2 link set wan2p up &&
  ip addr add 198.51.100.2/24 dev wan2 && ip link set wan2 up' || bad "cannot set up wan2"
printf '{"ports": {"p1": {"ifname": "wan1", "role": "wan", "ip4_gw": "192.0.2.1", "isp_bw": 8000},
  "p2": {"ifname": "wan2", "role": "wan", "ip4_gw": "198.51.100.1", "weight": 3, "route_table": 42}}}\n' \
  >"$root/etc/networkmanagement/device_info.json"
box_sh 'ln -s /usr/share/doc/velto-wan/examples/failover-wan-tables /etc/networkmanagement/wan.d/50-failover-wan-tables &&
  ln -s /usr/share/doc/velto-wan/examples/failover-default-route /etc/networkmanagement/wan.d/60-failover-default-route &&
  systemctl restart velto_wmd'
routed=no
for _ in $(seq 150); do
  box_sh 'ip route show default | grep -q "via 198.51.100.1 dev wan2" && ip rule show | grep -q "from 198.51.100.2 lookup 42" &&
    ip route show table 42 | grep -q "default via 198.51.100.1 dev wan2"' && { routed=yes; break; }
  sleep 0.2
done
routes=$(box_sh 'ip route show default; ip rule show | grep "lookup 42"; ip route show table 42' | tr '\n' ';')
if [ $routed = yes ] && ! grep -q "wan1" <<<"$(box_sh 'ip route show default')"; then
  pass "failover hooks in the sandbox: the default route, table 42 and its rule follow wan2 online ($routes)"
else
  bad "failover hooks in the sandbox: routed=$routed: $routes"
  box_sh 'grep -E "hook (50|60)-" /var/log/network/velto_wmd.log | tail -n 20' | sed 's/^/    /'
fi
box_sh 'rm -f /etc/networkmanagement/wan.d/50-failover-wan-tables /etc/networkmanagement/wan.d/60-failover-default-route
  ip rule del from 198.51.100.2 lookup 42 2>/dev/null; ip route flush table 42 2>/dev/null
  ip link del wan2 2>/dev/null; ip netns del gw2; ip route replace default via 192.0.2.1 dev wan1'
printf '{"ports": {"p1": {"ifname": "wan1", "role": "wan", "ip4_gw": "192.0.2.1", "isp_bw": 8000}}}\n' \
  >"$root/etc/networkmanagement/device_info.json"
box_sh 'systemctl restart velto_wmd'

# 7. The PID file deleted under the serving daemon: an instance started by hand ends with 71 before
# it touches anything, and the live daemon's shaping stays.
rc=$(box_sh 'rm -f /run/network/velto_wmd.pid; /usr/sbin/velto_wmd -f >/dev/null 2>&1; echo $?')
show=$(box_sh 'ctlbus call VeltoWmd Show_monitor_iface "{\"ifname\": \"wan1\"}"')
if [ "$rc" = 71 ] && box_sh 'tc qdisc show dev wan1' | grep -q tbf && grep -Eq '"applied" *: *true' <<<"$show"; then
  pass "PID file deleted: a second instance ends with 71, the shaping stays"
else
  bad "PID file deleted: second instance status $rc, shaping $(box_sh 'tc qdisc show dev wan1')"
fi

# 8. A library the loader cannot find: status 127, not restarted.
box_sh 'mv /usr/lib/libveltosetup.so.1 /usr/lib/libveltosetup.so.1.aside; systemctl restart velto_wmd' 2>/dev/null
sleep 3
status=$(box_sh 'systemctl show -p ExecMainStatus --value velto_wmd')
restarts=$(box_sh 'systemctl show -p NRestarts --value velto_wmd')
[ "$status" = 127 ] && [ "$restarts" = 0 ] && pass "missing library: status 127, not restarted" ||
  bad "missing library: status $status, $restarts restarts"
box_sh 'mv /usr/lib/libveltosetup.so.1.aside /usr/lib/libveltosetup.so.1; systemctl reset-failed velto_wmd; systemctl start velto_wmd'
box_sh 'rm -f /etc/networkmanagement/device_info.json /etc/ctlbus/VeltoWmd.group'

# 9. Purge leaves no log.
# Other components keep files in these folders too (ifupdown's ifstate in /run/network).
before=$(box_sh 'ls /var/log/network/ /run/network/ 2>/dev/null' | tr '\n' ' ')
echo "  before purge: $before"
grep -q velto_wmd.log <<<"$before" || bad "no daemon log before the purge: the check below would prove nothing"
box_sh 'dpkg --purge velto-wan' >/dev/null 2>&1 || bad "dpkg --purge failed"
left=$(box_sh 'ls -d /var/log/network/velto_wmd.log* /var/log/network/linkcfg.log* \
  /run/network/velto_wmd.pid /run/network/nexthop_test.json /run/network/rglink_test_* /run/ctlbus \
  /var/lib/network/history 2>/dev/null
  ps -C velto_wmd -o pid=')
[ -z "$left" ] && pass "purge: no log, no PID, result or history file, no emptied bus folder, no daemon" || bad "purge left: $left"
folders=$(box_sh 'stat -c "%n %U:%G %a" /run/network /var/log/network 2>/dev/null')
echo "  after purge: $(tr '\n' ' ' <<<"$folders")"
if ! box_sh 'getent passwd velto-wmd || getent group velto-wmd' >/dev/null && ! grep -v ' root:root 755$' <<<"$folders" | grep -q .; then
  pass "purge: no velto-wmd user or group, the shared folders left are root's alone again"
else
  bad "purge: user $(box_sh 'getent passwd velto-wmd'), folders $folders"
fi

# 10. The same packages in a root that sysvinit boots.
cleanup "$poweroff"
echo "== sysvinit"
# adduser: the package makes its system user with it. A base made for another list is not used.
sysv_include=sysvinit-core,iproute2,libjsoncpp25,libnl-3-200,libnl-route-3-200,procps,lsb-base,adduser
sysv_base=$cache/base-sysv-$(printf %s "$sysv_include" | md5sum | cut -c1-8).tar
if [ ! -s "$sysv_base" ]; then
  mmdebstrap --variant=required --format=tar --include="$sysv_include" \
    bookworm "$sysv_base.tmp" || { echo "boot_test: mmdebstrap failed" >&2; exit 1; }
  mv "$sysv_base.tmp" "$sysv_base"
fi
boot_box "$sysv_base" init
poweroff="/sbin/halt"
for _ in $(seq 150); do box_sh 'ctlbus call VeltoWmd help >/dev/null 2>&1' && break; sleep 0.2; done
help_ok && pass "sysvinit: the daemon serves after the boot" || bad "sysvinit: no daemon after the boot"
# Twelve ports, so that the start-up load takes a moment.
ports=
for i in $(seq 12); do
  box_sh "ip link add wan$i type veth peer name wan${i}p && ip link set wan$i up && ip link set wan${i}p up"
  ports="$ports${ports:+, }\"p$i\": {\"ifname\": \"wan$i\", \"role\": \"wan\", \"ip4_gw\": \"192.0.2.$i\", \"isp_bw\": 8000}"
done
mkdir -p "$root/etc/networkmanagement"
echo "{\"ports\": {$ports}}" >"$root/etc/networkmanagement/device_info.json"
good=0
for i in $(seq 10); do
  box_sh '/etc/init.d/velto_wmd stop >/dev/null; /etc/init.d/velto_wmd start >/dev/null' && help_ok && good=$((good + 1))
done
[ $good -eq 10 ] && pass "sysvinit: 10 starts with 12 ports, each answered when the init script returned" ||
  bad "sysvinit: $good of 10 starts answered when the init script returned"
old=$(pid_file)
box_sh 'dpkg -i /root/velto/velto-wan_*.deb' >/dev/null 2>&1 || bad "sysvinit: reinstall failed"
new=$(pid_file)
exe=$(box_sh "readlink /proc/$new/exe")
if [ -n "$new" ] && [ "$new" != "$old" ] && ! box_sh "kill -0 $old 2>/dev/null" && [ "$exe" = /usr/sbin/velto_wmd ] && help_ok; then
  pass "sysvinit: reinstall restarted the daemon ($old, now $new on $exe)"
else
  bad "sysvinit: after the reinstall the daemon is $new (was $old), program '$exe'"
fi
box_sh 'dpkg --purge velto-wan' >/dev/null 2>&1 || bad "sysvinit: dpkg --purge failed"
left=$(box_sh 'ls -d /var/log/network/velto_wmd.log* /run/network/velto_wmd.pid /run/ctlbus 2>/dev/null; ps -C velto_wmd -o pid=')
box_sh 'getent passwd velto-wmd' >/dev/null && left="$left user velto-wmd"
[ -z "$left" ] && pass "sysvinit: purge left no log, PID file, emptied bus folder, daemon or user" || bad "sysvinit: purge left: $left"

[ $fail -eq 0 ] && echo "boot test ok" || echo "boot test FAILED"
exit $fail
