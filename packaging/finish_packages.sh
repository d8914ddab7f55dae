#!/usr/bin/env bash
# Finishes the packages CPack made in a folder: CPack gives every package with a library in
# /usr/lib maintainer scripts that only run ldconfig, which the packages' ldconfig trigger does
# already (and Debian asks for the trigger alone). Those scripts are taken out. And CPack's
# Installed-Size counts disk blocks; it is set to what dpkg counts: KiB per file, rounded up, and
# one per link or folder. The .comment section (compiler versions, from the C runtime's start
# files too) goes from every binary, as Debian's strip does; md5sums follow the changed files.
# Then the debug symbol packages are made as Debian makes them (below).
# Usage: finish_packages.sh PACKAGE_DIR   (OBJCOPY: the target's objcopy, default objcopy)
set -u
dir=$1

# What dpkg counts for a package tree: KiB per file, rounded up, and one per link or folder.
installed_size() {
  (cd "$1" && find . -path ./DEBIAN -prune -o ! -path . -printf '%y %s\n' |
    awk '$1 == "f" { n += int(($2 + 1023) / 1024) } $1 != "f" { n += 1 } END { print n }')
}

# md5sums of a package tree's files, by their paths in the package.
write_md5sums() {
  (cd "$1" && find . -path ./DEBIAN -prune -o -type f -printf '%P\n' | LC_ALL=C sort |
    xargs -r -d '\n' md5sum) >"$1/DEBIAN/md5sums"
}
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
  size=$(installed_size "$tmp/pkg")
  if ! grep -qx "Installed-Size: $size" "$tmp/pkg/DEBIAN/control"; then
    sed -i "s/^Installed-Size: .*/Installed-Size: $size/" "$tmp/pkg/DEBIAN/control"
    changed=1
  fi
  if [ $changed -eq 1 ]; then
    write_md5sums "$tmp/pkg"
    dpkg-deb --root-owner-group -b "$tmp/pkg" "$deb" >/dev/null || { rm -rf "${tmp:?}"; exit 1; }
  fi
  rm -rf "${tmp:?}"
done

# CPack's debug symbol packages (.ddeb) are made again as Debian makes them: a PKG-dbgsym .deb
# whose md5sums name the files by their paths in the package (CPack's name build-tree paths),
# with the .debug files not executable, and its doc folder a link to that of PKG, which it
# depends on at the same version, as the place of copyright and changelog.
for ddeb in "$dir"/*.ddeb; do
  [ -e "$ddeb" ] || continue
  tmp=$(mktemp -d)
  dpkg-deb -R "$ddeb" "$tmp/pkg" || { rm -rf "${tmp:?}"; exit 1; }
  control=$tmp/pkg/DEBIAN/control
  pkg=$(sed -n 's/^Package: //p' "$control")
  base=${pkg%-dbgsym}
  grep -qx "Depends: $base (= $(sed -n 's/^Version: //p' "$control"))" "$control" ||
    { echo "$ddeb: $pkg does not depend on $base of its version" >&2; rm -rf "${tmp:?}"; exit 1; }
  sed -i '/^Package-Type: /d' "$control"
  find "$tmp/pkg/usr/lib/debug" -type f -exec chmod 0644 {} +
  mkdir -p "$tmp/pkg/usr/share/doc"
  ln -sfn "$base" "$tmp/pkg/usr/share/doc/$pkg"
  size=$(installed_size "$tmp/pkg")
  sed -i "s/^Installed-Size: .*/Installed-Size: $size/" "$control"
  write_md5sums "$tmp/pkg"
  dpkg-deb --root-owner-group -b "$tmp/pkg" "${ddeb%.ddeb}.deb" >/dev/null || { rm -rf "${tmp:?}"; exit 1; }
  rm -f "$ddeb"
  rm -rf "${tmp:?}"
done
