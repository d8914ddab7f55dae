#!/usr/bin/env bash
# Packs this build with CPack into a folder of the test's own, finishes the packages as
# scripts/package.sh does and checks them; with DEV_TEST, also builds programs against the
# development package's headers (test_dev_package.sh).
# Usage: test_package.sh BUILD_DIR OUT_DIR CHECK_SCRIPT [DEV_TEST CC CXX FLAGS]
set -u
build=$1
out=$2
check=$3
rm -rf "${out:?}"
cpack --config "$build/CPackConfig.cmake" -B "$out" >"$out.log" 2>&1 || { cat "$out.log"; exit 1; }
OBJCOPY=$(sed -n 's/^set(CPACK_OBJCOPY_EXECUTABLE "\(.*\)")$/\1/p' "$build/CPackConfig.cmake") \
  bash "$(dirname "$check")/finish_packages.sh" "$out" || exit 1
bash "$check" "$out" "$out/staging" || exit 1
[ $# -ge 6 ] || exit 0
CFLAGS=${7:-} bash "$4" "$out" "$out/dev" "$5" "$6"
