#!/usr/bin/env bash
# Runs velto-wan's postinst and postrm in a mount namespace of their own, with empty /run and
# /var/log and stand-ins for the init system's tools that record how they were called: a first
# install starts the daemon, a reinstall or upgrade restarts it (under systemd and without), and a
# purge removes the programs' files and the folders they leave empty, the bus's socket folder too,
# but no folder that still holds another component's file.
# Usage: test_maintainer_scripts.sh DEBIAN_DIR   (exit 77 when no mount namespace can be made)
set -u
if [ "${1:-}" != --inside ]; then
  unshare --mount --propagation private true 2>/dev/null || { echo "no mount namespace: skipped"; exit 77; }
  exec unshare --mount --propagation private bash "$0" --inside "$@"
fi
debian=$2
tmp=$(mktemp -d)
mount -t tmpfs velto-test /run && mount -t tmpfs velto-test /var/log || exit 1
fail=0
check() {
  local what=$1
  shift
  "$@" || { echo "FAIL: $what"; fail=1; }
}
calls=$tmp/calls
mkdir -p "$tmp/bin"
for tool in invoke-rc.d update-rc.d deb-systemd-helper deb-systemd-invoke systemctl; do
  printf '#!/bin/sh\necho "%s $*" >>"%s"\n' "$tool" "$calls" >"$tmp/bin/$tool"
  chmod +x "$tmp/bin/$tool"
done
# The system user and its group are files of the test's own ($tmp/passwd, $tmp/group): this
# machine's own are never touched.
printf '#!/bin/sh\n[ "$2" = velto-wmd ] && [ -e "%s/$1" ] && exit 0\nexit 2\n' "$tmp" >"$tmp/bin/getent"
printf '#!/bin/sh\necho "adduser $*" >>"%s"\n: >"%s/passwd"; : >"%s/group"\n' "$calls" "$tmp" "$tmp" >"$tmp/bin/adduser"
printf '#!/bin/sh\necho "deluser $*" >>"%s"\nrm -f "%s/passwd"\n' "$calls" "$tmp" >"$tmp/bin/deluser"
printf '#!/bin/sh\necho "delgroup $*" >>"%s"\nrm -f "%s/group"\n' "$calls" "$tmp" >"$tmp/bin/delgroup"
chmod +x "$tmp/bin/getent" "$tmp/bin/adduser" "$tmp/bin/deluser" "$tmp/bin/delgroup"
export PATH=$tmp/bin:$PATH
called() { grep -qx "$1" "$calls" 2>/dev/null; }
run() { : >"$calls"; sh "$debian/$1" "${@:2}"; }

for init in sysvinit systemd; do
  [ $init = systemd ] && mkdir -p /run/systemd/system
  if [ $init = systemd ]; then start="deb-systemd-invoke start velto_wmd.service"; else start="invoke-rc.d velto_wmd start"; fi
  restart=${start/start/restart}
  rm -f "$tmp/passwd" "$tmp/group"
  check "$init: postinst of a first install succeeds" run postinst configure
  check "$init: a first install starts the daemon" called "$start"
  check "$init: a first install makes the system user" called "adduser --system --group --quiet --no-create-home --home /nonexistent velto-wmd"
  check "$init: postinst of a reinstall succeeds" run postinst configure 1.0.0
  check "$init: a reinstall or upgrade restarts the daemon" called "$restart"
  check "$init: ... and starts nothing else" test "$(grep -cwE "start|restart" "$calls")" -eq 1
  check "$init: a reinstall keeps the system user" test "$(grep -c '^adduser' "$calls")" -eq 0
done
rm -rf /run/systemd

mkdir -p /run/ctlbus /run/network /var/log/network
printf 1 >/run/network/velto_wmd.pid
: >/var/log/network/velto_wmd.log
: >/run/network/nexthop_test.json
check "postrm purge succeeds" run postrm purge
check "purge removes the system user" called "deluser --system --quiet velto-wmd"
check "... and its group" called "delgroup --system --quiet velto-wmd"
for d in /run/ctlbus /run/network /var/log/network; do
  check "purge removes the emptied $d" test ! -e "$d"
done
mkdir -p /run/ctlbus /var/log/network
: >/run/ctlbus/Other.sock
: >/var/log/network/other.log
check "postrm purge beside other components succeeds" run postrm purge
check "purge keeps the bus folder with another service's socket" test -e /run/ctlbus/Other.sock
check "purge keeps another component's log" test -e /var/log/network/other.log

rm -rf "${tmp:?}"
[ $fail -eq 0 ] && echo "maintainer scripts ok"
exit $fail
