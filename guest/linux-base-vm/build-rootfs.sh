#!/usr/bin/env bash
# Builds the root file system of the Linux base: a Debian bookworm tree from the signed archive
# (mmdebstrap checks every package against the archive's keys) with the kernel, the display
# server, the accessibility bus, a browser, curl and our guest agent and start-up scripts
# (guest/linux-vm). Nothing in the guest needs the network afterwards.
#
# Built once per recipe, cached under ${XDG_CACHE_HOME:-$HOME/.cache}/morvane/linux-base-vm/
# rootfs-<hash>/ with
#   rootfs.tar.gz             the tree, owners numeric
#   vmlinux                   the kernel of the tree (an x86_64 bzImage)
#   initrd.img                its initial RAM disk, which finds the root disk
#   kernel-release            the kernel's release
#   bootstrap-modules.cpio.gz the modules the bootstrap needs for its disks (newc cpio:
#                             lib/modules/<file>.ko and lib/modules/modules.load in load order)
#   complete                  written last: a folder without it is never used
# where the hash covers this script, guest/linux-vm's files, the package list and the agent.
#
#   build-rootfs.sh AGENT           build when missing, then print the folder
#   build-rootfs.sh --path AGENT    print where the folder is (or will be), build nothing
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
scripts="$(cd "$here/../linux-vm" && pwd)"

path_only=0
if [ "${1:-}" = "--path" ]; then
  path_only=1
  shift
fi
if [ $# -ne 1 ] || [ ! -x "$1" ]; then
  echo "usage: $0 [--path] <MorvaneVMAgent binary>" >&2
  exit 2
fi
agent="$(mktemp "${TMPDIR:-/tmp}/morvane-base-agent.XXXXXX")"
trap 'rm -f "$agent"' EXIT
# The copy drops the line tables and the build id: they name the folder the tree was built in, and
# the image's hash must not change from one clone of the same tree to another.
objcopy --strip-debug --remove-section=.note.gnu.build-id "$1" "$agent"
chmod 0755 "$agent"

base_packages=(
  linux-image-amd64 initramfs-tools kmod iproute2 tini procps
  udev xserver-xorg-core xserver-xorg-input-libinput xserver-xorg-legacy
  at-spi2-core dbus-daemon dbus-bin fontconfig
  python3-gi gir1.2-gtk-3.0 gir1.2-atspi-2.0 fonts-dejavu-core
  firefox-esr sudo bindfs curl
)

agent_packages() {
  local library owner
  ldd "$agent" | awk '/=> \// { print $3 }' | while read -r library; do
    owner="$(dpkg -S "$library" 2>/dev/null || dpkg -S "$(realpath "$library")" 2>/dev/null ||
      dpkg -S "/usr$library" 2>/dev/null || dpkg -S "${library#/usr}" 2>/dev/null || true)"
    if [ -z "$owner" ]; then
      echo "build-rootfs.sh: $library (needed by the agent) belongs to no Debian package" >&2
      exit 1
    fi
    echo "${owner%%:*}"
  done | sed 's/, .*//' | LC_ALL=C sort -u
}

extra="$(agent_packages)"
packages="$(printf '%s\n' "${base_packages[@]}" $extra | LC_ALL=C sort -u | paste -sd, -)"

recipe_hash() {
  {
    cat "$here/build-rootfs.sh" "$here/bootstrap-modules.sh" | sha256sum
    (cd "$scripts" && find . -type f -print0 | LC_ALL=C sort -z | xargs -0 sha256sum)
    echo "$packages"
    sha256sum <"$agent"
  } | sha256sum | cut -c1-16
}

cache="${XDG_CACHE_HOME:-$HOME/.cache}/morvane/linux-base-vm/rootfs-$(recipe_hash)"
if [ "$path_only" = 1 ]; then
  echo "$cache"
  exit 0
fi
if [ -f "$cache/complete" ]; then
  echo "$cache"
  exit 0
fi

mkdir -p "$cache"
exec 9>"$cache/lock"
flock 9
if [ -f "$cache/complete" ]; then
  echo "$cache"
  exit 0
fi

work="$(mktemp -d "$cache/build.XXXXXX")"
trap 'rm -rf --one-file-system "$work" "$agent"' EXIT
rm -f "$cache/rootfs.tar.gz" "$cache/vmlinux" "$cache/initrd.img" "$cache/kernel-release" \
  "$cache/bootstrap-modules.cpio.gz"
started=$SECONDS
echo "building the Linux base root file system into $cache" >&2

