#!/usr/bin/env bash
# The man pages and the completion against what the installed programs print: every command word
# of lanctl's listing and sbctl's usage, every verb, option and exit status of ctlbus --help has its
# entry in the page, the page shows the listings line for line, and the completion offers exactly
# the programs' command words.
# Usage: test_docs_match.sh STAGING_ROOT MAN_BUILD_DIR COMPLETION_FILE
set -u
root=$1
man_dir=$2
comp=$3
export LD_LIBRARY_PATH=$root/usr/lib
fail=0
bad() { echo "FAIL: $*"; fail=1; }

page() { MANWIDTH=200 man -l "$man_dir/$1.gz" 2>/dev/null; }
# An entry of a definition list: the word at the start of an indented line of its own section.
has_entry() { grep -Eq "^ {7}$2( |,|$)" <<<"$1"; }
trim() { sed 's/^[[:space:]]*//; s/[[:space:]]*$//'; }

source "$comp"
completes() { # completes FUNCTION: the words offered for the first argument, sorted
  COMP_WORDS=(x "")
  COMP_CWORD=1
  COMPREPLY=()
  "$1" x "" x
  printf '%s\n' "${COMPREPLY[@]}" | sort -u
}

# lanctl: the listing printed without a command.
listing=$("$root/usr/sbin/lanctl" 2>/dev/null)
[ -n "$listing" ] || bad "lanctl printed no listing"
man_lanctl=$(page lanctl.8)
words=$(sed -n '/^command:$/,$p' <<<"$listing" | sed 1d | awk '{print $2}' | sort -u)
[ "$(wc -l <<<"$words")" -eq 9 ] || bad "lanctl listing has not nine commands: $words"
for w in $words; do has_entry "$man_lanctl" "$w" || bad "lanctl.8 has no entry for $w"; done
while IFS= read -r line; do
  line=$(trim <<<"$line")
  grep -qxF "$line" < <(trim <<<"$man_lanctl") || bad "lanctl.8 does not show the listing line '$line'"
done < <(sed "s|^$root/usr/sbin/lanctl |lanctl |" <<<"$listing")
[ "$(completes _lanctl)" = "$words" ] || bad "lanctl completion offers [$(completes _lanctl | xargs)], lanctl has [$(xargs <<<"$words")]"

# sbctl: the usage listing.
usage=$("$root/usr/sbin/sbctl" 2>/dev/null)
man_sbctl=$(page sbctl.8)
words=$(sed -n '/^command:$/,$p' <<<"$usage" | sed 1d | awk '{print $1}' | sort -u)
[ "$(wc -l <<<"$words")" -eq 5 ] || bad "sbctl usage has not five commands: $words"
for w in $words; do has_entry "$man_sbctl" "$w" || bad "sbctl.8 has no entry for $w"; done
while IFS= read -r line; do
  grep -qxF "$(trim <<<"$line")" < <(trim <<<"$man_sbctl") || bad "sbctl.8 does not show the usage line '$line'"
done <<<"$usage"
[ "$(completes _sbctl)" = "$words" ] || bad "sbctl completion offers [$(completes _sbctl | xargs)], sbctl has [$(xargs <<<"$words")]"

# ctlbus: verbs, options and exit statuses of --help.
help=$("$root/usr/bin/ctlbus" --help)
man_ctlbus=$(page ctlbus.1)
verbs=$(grep -Eo '^(Usage:)? *ctlbus (\[[^]]*\] )?[a-z]+' <<<"$help" | awk '{print $NF}' | sort -u)
[ "$(xargs <<<"$verbs")" = "call help list" ] || bad "ctlbus --help verbs: [$(xargs <<<"$verbs")]"
for v in $verbs; do has_entry "$man_ctlbus" "$v" || bad "ctlbus.1 has no entry for $v"; done
options=$(grep -Eo '^ +(-[a-z], )?--[a-z]+' <<<"$help" | grep -Eo -- '--?[a-z]+' | sort -u)
man_options=$(sed -n '/^OPTIONS$/,/^[A-Z]/p' <<<"$man_ctlbus")
for o in $options; do grep -q -- "$o" <<<"$man_options" || bad "ctlbus.1 OPTIONS lacks $o"; done
COMP_WORDS=(ctlbus -)
COMP_CWORD=1
_ctlbus ctlbus - ctlbus
[ "$(printf '%s\n' "${COMPREPLY[@]}" | sort -u)" = "$options" ] ||
  bad "ctlbus completion offers options [${COMPREPLY[*]}], --help has [$(xargs <<<"$options")]"
statuses=$(sed -n '/^Exit status:/,$p' <<<"$help" | grep -Eo '(^|, |: )[0-9]+ ' | grep -Eo '[0-9]+' | sort -u)
[ "$(wc -l <<<"$statuses")" -ge 6 ] || bad "ctlbus --help lists too few exit statuses: $statuses"
man_exit=$(sed -n '/^EXIT STATUS$/,/^[A-Z]/p' <<<"$man_ctlbus")
for n in $statuses; do has_entry "$man_exit" "$n" || bad "ctlbus.1 EXIT STATUS lacks $n"; done

[ $fail -eq 0 ] && echo "man pages and completion match the programs"
exit $fail
