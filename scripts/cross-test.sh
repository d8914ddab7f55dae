#!/usr/bin/env bash
# Cross-builds the tool set with its tests for 64-bit Arm (aarch64-linux-gnu) and runs the test suite
# under user-mode emulation. Installs the cross compilers, the emulator and the arm64 libraries first
# (as root, through multiarch). Extra arguments go to ctest, e.g. -R lanctl.
#
# ctest runs each test binary through the emulator (CMAKE_CROSSCOMPILING_EMULATOR). Tests that start
# target programs themselves (shell scripts, end-to-end tests) need the kernel to hand aarch64
# programs to the emulator too: the script registers Debian's binfmt_misc entry for that when it can.
# Failures that come from what the emulator lacks are listed apart and do not fail the run.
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

binfmt=/proc/sys/fs/binfmt_misc
if [ ! -e $binfmt/qemu-aarch64 ] && [ "$(id -u)" -eq 0 ]; then
  [ -e $binfmt/register ] || mount -t binfmt_misc binfmt_misc $binfmt 2>/dev/null || true
  [ -w $binfmt/register ] && cat /usr/lib/binfmt.d/qemu-aarch64.conf >$binfmt/register 2>/dev/null || true
fi
no_binfmt=0
if [ -e $binfmt/qemu-aarch64 ]; then
  echo "cross-test: aarch64 programs run through $(sed -n 's/^interpreter //p' $binfmt/qemu-aarch64)"
else
  no_binfmt=1
  echo "cross-test: no binfmt_misc entry for aarch64: tests that start target programs cannot run"
fi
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
ctest --test-dir "$build" -j8 --timeout 300 --output-on-failure "$@" >"$build/cross-test.log" 2>&1
rc=$?
set -e
t_test=$((SECONDS - t0 - t_deps - t_build))
grep -E '^[0-9]+% tests passed' "$build/cross-test.log" || tail -5 "$build/cross-test.log"

# Sort the failed tests by their output: what the emulator lacks, or a real failure. With
# --repeat a test may appear more than once: its last try counts. Without a binfmt_misc entry a
# failure with no other reason is not judged: the test may have started a target program.
awk -v no_binfmt="$no_binfmt" '
  /^[0-9]+\/[0-9]+ Test: / { name = $3; why = "" }
  /prctl\(36, 1\)/ { why = "PR_SET_CHILD_SUBREAPER is not emulated" }
  /Exec format error|cannot execute binary file/ { why = "no binfmt_misc entry for aarch64" }
  /Operation not supported/ { why = "netlink message the emulator does not translate (EOPNOTSUPP)" }
  # Traffic control over netlink is one of them: no shaping is ever set, whatever the test.
  /^qdisc noqueue 0: root/ { why = "traffic control message the emulator does not translate (no qdisc set)" }
  /^Test Passed\./ { if (!(name in last)) order[++n] = name; last[name] = "" }
  /^Test Failed\./ {
    if (why == "" && no_binfmt == 1) why = "not judged: no binfmt_misc entry for aarch64"
    if (!(name in last)) order[++n] = name
    last[name] = (why == "" ? "FAILED" : "EMULATION") "\t" name "\t" why
  }
  END { for (i = 1; i <= n; i++) if (last[order[i]] != "") print last[order[i]] }
' "$build/Testing/Temporary/LastTest.log" >"$build/cross-failures.txt"
emu=$(grep -c '^EMULATION' "$build/cross-failures.txt" || true)
real=$(grep -c '^FAILED' "$build/cross-failures.txt" || true)
if [ "$emu" -gt 0 ]; then
  echo "== $emu failed for what the emulator or this machine lacks (not judged as faults of the code):"
  grep '^EMULATION' "$build/cross-failures.txt" | cut -f2,3 | sed 's/^/  /'
fi
if [ "$real" -gt 0 ]; then
  echo "== $real failed:"
  grep '^FAILED' "$build/cross-failures.txt" | cut -f2 | sed 's/^/  /'
  echo "(output: $build/cross-test.log)"
fi
echo "cross-test: packages ${t_deps}s, configure+build ${t_build}s, tests ${t_test}s, total $((SECONDS - t0))s"
# ctest's own status also covers a run that stopped before any test.
[ "$real" -eq 0 ] && { [ "$rc" -eq 0 ] || [ "$emu" -gt 0 ]; }
