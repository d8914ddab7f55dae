#!/usr/bin/env bash
# Builds the fuzz targets with clang (libFuzzer, AddressSanitizer, UndefinedBehaviorSanitizer),
# replays each target's seed corpus, then fuzzes each target for SECONDS (default 60).
#   bash fuzz/run.sh [SECONDS]
# New inputs go to build/fuzz/work/<target>; a crash is written to build/fuzz/crashes/<target>/
# and ends the run with status 1: copy it into fuzz/corpus/<target>/ as a regression case once the
# fault is fixed.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
build=build/fuzz
targets=(fuzz_service_handler fuzz_frame_reader fuzz_device_info)

cmake -S . -B "$build" -G Ninja \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_FLAGS=-Wno-unknown-warning-option -DCMAKE_CXX_FLAGS=-Wno-unknown-warning-option \
  -DVELTO_BUILD_TESTS=ON -DVELTO_BUILD_FUZZ=ON -DVELTO_SANITIZE=address,undefined,fuzzer-no-link \
  -DVELTO_ROOT="$PWD/$build/root" >/dev/null
cmake --build "$build" --target fuzz_targets

# Every seed, and every crash kept as a regression case, must still pass.
ctest --test-dir "$build" -L fuzz --output-on-failure

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
status=0
summary=()
for t in "${targets[@]}"; do
  work=$build/work/$t crashes=$build/crashes/$t log=$build/$t.log
  mkdir -p "$work" "$crashes"
  echo "fuzz: $t for ${seconds} s"
  # -close_fd_mask=1: the help handler prints help texts on standard output.
  if "$build/fuzz/$t" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=3072 -close_fd_mask=1 \
       -print_final_stats=1 -artifact_prefix="$crashes/" "$work" "fuzz/corpus/$t" >"$log" 2>&1; then
    result=ok
  else
    result="CRASH ($(ls "$crashes" | head -1))"
    status=1
    tail -n 40 "$log"
  fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  took=$(sed -n 's/^Done [0-9]* runs in \([0-9]*\) second.*/\1/p' "$log" | tail -1)
  summary+=("$t: ${runs:-?} executions in ${took:-?} s, $result")
done
printf 'fuzz: %s\n' "${summary[@]}"
exit $status
