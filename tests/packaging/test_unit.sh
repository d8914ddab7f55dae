#!/usr/bin/env bash
# Verifies the systemd unit with systemd-analyze, on a copy whose ExecStart names a binary that is
# present, with our own man pages on MANPATH so that its Documentation= link is checked too.
# Usage: test_unit.sh UNIT MAN_BUILD_DIR DAEMON_BINARY
set -u
unit=$1
mandir=$2
daemon=$3
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail=0
bad() { echo "FAIL: $*"; fail=1; }

value() { sed -n "s/^$1=//p" "$unit"; }

# The unit runs the installed daemon in the foreground, as its main process, which tells when it
# is ready; the PID file is the daemon's own business.
[ "$(value ExecStart)" = "/usr/sbin/velto_wmd -f" ] || bad "ExecStart is not /usr/sbin/velto_wmd -f"
[ "$(value Type)" = notify ] || bad "Type is not notify: the daemon says when it serves"
[ -z "$(value PIDFile)" ] || bad "PIDFile set: systemd would remove the file of a live instance"
for s in 51 56 71 127; do
  grep -Eq "^RestartPreventExitStatus=(.* )?$s( |\$)" "$unit" || bad "RestartPreventExitStatus lacks $s"
done
# velto_wmd(8) says of each exit status whether the unit restarts it; the unit agrees.
man_exit=$(MANWIDTH=200 man -l "$mandir/velto_wmd.8.gz" 2>/dev/null | sed -n '/^EXIT STATUS$/,/^[A-Z]/p')
prevented=" $(value RestartPreventExitStatus) "
statuses=$(grep -Eo '^ {7}[0-9]+( |$)' <<<"$man_exit" | tr -d ' ')
[ -n "$statuses" ] || bad "velto_wmd.8 lists no exit status"
for s in $statuses; do
  [ "$s" = 0 ] && continue
  # The entry: from its number, indented by 7, to the next number (awk without interval braces).
  text=$(awk -v s="$s" '/^       [0-9]/ {on = ($1 == s); next} on' <<<"$man_exit" | tr '\n' ' ' | tr -s ' ')
  if grep -q "Not restarted by the unit" <<<"$text"; then
    [[ $prevented == *" $s "* ]] || bad "velto_wmd.8 says $s is not restarted; RestartPreventExitStatus lacks it"
  elif grep -q "restarted by the unit" <<<"$text"; then
    [[ $prevented != *" $s "* ]] || bad "velto_wmd.8 says $s is restarted; RestartPreventExitStatus holds it"
  else
    bad "velto_wmd.8 does not say whether the unit restarts $s"
  fi
done
for s in $prevented; do
  grep -qx "$s" <<<"$statuses" || bad "RestartPreventExitStatus holds $s, which velto_wmd.8 does not list"
done

# The daemon runs as its own user with exactly the rights it keeps. The shared folders stay
# root's: RuntimeDirectory= or LogsDirectory= would hand them, with other components' files, to
# the user; the start step run as root prepares them instead.
[ "$(value User)" = velto-wmd ] || bad "User is not velto-wmd"
[ "$(value AmbientCapabilities)" = "$(value CapabilityBoundingSet)" ] ||
  bad "AmbientCapabilities ($(value AmbientCapabilities)) differs from CapabilityBoundingSet"
[ -z "$(value RuntimeDirectory)$(value LogsDirectory)" ] ||
  bad "RuntimeDirectory or LogsDirectory set: the shared folders would become the daemon user's"
[ "$(value ExecStartPre)" = "+/usr/lib/velto_wmd/velto_wmd-prepare" ] || bad "no start step run as root"
[ -x "$(dirname "$unit")/velto_wmd-prepare" ] || bad "no executable velto_wmd-prepare beside the unit"
[ "$(value Restart)" = on-failure ] || bad "Restart is not on-failure"

mkdir -p "$tmp/man/man8"
ln -s "$mandir/velto_wmd.8.gz" "$tmp/man/man8/velto_wmd.8.gz"
sed -e "s|^ExecStart=/usr/sbin/velto_wmd|ExecStart=$daemon|" \
  -e "s|^ExecStartPre=+/usr/lib/velto_wmd/|ExecStartPre=+$(cd "$(dirname "$unit")" && pwd)/|" "$unit" >"$tmp/velto_wmd.service"
out=$(MANPATH=$tmp/man systemd-analyze verify "$tmp/velto_wmd.service" 2>&1)
rc=$?
echo "systemd-analyze verify: exit status $rc${out:+, output:}"
[ -n "$out" ] && echo "$out"
[ $rc -eq 0 ] || bad "systemd-analyze verify failed"
# verify reports some problems only as messages, with exit status 0.
[ -z "$out" ] || bad "systemd-analyze verify complained"

[ $fail -eq 0 ] && echo "unit ok"
exit $fail
