#!/usr/bin/env bash
# The install layout under a staging root: programs, libraries with their links, public headers, and
# no test double anywhere.
set -u
root=$1
fail=0
want() { [ -e "$root/$1" ] || { echo "missing: $1"; fail=1; }; }
for f in usr/bin/ctlbus usr/bin/wanctl usr/sbin/velto_wmd usr/sbin/lanctl usr/sbin/sbctl \
         usr/include/ctlbus.h usr/include/veltosetup.h usr/include/linkcfg.h; do
  want "$f"
done
for lib in ctlbus veltosetup linkcfg; do
  want "usr/lib/lib$lib.so.1"
  want "usr/lib/lib$lib.so"
done
if find "$root/usr" -iname '*double*' | grep -q .; then
  echo "test double installed:"; find "$root/usr" -iname '*double*'; fail=1
fi
# The libraries stay in /usr/lib; only the pkg-config files go to the architecture's folder.
if [ -d "$root/usr/lib/x86_64-linux-gnu" ] &&
  find "$root/usr/lib/x86_64-linux-gnu" ! -type d ! -path '*/pkgconfig/*.pc' | grep -q .; then
  echo "multiarch library folder used:"; find "$root/usr/lib/x86_64-linux-gnu" ! -type d; fail=1
fi
[ $fail -eq 0 ] && echo "layout ok"
exit $fail
