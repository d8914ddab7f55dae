#!/usr/bin/env bash
# Builds the Debian package from a release build (the shipped fixed paths, no tests), then extracts
# it into a staging folder and checks its files. Prints the package's path last.
# Usage: scripts/package.sh [aarch64]
#   aarch64: the arm64 package, cross-built (run scripts/cross-test.sh once first for the tools).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
case ${1:-} in
  "")
    build=$PWD/build/pkg-release
    cmake --preset release -B "$build" >/dev/null
    ;;
  aarch64)
    build=$PWD/build/pkg-release-aarch64
    cmake --preset release -B "$build" \
      -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/toolchains/aarch64-linux-gnu.cmake" >/dev/null
    ;;
  *)
    echo "usage: $0 [aarch64]" >&2
    exit 2
    ;;
esac
cmake --build "$build"
out=$build/package
rm -rf "$out"
cpack --config "$build/CPackConfig.cmake" -B "$out"
deb=$(ls "$out"/*.deb)
dpkg-deb -c "$deb"
bash packaging/check_package.sh "$deb" "$out/staging"
echo "$deb"
