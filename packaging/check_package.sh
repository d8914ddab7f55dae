#!/usr/bin/env bash
# Extracts the built packages of a folder into a staging folder and checks what they carry: the
# programs, libraries, links, headers, unit, init script, man pages and completions, each in its
# package (libraries one per package, headers and .so links in velto-wan-dev); nothing of the
# tests; stripped binaries with their debug symbols in -dbgsym packages; copyright and changelog
# and md5sums that match in every package; an Installed-Size that matches the files; no build-tree search path in a
# binary; binaries of the package's architecture; the maintainer scripts, conffiles and triggers.
# Usage: check_package.sh PACKAGE_DIR STAGING_DIR
set -u
dir=$1
stage=$2
fail=0
bad() { echo "FAIL: $*"; fail=1; }

main=$(ls "$dir"/velto-wan_*.deb 2>/dev/null | head -n 1)
[ -n "$main" ] || { echo "no velto-wan package in $dir"; exit 1; }
arch=$(dpkg-deb -f "$main" Architecture)
version=$(dpkg-deb -f "$main" Version)
multiarch=$(dpkg-architecture -a "$arch" -qDEB_HOST_MULTIARCH 2>/dev/null)
packages=(velto-wan velto-wan-dev libctlbus1 libveltosetup1 liblinkcfg1 liblinkcfg-ops1)
# What each package must hold, relative to the root.
declare -A holds=(
  [velto-wan]="usr/sbin/velto_wmd usr/sbin/lanctl usr/sbin/sbctl usr/bin/ctlbus usr/bin/wanctl
    usr/lib/systemd/system/velto_wmd.service usr/lib/velto_wmd/velto_wmd-prepare etc/init.d/velto_wmd
    usr/share/man/man1/ctlbus.1.gz usr/share/man/man1/wanctl.1.gz usr/share/man/man5/device_info.json.5.gz
    usr/share/man/man8/velto_wmd.8.gz usr/share/man/man8/lanctl.8.gz usr/share/man/man8/sbctl.8.gz
    usr/share/bash-completion/completions/ctlbus usr/share/bash-completion/completions/lanctl
    usr/share/bash-completion/completions/sbctl usr/share/bash-completion/completions/wanctl
    usr/share/zsh/vendor-completions/_ctlbus
    usr/share/doc/velto-wan/examples/failover-default-route
    usr/share/doc/velto-wan/examples/failover-wan-tables"
  [velto-wan-dev]="usr/include/ctlbus.h usr/include/veltosetup.h usr/include/linkcfg.h
    usr/lib/libctlbus.so usr/lib/libveltosetup.so usr/lib/liblinkcfg.so
    usr/lib/$multiarch/pkgconfig/ctlbus.pc usr/lib/$multiarch/pkgconfig/veltosetup.pc
    usr/lib/$multiarch/pkgconfig/linkcfg.pc"
  [libctlbus1]="usr/lib/libctlbus.so.1"
  [libveltosetup1]="usr/lib/libveltosetup.so.1"
  [liblinkcfg1]="usr/lib/liblinkcfg.so.1"
  [liblinkcfg-ops1]="usr/lib/liblinkcfg-ops.so.1"
)

