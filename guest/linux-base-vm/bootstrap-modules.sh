#!/usr/bin/env bash
# Copies the modules the bootstrap boot needs for its disks and file system (virtio PCI and
# block, ext4 and what they depend on) out of a root tree, in load order:
#   bootstrap-modules.sh TREE RELEASE OUT
# leaves OUT/lib/modules/<name>.ko and OUT/lib/modules/modules.load (one file name a line).
# A module the kernel has built in is not listed.
set -euo pipefail
tree="$1" release="$2" out="$3"
modules="$tree/usr/lib/modules/$release"
[ -d "$modules" ] || modules="$tree/lib/modules/$release"
mkdir -p "$out/lib/modules"
: >"$out/lib/modules/modules.load"
# modules.dep lists each module's dependencies with the one to load last first.
awk -v wanted="virtio_pci virtio_blk crc32c_generic ext4" '
  function base(path) { sub(/.*\//, "", path); sub(/\.ko(\.[a-z]+)?$/, "", path); gsub(/-/, "_", path); return path }
  {
    name = $1; sub(/:$/, "", name)
    key = base(name); file[key] = name; deps[key] = ""
    for (i = NF; i >= 2; i--) deps[key] = deps[key] " " $i
  }
  function emit(key,   n, parts, i) {
    if (key in done || !(key in file)) return
    n = split(deps[key], parts, " ")
    for (i = 1; i <= n; i++) emit(base(parts[i]))
    done[key] = 1
    print file[key]
  }
  END { n = split(wanted, list, " "); for (i = 1; i <= n; i++) emit(list[i]) }
' "$modules/modules.dep" | while read -r module; do
  name="$(basename "$module")"
  case "$name" in
    *.ko.xz) xz -dc "$modules/$module" >"$out/lib/modules/${name%.xz}"; name="${name%.xz}" ;;
    *.ko.zst) zstd -qdc "$modules/$module" >"$out/lib/modules/${name%.zst}"; name="${name%.zst}" ;;
    *) cp "$modules/$module" "$out/lib/modules/$name" ;;
  esac
  echo "$name" >>"$out/lib/modules/modules.load"
done
