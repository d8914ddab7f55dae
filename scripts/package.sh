#!/usr/bin/env bash
# Builds the Debian packages from a release build (the shipped fixed paths, no tests, Debian's
# hardening flags), then extracts them into a staging folder and checks their files. Prints the
# main package's path last; the others lie beside it.
# Usage: scripts/package.sh [aarch64]
#   aarch64: the arm64 package, cross-built (run scripts/cross-test.sh once first for the tools).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
# Debian's hardening flags (bind now, fortified functions, stack protector, PIE), for the
# package's architecture.
flags() {
  local cppflags cflags cxxflags ldflags
  cppflags=$(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get CPPFLAGS)
  cflags=$(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get CFLAGS)
  cxxflags=$(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get CXXFLAGS)
  ldflags=$(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get LDFLAGS)
  printf '%s\n' "-DCMAKE_C_FLAGS=$cppflags $cflags -fno-ident" "-DCMAKE_CXX_FLAGS=$cppflags $cxxflags -fno-ident" \
    "-DCMAKE_EXE_LINKER_FLAGS=$ldflags" "-DCMAKE_SHARED_LINKER_FLAGS=$ldflags" \
    "-DCMAKE_MODULE_LINKER_FLAGS=$ldflags"
}
case ${1:-} in
  "")
    build=$PWD/build/pkg-release
    mapfile -t hardening < <(flags)
    cmake --preset release -B "$build" "${hardening[@]}" >/dev/null
    ;;
  aarch64)
    build=$PWD/build/pkg-release-aarch64
    mapfile -t hardening < <(DEB_HOST_ARCH=arm64 flags)
    cmake --preset release -B "$build" "${hardening[@]}" \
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
OBJCOPY=$(sed -n 's/^set(CPACK_OBJCOPY_EXECUTABLE "\(.*\)")$/\1/p' "$build/CPackConfig.cmake") \
  bash packaging/finish_packages.sh "$out"
for deb in "$out"/*.deb; do
  echo "== $(basename "$deb")"
  dpkg-deb -c "$deb"
done
bash packaging/check_package.sh "$out" "$out/staging"
# Debian's own checks, where lintian is installed: no error and no warning, pedantic included.
if command -v lintian >/dev/null; then
  lintian --pedantic --fail-on error,warning "$out"/*.deb
fi
# The main package last.
ls "$out"/velto-wan_*.deb