# A debug symbol package as Debian makes it: PKG-dbgsym depending on PKG of its version, .debug
# files by build ID whose md5sums match, its doc folder a link to PKG's.
check_dbgsym() {
  local pkg=$1 deb=$2 tree
  [ -r "$deb" ] || { bad "no debug symbol package for $pkg"; return; }
  tree=$stage/dbgsym/$pkg
  mkdir -p "$tree/DEBIAN"
  dpkg-deb -x "$deb" "$tree" && dpkg-deb -e "$deb" "$tree/DEBIAN" || { bad "cannot extract $deb"; return; }
  [ "$(dpkg-deb -f "$deb" Depends)" = "$pkg (= $version)" ] || bad "$pkg-dbgsym does not depend on $pkg (= $version)"
  [ "$(dpkg-deb -f "$deb" Section)" = debug ] || bad "$pkg-dbgsym is not in section debug"
  [ "$(readlink "$tree/usr/share/doc/$pkg-dbgsym")" = "$pkg" ] || bad "$pkg-dbgsym: its doc folder is no link to $pkg's"
  ls "$tree"/usr/lib/debug/.build-id/*/*.debug >/dev/null 2>&1 || bad "$pkg-dbgsym holds no .debug file"
  (cd "$tree" && md5sum -c --quiet DEBIAN/md5sums >/dev/null 2>&1) || bad "$pkg-dbgsym: md5sums do not match its files"
}

rm -rf "${stage:?}"
mkdir -p "$stage/all"
expected=()
for pkg in "${packages[@]}"; do
  deb=$dir/${pkg}_${version}_$arch.deb
  [ -r "$deb" ] || { bad "missing package $pkg"; continue; }
  mkdir -p "$stage/$pkg/DEBIAN"
  dpkg-deb -x "$deb" "$stage/$pkg" && dpkg-deb -x "$deb" "$stage/all" || { bad "cannot extract $deb"; continue; }
  dpkg-deb -e "$deb" "$stage/$pkg/DEBIAN" || bad "cannot read the control part of $deb"
  echo "package: $pkg $(dpkg-deb -f "$deb" Version) $(dpkg-deb -f "$deb" Architecture)"
  echo "  depends: $(dpkg-deb -f "$deb" Depends)"
  for f in ${holds[$pkg]}; do
    [ -e "$stage/$pkg/$f" ] || [ -L "$stage/$pkg/$f" ] || bad "$pkg lacks $f"
    expected+=("$f")
  done
  (cd "$stage/$pkg" && md5sum -c --quiet DEBIAN/md5sums >/dev/null 2>&1) || bad "$pkg: md5sums do not match its files"
  for f in copyright changelog.gz; do
    [ -s "$stage/$pkg/usr/share/doc/$pkg/$f" ] || bad "$pkg lacks usr/share/doc/$pkg/$f"
  done
  # Installed-Size as dpkg counts it: KiB per file, rounded up, and one per link or folder.
  claimed=$(dpkg-deb -f "$deb" Installed-Size)
  measured=$(cd "$stage/$pkg" && find . -path ./DEBIAN -prune -o ! -path . -printf '%y %s\n' |
    awk '$1 == "f" { n += int(($2 + 1023) / 1024) } $1 != "f" { n += 1 } END { print n }')
  if [ "$claimed" -lt $((measured * 9 / 10)) ] || [ "$claimed" -gt $((measured * 11 / 10 + 4)) ]; then
    bad "$pkg claims Installed-Size $claimed KiB for $measured KiB of files"
  fi
  if [ "$pkg" != velto-wan-dev ]; then
    check_dbgsym "$pkg" "$dir/$pkg-dbgsym_${version}_$arch.deb"
  fi
done
depends=$(dpkg-deb -f "$main" Depends)
grep -q 'libc6' <<<"$depends" || bad "Depends names no C library: were the dependencies computed?"
grep -q 'libjsoncpp' <<<"$depends" || bad "Depends lacks jsoncpp"
for lib in libctlbus1 libveltosetup1 liblinkcfg1; do
  grep -q "$lib (= $version)" <<<"$depends" || bad "velto-wan does not depend on $lib of its own version"
done
stage_all=$stage
stage=$stage/all

for f in "${expected[@]}"; do
  [ -e "$stage/$f" ] || bad "missing $f"
done
for f in usr/sbin/velto_wmd usr/sbin/lanctl usr/sbin/sbctl usr/bin/ctlbus usr/bin/wanctl etc/init.d/velto_wmd \
  usr/lib/velto_wmd/velto_wmd-prepare \
  usr/share/doc/velto-wan/examples/failover-default-route usr/share/doc/velto-wan/examples/failover-wan-tables; do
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
    usr/lib/*-linux-gnu/pkgconfig/*.pc) ;;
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
  readelf -S "$f" | grep -Eq '\.(debug_info|symtab|comment)( |$)' && bad "$rel is not stripped"
done < <(find "$stage/usr" -type f)

grep -qx /etc/init.d/velto_wmd "$stage_all/velto-wan/DEBIAN/conffiles" 2>/dev/null ||
  bad "init script is not a conffile"
for s in postinst prerm postrm; do
  [ -x "$stage_all/velto-wan/DEBIAN/$s" ] || bad "velto-wan has no executable $s"
done
grep -q "liblinkcfg-ops1 (= $version)" <<<"$(dpkg-deb -f "$dir/liblinkcfg1_${version}_$arch.deb" Depends)" ||
  bad "liblinkcfg1 does not depend on the module of its operations"
for lib in libctlbus1 libveltosetup1 liblinkcfg1 liblinkcfg-ops1; do
  grep -qx 'activate-noawait ldconfig' "$stage_all/$lib/DEBIAN/triggers" 2>/dev/null ||
    bad "$lib has no ldconfig trigger for its library in /usr/lib"
  if grep -qs ldconfig "$stage_all/$lib/DEBIAN/postinst" "$stage_all/$lib/DEBIAN/postrm"; then
    bad "$lib runs ldconfig in a maintainer script beside its trigger"
  fi
done

[ $fail -eq 0 ] && echo "package ok: ${#expected[@]} expected files present in $stage"
exit $fail
