#!/usr/bin/env bash
# Renders every man page the build made, as man(1) would show it, and fails on any groff warning, a
# missing standard section, or a reference to a page that is neither ours nor a system page.
# Usage: check_man.sh MAN_BUILD_DIR PAGE...
set -u
dir=$1
shift
ours=" $* "
# System pages our pages may refer to.
system_pages=" atoi.3 errno.3 fork.2 resolv.conf.5 systemd.1 systemctl.1 bash.1 "
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail=0
bad() { echo "$page: $*"; fail=1; }

for page in "$@"; do
  f=$dir/$page.gz
  [ -s "$f" ] || { bad "not built ($f)"; continue; }
  # groff with every warning enabled; tbl for scdoc's tables.
  warn=$(zcat "$f" | groff -t -man -Tutf8 -ww -z 2>&1)
  [ -z "$warn" ] || bad "groff warnings: $warn"
  text=$(MANWIDTH=80 man --warnings=w -l "$f" 2>"$tmp/err")
  rc=$?
  [ $rc -eq 0 ] || bad "man -l exit status $rc"
  [ -s "$tmp/err" ] && bad "man -l warnings: $(cat "$tmp/err")"
  name=${page%.*}
  for section in NAME SYNOPSIS DESCRIPTION "SEE ALSO"; do
    grep -qx "$section" <<<"$text" || bad "no $section section"
  done
  grep -Eq "^ +$name - " <<<"$text" || bad "NAME line is not \"$name - ...\""
  # Header and footer carry the page's own name and section.
  sec=${page##*.}
  grep -q "^$name($sec) " <<<"$text" || bad "header is not $name($sec)"
  # References as written in the troff source (the rendered text may hyphenate them).
  for ref in $(zcat "$f" | sed 's/\\\&//g' | grep -Eo '\\fB[a-z_.]+\\fR\([0-9]\)' | sed 's/\\f[BR]//g' | sort -u); do
    r=${ref%(*}.${ref#*(}
    r=${r%)}
    case "$ours$system_pages" in *" $r "*) ;; *) bad "refers to unknown page $ref" ;; esac
  done
done
[ $fail -eq 0 ] && echo "man pages ok: $*"
exit $fail
