#!/usr/bin/env bash
# Installs what is missing, then builds and runs every test: the debug build with all tests; the
# benchmarks' release build (not run); all tests again under AddressSanitizer with
# UndefinedBehaviorSanitizer; the concurrency tests (label concurrency) under ThreadSanitizer; the
# fuzz targets' corpora, then each target for VELTO_FUZZ_SECONDS (60 by default); then the aarch64
# cross build's tests under emulation.
# Arguments go to the debug phase's ctest. Any failure or sanitizer report ends the script with a
# non-zero status.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
# One compiler cache for every clone of the tree: paths below the checkout are hashed relative to it.
export CCACHE_BASEDIR=$PWD CCACHE_NOHASHDIR=1
phase() { echo "== $1 (${SECONDS} s since the start)"; }
phase "Debug build and tests"
cmake --preset debug
cmake --build --preset debug
ctest --preset debug "$@"

# The benchmarks are not run here (their figures need a quiet machine), but they must build.
phase "Benchmarks: build only"
bash bench/run.sh --build-only

supp=$PWD/tests/reliability/sanitizers
# A report ends the process that made it, so its test fails.
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:strict_string_checks=1:detect_stack_use_after_return=1
export LSAN_OPTIONS=suppressions=$supp/lsan.supp:print_suppressions=0
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1

phase "AddressSanitizer and UndefinedBehaviorSanitizer"
cmake --preset asan
cmake --build --preset asan
# Left out under the sanitizer: the export check reads the program's dynamic symbols, and an
# instrumented program exports the sanitizer's own (__asan_*) beside the daemon's six.
ctest --preset asan -E '^wmd_e2e\.Daemon\.ExportsExactlyItsSixNames$'

phase "ThreadSanitizer: concurrency tests"
cmake --preset tsan
cmake --build --preset tsan
ctest --preset tsan -L concurrency

phase "Fuzzing"
bash fuzz/run.sh "${VELTO_FUZZ_SECONDS:-60}"

# The appliance's own architecture: cross-built, every test under user-mode emulation. The native
# runs above are the strict ones; here a test gets a second try, since the emulator is slow enough
# to push the few timed waits past their limits. VELTO_CROSS=0 leaves this out.
if [ "${VELTO_CROSS:-1}" != 0 ]; then
  phase "64-bit Arm under emulation"
  bash scripts/cross-test.sh --repeat until-pass:2
fi
phase "All done"
