#!/usr/bin/env bash
# wanctl's metrics as a monitoring system takes them: promtool checks the text, and
# prometheus-node-exporter's textfile collector serves it. The daemon and wanctl of a staging root
# (a debug build's build/debug/root after `ctest --preset debug -R stage_install`) run in a network
# namespace of this script, monitoring its loopback device; node_exporter listens on that
# namespace's loopback only.
# Usage: metrics_test.sh STAGING_ROOT
#   PROMTOOL and NODE_EXPORTER name the programs (default: promtool and prometheus-node-exporter
#   on PATH). Not while the tests run: it uses the staging root's bus socket and device information.
set -u
root=$(realpath "${1:?usage: metrics_test.sh STAGING_ROOT}")
promtool=${PROMTOOL:-promtool}
exporter=${NODE_EXPORTER:-prometheus-node-exporter}
for p in "$promtool" "$exporter" "$root/usr/sbin/velto_wmd" "$root/usr/bin/wanctl"; do
  command -v "$p" >/dev/null || { echo "missing: $p"; exit 2; }
done
export LD_LIBRARY_PATH=$root/usr/lib
fail=0
pass() { echo "PASS: $*"; }
bad() { echo "FAIL: $*"; fail=1; }

ns=velto-metrics-$$
tmp=$(mktemp -d)
info=$root/etc/networkmanagement/device_info.json
wmd_pid= exp_pid=
# Ends a process this script started and waits until it is gone.
stop() {
  kill "$1" 2>/dev/null || return 0
  for _ in $(seq 100); do kill -0 "$1" 2>/dev/null || return 0; sleep 0.1; done
  kill -9 "$1" 2>/dev/null
}
cleanup() {
  for pid in $exp_pid $wmd_pid; do stop "$pid"; done
  ip netns del "$ns" 2>/dev/null
  if [ -e "$tmp/info.saved" ]; then cp "$tmp/info.saved" "$info"; else rm -f "$info"; fi
  rm -rf "${tmp:?}"
}
trap cleanup EXIT

mkdir -p "$root/etc/networkmanagement" "$root/var/run/network" "$root/var/log/network" "$root/run/ctlbus"
[ -e "$info" ] && cp "$info" "$tmp/info.saved"
cat >"$info" <<'EOS'
{"ports": {"wan0": {"ifname": "lo", "role": "wan", "ip4_gw": "127.0.0.1", "isp_bw": 4000,
  "gateway_probe": {"interval_ms": 200, "targets": ["127.0.0.1", "127.0.0.2"]}}}}
EOS
ip netns add "$ns" && ip netns exec "$ns" ip link set lo up || { echo "cannot make a network namespace"; exit 2; }
in_ns() { ip netns exec "$ns" "$@"; }
# Starts a program in the namespace in the background; its own PID (not that of ip) goes to $1.
start_in_ns() {
  local file=$tmp/$1.pid out=$tmp/$1.out
  shift
  ip netns exec "$ns" sh -c 'echo $$ >"$0"; exec "$@"' "$file" "$@" >"$out" 2>&1 &
  for _ in $(seq 50); do [ -s "$file" ] && break; sleep 0.1; done
  cat "$file"
}

wmd_pid=$(start_in_ns wmd "$root/usr/sbin/velto_wmd" -f)
wanctl() { "$root/usr/bin/wanctl" -t 5 "$@"; }
for _ in $(seq 100); do
  wanctl status lo >/dev/null 2>&1 && break
  sleep 0.2
done
wanctl status lo >/dev/null && pass "the daemon monitors lo, online" || bad "lo not online: $(wanctl status lo 2>&1); daemon: $(cat "$tmp/wmd.out")"

dir=$tmp/textfile
mkdir "$dir"
wanctl metrics --textfile "$dir" && pass "wanctl metrics --textfile" || bad "wanctl metrics --textfile: status $?"
out=$("$promtool" check metrics <"$dir/velto_wan.prom" 2>&1)
rc=$?
[ $rc -eq 0 ] && [ -z "$out" ] && pass "promtool check metrics: no problem" || bad "promtool check metrics ($rc): $out"
ls -A "$dir" | grep -qvx velto_wan.prom && bad "the textfile folder holds more: $(ls -A "$dir")"

port=9910
exp_pid=$(start_in_ns exporter "$exporter" --collector.disable-defaults --collector.textfile \
  --collector.textfile.directory="$dir" --web.listen-address=127.0.0.1:$port)
scrape() {
  in_ns /usr/bin/python3 -c 'import sys, urllib.request
print(urllib.request.urlopen("http://127.0.0.1:%s/metrics" % sys.argv[1], timeout=5).read().decode())' "$port" 2>/dev/null
}
for _ in $(seq 50); do
  scrape | grep -q '^velto_wmd_up' && break
  sleep 0.2
done
served=$(scrape)
for want in 'velto_wmd_up 1' 'velto_wan_state{ifname="lo",port="wan0",state="online"} 1' \
  'node_textfile_scrape_error 0'; do
  grep -qxF "$want" <<<"$served" && pass "node_exporter serves: $want" || bad "node_exporter does not serve: $want"
done
grep -Eq '^velto_wan_rtt_seconds\{ifname="lo",port="wan0",target="127\.0\.0\.2"\} [0-9.e-]+$' <<<"$served" &&
  pass "node_exporter serves the round trip of each target" || bad "no round trip of 127.0.0.2 served"

# The daemon gone: the next write says so, and the old figures are no longer served.
stop "$wmd_pid"
wmd_pid=
wanctl metrics --textfile "$dir" 2>"$tmp/err"
rc=$?
[ $rc -eq 4 ] && pass "wanctl metrics without the daemon: status 4" ||
  bad "wanctl metrics without the daemon: status $rc, $(cat "$tmp/err")"
served=$(scrape)
grep -qxF 'velto_wmd_up 0' <<<"$served" && ! grep -q '^velto_wan_state' <<<"$served" &&
  pass "node_exporter serves velto_wmd_up 0 and no WAN figure" || bad "after the daemon stopped: $(grep velto_ <<<"$served")"

[ $fail -eq 0 ] && echo "all passed"
exit $fail
