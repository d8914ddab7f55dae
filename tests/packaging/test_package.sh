#!/usr/bin/env bash
# Packs this build with CPack into a folder of the test's own and checks the package.
# Usage: test_package.sh BUILD_DIR OUT_DIR CHECK_SCRIPT
set -u
build=$1
out=$2
rm -rf "$out"
cpack --config "$build/CPackConfig.cmake" -B "$out" >"$out.log" 2>&1 || { cat "$out.log"; exit 1; }
debs=("$out"/*.deb)
[ ${#debs[@]} -eq 1 ] && [ -e "${debs[0]}" ] || { echo "expected one .deb in $out"; cat "$out.log"; exit 1; }
bash "$3" "${debs[0]}" "$out/staging"
