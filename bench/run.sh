#!/usr/bin/env bash
# Configures a release build with the benchmarks in build/bench (staging root build/bench/root, or
# VELTO_BENCH_ROOT), builds them and runs every one.
set -euo pipefail
cd "$(dirname "$0")/.."
build=build/bench
root=${VELTO_BENCH_ROOT:-$PWD/$build/root}
mkdir -p "$root"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELTO_BUILD_BENCH=ON \
      -DVELTO_BUILD_TESTS=OFF -DVELTO_ROOT="$root" >/dev/null
ninja -C "$build" bench_all >/dev/null
status=0
for prog in "$build"/bench/bench_*; do
  [ -x "$prog" ] || continue
  echo "== $(basename "$prog")"
  "$prog" || status=1
done
exit $status
