#!/usr/bin/env bash
# Installs what the benchmarks need, configures the release build build/bench with them, installs
# it into the staging root build/bench/root (or VELTO_BENCH_ROOT) and runs every benchmark. Each
# prints one FIGURE line per figure, with its baseline measured in the same run. A few minutes.
set -euo pipefail
cd "$(dirname "$0")/.."
build=build/bench
root=${VELTO_BENCH_ROOT:-$PWD/$build/root}
benches=(bench_bus bench_event_latency bench_wmd_bus bench_help_beside_reload bench_oneshot bench_pool bench_utils_start bench_monitor_scale
         bench_monitor_rtt bench_monitor_events bench_monitor_history bench_monitor_memory bench_monitor_recovery
         bench_failover)
build_only=
if [ "${1:-}" = --build-only ]; then build_only=1; shift; fi  # CI: that every benchmark compiles
[ $# -eq 0 ] || benches=("$@")  # only the benchmarks named, e.g. bench_reliability (not run by default)

# dbus-daemon and sd-bus for the D-Bus comparison; perf and valgrind for profiles; stress-ng for
# the rounds with a CPU load beside them; ping to set the gateway probes' round trips against.
if [ -n "$build_only" ]; then
  VELTO_DEPS_EXTRA="libsystemd-dev" bash scripts/install-deps.sh
else
  VELTO_DEPS_EXTRA="libsystemd-dev dbus-daemon linux-perf valgrind iputils-ping stress-ng" bash scripts/install-deps.sh
fi

setup_lib=$root/usr/lib/libveltosetup.so.1
running=
cleanup() {
  if [ -n "$running" ]; then
    kill -TERM "$running" 2>/dev/null || true
    wait "$running" 2>/dev/null || true
  fi
  # A benchmark ended by force may leave its daemon (which dies with it anyway) or the WAN setup
  # double in the library's place.
  local pidfile=$root/var/run/network/velto_wmd.pid pid
  if [ -f "$pidfile" ] && pid=$(cat "$pidfile") && [ -n "$pid" ] &&
     [ "$(readlink -f "/proc/$pid/exe" 2>/dev/null)" = "$(readlink -f "$root/usr/sbin/velto_wmd")" ]; then
    kill -KILL "$pid" 2>/dev/null || true
  fi
  if [ -e "$setup_lib.bench-aside" ]; then mv -f "$setup_lib.bench-aside" "$setup_lib"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP
cleanup

mkdir -p "$root" "$build"
log=$build/run.log
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELTO_BUILD_BENCH=ON \
      -DVELTO_BUILD_TESTS=OFF -DVELTO_ROOT="$root" -DCMAKE_INSTALL_PREFIX=/usr >"$log" 2>&1 ||
  { cat "$log"; exit 1; }
ninja -C "$build" >>"$log" 2>&1 || { tail -n 60 "$log"; exit 1; }
[ -z "$build_only" ] || exit 0
DESTDIR="$root" cmake --install "$build" >>"$log" 2>&1 || { tail -n 30 "$log"; exit 1; }

status=0
for prog in "${benches[@]}"; do
  echo "== $prog"
  "$build/bench/$prog" &
  running=$!
  wait "$running" || status=1
  running=
done
exit $status
