#!/usr/bin/env bash
# Builds the Debian package from a release build (the shipped fixed paths, no tests), then extracts
# it into a staging folder and checks its files. Prints the package's path last.
# Usage: scripts/package.sh [BUILD_DIR]   (default build/pkg-release)
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath -m "${1:-build/pkg-release}")
bash scripts/install-deps.sh
cmake --preset release -B "$build" >/dev/null
cmake --build "$build"
out=$build/package
rm -rf "$out"
cpack --config "$build/CPackConfig.cmake" -B "$out"
deb=$(ls "$out"/*.deb)
dpkg-deb -c "$deb"
bash packaging/check_package.sh "$deb" "$out/staging"
echo "$deb"