initrd_hook='mkdir -p "$1/etc/initramfs-tools/conf.d" "$1/usr/share/initramfs-tools/modules.d"
printf "MODULES=list\nCOMPRESS=gzip\n" >"$1/etc/initramfs-tools/conf.d/morvane"
printf "virtio_pci\nvirtio_blk\next4\nvirtio_net\nvmw_vsock_virtio_transport\n" \
  >"$1/usr/share/initramfs-tools/modules.d/morvane"'

# The guest user, the start-up scripts and the agent; then the kernel, its initrd, the
# bootstrap's modules and the tree leave the namespace, where the tree's files belong to root as
# they will in the guest.
image_hook='set -e
echo "morvane:x:1000:1000:Morvane:/home/morvane:/bin/bash" >>"$1/etc/passwd"
echo "morvane:x:1000:" >>"$1/etc/group"
echo "morvane:!:19000:0:99999:7:::" >>"$1/etc/shadow"
mkdir -p "$1/home/morvane" "$1/opt/morvane/bin"
chown 1000:1000 "$1/home/morvane"
chmod 0700 "$1/home/morvane"
for script in guest-init guest-run guest-session guest-agent bind-share refuse-setid; do
  install -m 0755 "$SCRIPTS/$script" "$1/opt/morvane/$script"
done
install -m 0755 -s "$AGENT" "$1/opt/morvane/bin/MorvaneVMAgent"
install -m 0440 "$SCRIPTS/sudoers" "$1/etc/sudoers.d/morvane"
install -m 0644 "$SCRIPTS/xorg.conf" "$1/etc/X11/xorg.conf"
install -m 0644 "$SCRIPTS/Xwrapper.config" "$1/etc/X11/Xwrapper.config"
echo morvane-guest >"$1/etc/hostname"
printf "127.0.0.1 localhost\n10.0.2.15 morvane-guest\n" >"$1/etc/hosts"
: >"$1/etc/machine-id"
release="$(ls "$1/lib/modules" | head -n 1)"
echo "$release" >"$WORK/kernel-release"
cp "$1/boot/vmlinuz-$release" "$WORK/vmlinux"
cp "$1/boot/initrd.img-$release" "$WORK/initrd.img"
rm -f "$1"/boot/initrd.img-*
"$HERE/bootstrap-modules.sh" "$1" "$release" "$WORK/modules"
(cd "$WORK/modules" && find . -mindepth 1 | LC_ALL=C sort | cpio --quiet -o -H newc -R 0:0) | gzip -9 -n \
  >"$WORK/bootstrap-modules.cpio.gz"
rm -rf "$1/var/cache/apt" "$1/var/lib/apt/lists"
mkdir -p "$1/var/cache/apt/archives/partial" "$1/var/lib/apt/lists/partial"
tar -C "$1" --one-file-system --numeric-owner --exclude=./dev/* --exclude=./proc/* --exclude=./sys/* \
  -czf "$WORK/rootfs.tar.gz" .'

export HERE="$here" SCRIPTS="$scripts" AGENT="$agent" WORK="$work"
TMPDIR="$work" mmdebstrap \
  --quiet \
  --variant=minbase \
  --include="$packages" \
  --aptopt='APT::Install-Recommends "false"' \
  --dpkgopt='path-exclude=/usr/share/doc/*' \
  --dpkgopt='path-include=/usr/share/doc/*/copyright' \
  --dpkgopt='path-exclude=/usr/share/man/*' \
  --dpkgopt='path-exclude=/usr/share/info/*' \
  --dpkgopt='path-exclude=/usr/share/locale/*' \
  --dpkgopt='path-exclude=/usr/share/lintian/*' \
  --essential-hook="$initrd_hook" \
  --customize-hook="$image_hook" \
  bookworm /dev/null \
  "deb http://deb.debian.org/debian bookworm main" \
  "deb http://deb.debian.org/debian bookworm-updates main" \
  "deb http://deb.debian.org/debian-security bookworm-security main"

mv "$work/rootfs.tar.gz" "$work/vmlinux" "$work/initrd.img" "$work/kernel-release" \
  "$work/bootstrap-modules.cpio.gz" "$cache/"
sync -f "$cache"
touch "$cache/complete"
# The two newest other recipes stay for the trees still using them; one being built (its lock
# held) is left alone.
ls -1dt "$(dirname "$cache")"/rootfs-*/ | tail -n +4 | while read -r old; do
  old="${old%/}"
  [ "$old" = "$cache" ] && continue
  (flock -n 9 && rm -rf "$old") 9>>"$old/lock" 2>/dev/null || true
done
echo "built the Linux base root file system in $((SECONDS - started)) s ($(du -sh "$cache/rootfs.tar.gz" | cut -f1) tarball)" >&2
echo "$cache"
