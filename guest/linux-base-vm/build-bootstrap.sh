#!/usr/bin/env bash
# Builds the bootstrap initramfs of the Linux base build: the statically linked busybox and the
# bootstrap init program, as a gzip-compressed newc cpio archive written to $OUT. The host
# appends the kernel's disk and file-system modules to it for each boot; this archive depends
# on the init program alone, and the caller caches it by that program's hash.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
: "${OUT:?OUT names the archive to write}"
busybox="${BUSYBOX:-/bin/busybox}"
if ! { ldd "$busybox" 2>&1 || true; } | grep -q "not a dynamic executable"; then
  echo "build-bootstrap.sh: $busybox is not a static busybox (install busybox-static)" >&2
  exit 1
fi
command -v cpio >/dev/null || { echo "build-bootstrap.sh: cpio is missing" >&2; exit 1; }

work="$(mktemp -d "${TMPDIR:-/tmp}/morvane-bootstrap.XXXXXX")"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/tree/bin" "$work/tree/dev" "$work/tree/proc" "$work/tree/sys" "$work/tree/mnt" \
  "$work/tree/payload" "$work/tree/tmp" "$work/tree/lib/modules"
install -m 0755 "$busybox" "$work/tree/bin/busybox"
install -m 0755 "$here/bootstrap/init" "$work/tree/init"
(cd "$work/tree" && find . -mindepth 1 | LC_ALL=C sort | cpio --quiet -o -H newc -R 0:0) | gzip -9 -n >"$work/out"
mv "$work/out" "$OUT"
