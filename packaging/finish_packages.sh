#!/usr/bin/env bash
# Finishes the packages CPack made in a folder: CPack gives every package with a library in
# /usr/lib maintainer scripts that only run ldconfig, which the packages' ldconfig trigger does
# already (and Debian asks for the trigger alone). Those scripts are taken out. And CPack's
# Installed-Size counts disk blocks; it is set to what dpkg counts: KiB per file, rounded up, and
# one per link or folder. The .comment section (compiler versions, from the C runtime's start
# files too) goes from every binary, as Debian's strip does; md5sums follow the changed files.
# Usage: finish_packages.sh PACKAGE_DIR   (OBJCOPY: the target's objcopy, default objcopy)
set -u
dir=$1
for deb in "$dir"/*.deb; do
  [ -e "$deb" ] || continue
  tmp=$(mktemp -d)
  dpkg-deb -R "$deb" "$tmp/pkg" || { rm -rf "${tmp:?}"; exit 1; }
  changed=0
  for s in postinst postrm; do
    f=$tmp/pkg/DEBIAN/$s
    [ -f "$f" ] || continue
    # Nothing but the shell's frame and ldconfig.
    if ! grep -Ev '^[[:space:]]*(#.*|set -e|if \[.*\]; then|fi|ldconfig|exit 0)?[[:space:]]*$' "$f" | grep -q .; then
      rm -f "$f"
      changed=1
    fi
  done
  while IFS= read -r f; do
    head -c 4 "$f" | grep -q ELF || continue
    readelf -S "$f" 2>/dev/null | grep -q ' \.comment ' || continue
    "${OBJCOPY:-objcopy}" --remove-section=.comment "$f" || { rm -rf "${tmp:?}"; exit 1; }
    changed=1
  done < <(find "$tmp/pkg" -path "$tmp/pkg/DEBIAN" -prune -o -type f -print)
  size=$(cd "$tmp/pkg" && find . -path ./DEBIAN -prune -o ! -path . -printf '%y %s\n' |
    awk '$1 == "f" { n += int(($2 + 1023) / 1024) } $1 != "f" { n += 1 } END { print n }')
  if ! grep -qx "Installed-Size: $size" "$tmp/pkg/DEBIAN/control"; then
    sed -i "s/^Installed-Size: .*/Installed-Size: $size/" "$tmp/pkg/DEBIAN/control"
    changed=1
  fi
  if [ $changed -eq 1 ]; then
    (cd "$tmp/pkg" && find . -path ./DEBIAN -prune -o -type f -printf '%P\n' | LC_ALL=C sort |
      xargs -r -d '\n' md5sum) >"$tmp/pkg/DEBIAN/md5sums"
    dpkg-deb --root-owner-group -b "$tmp/pkg" "$deb" >/dev/null || { rm -rf "${tmp:?}"; exit 1; }
  fi
  rm -rf "${tmp:?}"
done
