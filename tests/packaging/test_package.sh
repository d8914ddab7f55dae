#!/usr/bin/env bash
# Packs this build with CPack into a folder of the test's own, finishes the packages as
# scripts/package.sh does and checks them.
# Usage: test_package.sh BUILD_DIR OUT_DIR CHECK_SCRIPT
set -u
build=$1
out=$2
check=$3
rm -rf "${out:?}"
cpack --config "$build/CPackConfig.cmake" -B "$out" >"$out.log" 2>&1 || { cat "$out.log"; exit 1; }
OBJCOPY=$(sed -n 's/^set(CPACK_OBJCOPY_EXECUTABLE "\(.*\)")$/\1/p' "$build/CPackConfig.cmake") \
  bash "$(dirname "$check")/finish_packages.sh" "$out" || exit 1
bash "$check" "$out" "$out/staging"
