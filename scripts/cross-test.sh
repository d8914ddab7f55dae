#!/usr/bin/env bash
# Cross-builds the tool set with its tests for 64-bit Arm (aarch64-linux-gnu) and runs the test suite
# under user-mode emulation. Installs the cross compilers, the emulator and the arm64 libraries first
# (as root, through multiarch). Extra arguments go to ctest, e.g. -R lanctl.
set -euo pipefail
cd "$(dirname "$0")/.."
src=$PWD
build=$src/build/aarch64
t0=$SECONDS

need=(g++-aarch64-linux-gnu qemu-user-static file
      libjsoncpp-dev:arm64 libgtest-dev:arm64 libgmock-dev:arm64
      libnl-3-dev:arm64 libnl-route-3-dev:arm64 libeasyloggingpp-dev)
missing=()
for p in "${need[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "cross-test: missing packages: ${missing[*]} (run as root to install them)" >&2
    exit 1
  fi
  dpkg --print-foreign-architectures | grep -qx arm64 || dpkg --add-architecture arm64
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
bash scripts/install-deps.sh
t_deps=$((SECONDS - t0))

cmake --preset aarch64 >/dev/null
cmake --build "$build"
t_build=$((SECONDS - t0 - t_deps))

echo "== target binaries"
stage=$build/cross-stage
rm -rf "$stage"
DESTDIR=$stage cmake --install "$build" --prefix /usr >/dev/null
for f in usr/sbin/velto_wmd usr/sbin/lanctl usr/sbin/sbctl usr/bin/ctlbus \
         usr/lib/libctlbus.so.1 usr/lib/libveltosetup.so.1 usr/lib/liblinkcfg.so.1; do
  if [ -e "$stage/$f" ]; then echo "$f: $(file -bL "$stage/$f")"; else echo "$f: not built"; fi
done

echo "== tests under emulation"
set +e
ctest --test-dir "$build" -j8 --output-on-failure "$@" | tee "$build/cross-test.log"
rc=${PIPESTATUS[0]}
set -e
t_test=$((SECONDS - t0 - t_deps - t_build))

echo "== skipped (need to run target binaries natively):"
grep -E '\*\*\*Skipped|Not Run|Disabled' "$build/cross-test.log" | sed 's/^ */  /' || echo "  none"
echo "cross-test: packages ${t_deps}s, configure+build ${t_build}s, tests ${t_test}s, total $((SECONDS - t0))s"
exit "$rc"
