#!/usr/bin/env bash
# Holds the programs' and the libraries' dynamic symbols against the contract list.
#
#   check_imports.sh LIST imports PROGRAM... -- LIBRARY...
#     Every dynamic symbol of each program (imported, or copied into it by a copy relocation) that
#     one of the libraries defines must be in that library's contract. Names a library only defines
#     weakly (inline and template code that every user carries itself) belong to none.
#   check_imports.sh LIST exports LIBRARY...
#     Each library defines every plain name of its contract and nothing else.
#
# A library's contract is the lines of LIST that name its soname.
set -u
list=$1
mode=$2
shift 2
fail=0
bad() {
  echo "FAIL: $*"
  fail=1
}

soname_of() {
  readelf -d "$1" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p'
}
# The contract's names of one soname, one a line.
contract_of() {
  awk -v lib="$1" '$1 == lib { print $2 }' "$list"
}
in_contract() { # in_contract SONAME SYMBOL
  local entry
  while read -r entry; do
    case $entry in
      *\*) [[ $2 == "${entry%\*}"* ]] && return 0 ;;
      *) [[ $2 == "$entry" ]] && return 0 ;;
    esac
  done < <(contract_of "$1")
  return 1
}
# Strong definitions of a library, one a line; a sanitizer's own (a build under it adds them to
# every library) are no part of any interface.
strong_defs() {
  nm -D --defined-only --format=posix "$1" |
    awk '$2 ~ /^[TDBRG]$/ && $1 !~ /^__(odr_asan|asan|ubsan|tsan|lsan|sanitizer)/ {
           sub(/@.*/, "", $1); print $1 }' | sort -u
}
readable() { c++filt "$1"; }

case $mode in
  imports)
    programs=()
    while [ $# -gt 0 ] && [ "$1" != "--" ]; do
      programs+=("$1")
      shift
    done
    shift
    [ $# -gt 0 ] || { echo "no libraries given"; exit 2; }
    declare -A owner
    for lib in "$@"; do
      so=$(soname_of "$lib")
      [ -n "$so" ] || { bad "$lib: no soname"; continue; }
      [ -n "$(contract_of "$so")" ] || bad "$so: no contract in $list"
      while read -r sym; do owner[$sym]=$so; done < <(strong_defs "$lib")
    done
    for prog in "${programs[@]}"; do
      syms=$(nm -D --format=posix "$prog" | awk '{ sub(/@.*/, "", $1); print $1 }' | sort -u)
      [ -n "$syms" ] || { bad "$prog: no dynamic symbols read"; continue; }
      bound=0
      outside=0
      while read -r sym; do
        so=${owner[$sym]-}
        [ -n "$so" ] || continue
        bound=$((bound + 1))
        in_contract "$so" "$sym" && continue
        outside=$((outside + 1))
        bad "$(basename "$prog") links $sym ($(readable "$sym")) of $so, which is not in its contract"
      done <<<"$syms"
      # A program that links none of the libraries was not read as this check expects.
      [ "$bound" -gt 0 ] || bad "$prog: links no symbol of the libraries given"
      echo "$(basename "$prog"): $bound symbols of the libraries, $outside of them outside the contracts"
    done
    ;;
  exports)
    for lib in "$@"; do
      so=$(soname_of "$lib")
      [ -n "$so" ] || { bad "$lib: no soname"; continue; }
      defs=$(strong_defs "$lib")
      while read -r sym; do
        in_contract "$so" "$sym" || bad "$so defines $sym ($(readable "$sym")), which is not in its contract"
      done <<<"$defs"
      while read -r entry; do
        case $entry in *\*) continue ;; esac
        grep -qxF -- "$entry" <<<"$defs" || bad "$so lacks $entry ($(readable "$entry")) of its contract"
      done < <(contract_of "$so")
      echo "$so: $(wc -l <<<"$defs") strong definitions checked"
    done
    ;;
  *)
    echo "usage: $0 LIST imports PROGRAM... -- LIBRARY... | $0 LIST exports LIBRARY..."
    exit 2
    ;;
esac
exit $fail
