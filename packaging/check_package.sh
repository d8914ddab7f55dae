#!/usr/bin/env bash
# Extracts a built .deb into a staging folder and checks what it carries: the programs, the
# libraries with their links, the headers, the unit, the init script, the man pages and the
# completions; nothing of the tests; no build-tree search path in a binary; binaries of the
# package's architecture; the maintainer scripts and conffiles.
# Usage: check_package.sh PACKAGE.deb STAGING_DIR
set -u
deb=$1
stage=$2
fail=0
bad() { echo "FAIL: $*"; fail=1; }

rm -rf "$stage"
mkdir -p "$stage/DEBIAN"
dpkg-deb -x "$deb" "$stage" || { echo "cannot extract $deb"; exit 1; }
dpkg-deb -e "$deb" "$stage/DEBIAN" || { echo "cannot read the control part of $deb"; exit 1; }

arch=$(dpkg-deb -f "$deb" Architecture)
depends=$(dpkg-deb -f "$deb" Depends)
echo "package: $(dpkg-deb -f "$deb" Package) $(dpkg-deb -f "$deb" Version) $arch"
echo "depends: $depends"
[ "$(dpkg-deb -f "$deb" Package)" = velto-wan ] || bad "package name is not velto-wan"
grep -q 'libc6' <<<"$depends" || bad "Depends names no C library: were the dependencies computed?"
grep -q 'libjsoncpp' <<<"$depends" || bad "Depends lacks jsoncpp"

expected=(
  usr/sbin/velto_wmd usr/sbin/lanctl usr/sbin/sbctl usr/bin/ctlbus
  usr/lib/libctlbus.so.1 usr/lib/libveltosetup.so.1 usr/lib/liblinkcfg.so.1
  usr/lib/libctlbus.so usr/lib/libveltosetup.so usr/lib/liblinkcfg.so
  usr/include/ctlbus.h usr/include/veltosetup.h usr/include/linkcfg.h
  usr/lib/systemd/system/velto_wmd.service etc/init.d/velto_wmd
  usr/share/man/man1/ctlbus.1.gz usr/share/man/man5/device_info.json.5.gz
  usr/share/man/man8/velto_wmd.8.gz usr/share/man/man8/lanctl.8.gz usr/share/man/man8/sbctl.8.gz
  usr/share/bash-completion/completions/ctlbus usr/share/bash-completion/completions/lanctl
  usr/share/bash-completion/completions/sbctl
)
for f in "${expected[@]}"; do
  [ -e "$stage/$f" ] || bad "missing $f"
done
for f in usr/sbin/velto_wmd usr/sbin/lanctl usr/sbin/sbctl usr/bin/ctlbus etc/init.d/velto_wmd; do
  [ -x "$stage/$f" ] || bad "$f is not executable"
done
for lib in ctlbus veltosetup linkcfg; do
  [ "$(readlink "$stage/usr/lib/lib$lib.so")" = "lib$lib.so.1" ] || bad "lib$lib.so does not link to lib$lib.so.1"
done

# Nothing but the shipped tree: no test doubles or test programs, no static libraries, nothing in
# the multiarch folder (the daemon opens /usr/lib/libveltosetup.so.1), nothing outside etc/ and usr/.
while IFS= read -r f; do
  case $f in
    *double* | *test* | *gtest* | *gmock*) bad "test file in the package: $f" ;;
    *.a) bad "static library in the package: $f" ;;
    usr/lib/*-linux-gnu/*) bad "multiarch library folder used: $f" ;;
    etc/* | usr/*) ;;
    *) bad "file outside etc/ and usr/: $f" ;;
  esac
done < <(cd "$stage" && find . -path ./DEBIAN -prune -o ! -type d -print | sed 's|^\./||')

case $arch in
  amd64) machine="X86-64" ;;
  arm64) machine="AArch64" ;;
  *) machine= ;;
esac
while IFS= read -r f; do
  head -c 4 "$f" | grep -q 'ELF' || continue
  rel=${f#"$stage"/}
  if readelf -d "$f" | grep -Eq '\((RPATH|RUNPATH)\)'; then
    bad "$rel keeps a library search path: $(readelf -d "$f" | grep -E 'R(UN)?PATH')"
  fi
  if [ -n "$machine" ]; then
    readelf -h "$f" | grep -q "Machine:.*$machine" || bad "$rel is not built for $arch"
  fi
done < <(find "$stage/usr" -type f)

grep -qx /etc/init.d/velto_wmd "$stage/DEBIAN/conffiles" 2>/dev/null || bad "init script is not a conffile"
grep -qx 'activate-noawait ldconfig' "$stage/DEBIAN/triggers" 2>/dev/null ||
  bad "no ldconfig trigger for the libraries in /usr/lib"
for s in postinst prerm postrm; do
  [ -x "$stage/DEBIAN/$s" ] || bad "no executable $s"
done

[ $fail -eq 0 ] && echo "package ok: ${#expected[@]} expected files present in $stage"
exit $fail
