#!/usr/bin/env bash
# Builds a program against each header of velto-wan-dev from the packages alone: the packages of
# a folder are extracted into a root of their own, together with the files of the host's packages
# that velto-wan-dev depends on from outside this build (and theirs), and each program takes its
# compiler and linker flags from pkg-config in that root.
# Usage: test_dev_package.sh PACKAGE_DIR WORK_DIR C_COMPILER CXX_COMPILER   (CFLAGS: added to
# every compile, such as a sanitizer the packed libraries need)
set -u
dir=$1
work=$2
cc=$3
cxx=$4
fail=0
bad() { echo "FAIL: $*"; fail=1; }

dev=$(ls "$dir"/velto-wan-dev_*.deb 2>/dev/null | head -n 1)
[ -n "$dev" ] || { echo "no velto-wan-dev package in $dir"; exit 1; }
arch=$(dpkg-deb -f "$dev" Architecture)
triplet=$(dpkg-architecture -a "$arch" -qDEB_HOST_MULTIARCH 2>/dev/null)
root=$work/root
rm -rf "${work:?}/root" "${work:?}/src"
mkdir -p "$root" "$work/src"
for deb in "$dir"/*.deb; do
  dpkg-deb -x "$deb" "$root" || bad "cannot extract $deb"
done

# The dependencies of velto-wan-dev that this build does not make come from the host, with their
# own dependencies; the compiler's runtime is the toolchain's.
built=$(for deb in "$dir"/*.deb; do dpkg-deb -f "$deb" Package; done)
names() { sed 's/([^)]*)//g; s/|[^,]*//g; s/,/\n/g' | tr -d ' ' | sed 's/:.*//' | grep .; }
queue=$(dpkg-deb -f "$dev" Depends | names)
seen=" "
while [ -n "$queue" ]; do
  set -- $queue
  pkg=$1
  shift
  queue=$*
  case $seen in *" $pkg "*) continue ;; esac
  seen="$seen$pkg "
  grep -qx "$pkg" <<<"$built" && continue
  case $pkg in libc6 | libgcc-s1 | libstdc++6 | gcc-*-base) continue ;; esac
  files=$(dpkg-query -L "$pkg:$arch" 2>/dev/null || dpkg-query -L "$pkg" 2>/dev/null) ||
    { bad "velto-wan-dev depends on $pkg, which is not installed here"; continue; }
  while IFS= read -r f; do
    [ -f "$f" ] || [ -L "$f" ] || continue
    mkdir -p "$root$(dirname "$f")" && cp -P "$f" "$root$f"
  done <<<"$files"
  more=$(dpkg-query -W -f='${Depends}' "$pkg:$arch" 2>/dev/null | names)
  queue="$queue $more"
done

cat >"$work/src/ctlbus.c" <<'C'
#include <ctlbus.h>
int main(void) {
  cbus_service *svc = cbus_create("DevPackageTest", 1, 0, 0);
  if (svc) cbus_free(svc);
  return 0;
}
C
cat >"$work/src/veltosetup.cpp" <<'C'
#include <veltosetup.h>
int main() {
  Json::Value v(1);
  reopen_setup_logger("/dev/null");
  return v.asInt() - 1;
}
C
cat >"$work/src/linkcfg.cpp" <<'C'
#include <linkcfg.h>
int main() { return SEPARATE_LINE.empty() && del_vlanif("") == 0; }
C

export PKG_CONFIG_SYSROOT_DIR=$root
export PKG_CONFIG_LIBDIR=$root/usr/lib/pkgconfig:$root/usr/lib/$triplet/pkgconfig:$root/usr/share/pkgconfig
unset PKG_CONFIG_PATH
for src in ctlbus.c veltosetup.cpp linkcfg.cpp; do
  lib=${src%.*}
  compiler=$cxx
  [ "${src##*.}" = c ] && compiler=$cc
  if ! flags=$(pkg-config --cflags --libs "$lib" 2>&1); then
    bad "pkg-config $lib: $flags"
    continue
  fi
  # The libraries' own dependencies are looked for in the root first.
  # shellcheck disable=SC2086
  if out=$("$compiler" ${CFLAGS:-} -o "$work/src/$lib" "$work/src/$src" $flags -Wl,-rpath-link,"$root/usr/lib" 2>&1); then
    echo "built against $lib.h: $flags"
  else
    bad "cannot build a program against $lib.h with $flags:"
    echo "$out"
  fi
done
[ $fail -eq 0 ] && echo "dev package ok: a program builds against each header"
exit $fail
