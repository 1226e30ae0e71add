#!/usr/bin/env bash
# Builds the Linux guest machine: a Debian bookworm root tree from the signed archive with the
# kernel, the display server, the accessibility bus, GTK for Python, a browser, curl and our guest
# agent, written as a qcow2 disk (made without root: mke2fs -d inside mmdebstrap's namespace,
# then qemu-img) beside the kernel and initrd for a direct kernel boot. The agent's shared
# libraries come as the Debian packages that hold them on this (bookworm) host.
#
# The machine is built once per recipe: cached under
# ${XDG_CACHE_HOME:-$HOME/.cache}/morvane/linux-vm/<hash>/ with the files
#   disk.qcow2  vmlinuz  initrd.img  cmdline (the kernel's command line)  complete
# where the hash covers this folder's files, the package list and the agent binary; the
# "complete" marker says that the folder was finished, so a half-built one is never used.
#
#   build.sh AGENT           build when missing, then print the folder
#   build.sh --path AGENT    print where the folder is (or will be), build nothing
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"

path_only=0
if [ "${1:-}" = "--path" ]; then
  path_only=1
  shift
fi
if [ $# -ne 1 ] || [ ! -x "$1" ]; then
  echo "usage: $0 [--path] <MorvaneVMAgent binary>" >&2
  exit 2
fi
# The agent is read once, into a copy: a build of the tree that relinks it meanwhile cannot give
# the image a binary other than the one its libraries and hash were taken from.
agent="$(mktemp "${TMPDIR:-/tmp}/morvane-vm-agent.XXXXXX")"
trap 'rm -f "$agent"' EXIT
# The copy drops the line tables and the build id: they name the folder the tree was built in, and
# the image's hash must not change from one clone of the same tree to another.
objcopy --strip-debug --remove-section=.note.gnu.build-id "$1" "$agent"
chmod 0755 "$agent"

base_packages=(
  linux-image-amd64 initramfs-tools kmod iproute2 tini procps
  udev xserver-xorg-core xserver-xorg-input-libinput xserver-xorg-legacy
  at-spi2-core dbus-daemon dbus-bin
  python3-gi gir1.2-gtk-3.0 gir1.2-atspi-2.0 fonts-dejavu-core
  firefox-esr sudo bindfs curl
)

# The Debian package holding each shared library the agent loads.
agent_packages() {
  local library owner
  ldd "$agent" | awk '/=> \// { print $3 }' | while read -r library; do
    owner="$(dpkg -S "$library" 2>/dev/null || dpkg -S "$(realpath "$library")" 2>/dev/null ||
      dpkg -S "/usr$library" 2>/dev/null || dpkg -S "${library#/usr}" 2>/dev/null || true)"
    if [ -z "$owner" ]; then
      echo "build.sh: $library (needed by the agent) belongs to no Debian package" >&2
      exit 1
    fi
    echo "${owner%%:*}"
  done | sed 's/, .*//' | LC_ALL=C sort -u
}

extra="$(agent_packages)"
packages="$(printf '%s\n' "${base_packages[@]}" $extra | LC_ALL=C sort -u | paste -sd, -)"

recipe_hash() {
  {
    (cd "$here" && find . -type f -print0 | LC_ALL=C sort -z | xargs -0 sha256sum)
    echo "$packages"
    sha256sum <"$agent"
  } | sha256sum | cut -c1-16
}

cache="${XDG_CACHE_HOME:-$HOME/.cache}/morvane/linux-vm/$(recipe_hash)"
if [ "$path_only" = 1 ]; then
  echo "$cache"
  exit 0
fi
if [ -f "$cache/complete" ]; then
  echo "$cache"
  exit 0
fi

mkdir -p "$cache"
# One build at a time per recipe; whoever waited finds the finished machine.
exec 9>"$cache/lock"
flock 9
if [ -f "$cache/complete" ]; then
  echo "$cache"
  exit 0
fi

work="$(mktemp -d "$cache/build.XXXXXX")"
trap 'rm -rf --one-file-system "$work" "$agent"' EXIT
rm -f "$cache/disk.qcow2" "$cache/vmlinuz" "$cache/initrd.img" "$cache/cmdline"
started=$SECONDS
echo "building the Linux guest machine into $cache" >&2

# The initrd carries only what finds the root disk; a full one takes long to unpack under the
# emulator's translator. The list is in place before the kernel's package makes the initrd.
initrd_hook='mkdir -p "$1/etc/initramfs-tools/conf.d" "$1/usr/share/initramfs-tools/modules.d"
printf "MODULES=list\nCOMPRESS=gzip\n" >"$1/etc/initramfs-tools/conf.d/morvane"
printf "virtio_pci\nvirtio_blk\next4\nvirtio_net\nvmw_vsock_virtio_transport\n" \
  >"$1/usr/share/initramfs-tools/modules.d/morvane"'

# The guest user, the start-up scripts and the agent; then the disk is written from inside the
# namespace, where the tree's files belong to root as they will in the guest. It is copied out
# first without the /proc, /sys and /dev that mmdebstrap mounts into it.
image_hook='set -e
echo "morvane:x:1000:1000:Morvane:/home/morvane:/bin/bash" >>"$1/etc/passwd"
echo "morvane:x:1000:" >>"$1/etc/group"
echo "morvane:!:19000:0:99999:7:::" >>"$1/etc/shadow"
mkdir -p "$1/home/morvane" "$1/opt/morvane/bin"
chown 1000:1000 "$1/home/morvane"
chmod 0700 "$1/home/morvane"
for script in guest-init guest-run guest-session guest-agent bind-share refuse-setid; do
  install -m 0755 "$HERE/$script" "$1/opt/morvane/$script"
done
install -m 0755 -s "$AGENT" "$1/opt/morvane/bin/MorvaneVMAgent"
install -m 0440 "$HERE/sudoers" "$1/etc/sudoers.d/morvane"
install -m 0644 "$HERE/xorg.conf" "$1/etc/X11/xorg.conf"
install -m 0644 "$HERE/Xwrapper.config" "$1/etc/X11/Xwrapper.config"
echo morvane-guest >"$1/etc/hostname"
printf "127.0.0.1 localhost\n10.0.2.15 morvane-guest\n" >"$1/etc/hosts"
cp "$1"/boot/vmlinuz-* "$WORK/vmlinuz"
cp "$1"/boot/initrd.img-* "$WORK/initrd.img"
rm -f "$1"/boot/initrd.img-*
rm -rf "$1/var/cache/apt" "$1/var/lib/apt/lists"
mkdir -p "$1/var/cache/apt/archives/partial" "$1/var/lib/apt/lists/partial"
mkdir "$WORK/tree"
tar -C "$1" --one-file-system --exclude=./dev/* --exclude=./proc/* --exclude=./sys/* -cf - . |
  tar -C "$WORK/tree" --same-owner -xpf -
used=$(du -sm "$WORK/tree" | cut -f1)
mke2fs -q -t ext4 -L morvane-root -E root_owner=0:0 -d "$WORK/tree" "$WORK/disk.raw" "$((used + used / 2 + 1024))M"
rm -rf "$WORK/tree"'

export HERE="$here" AGENT="$agent" WORK="$work"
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

qemu-img convert -q -f raw -O qcow2 "$work/disk.raw" "$work/disk.qcow2"
echo "root=/dev/vda rw rootfstype=ext4 console=ttyS0 init=/opt/morvane/guest-init net.ifnames=0 panic=-1 quiet" \
  >"$work/cmdline"
mv "$work/disk.qcow2" "$work/vmlinuz" "$work/initrd.img" "$work/cmdline" "$cache/"
sync -f "$cache"
touch "$cache/complete"
# Each change of the agent makes a machine of about a gigabyte; the two newest others stay for
# the trees still using them, and one being built (its lock held) is left alone.
ls -1dt "$(dirname "$cache")"/*/ | tail -n +4 | while read -r old; do
  old="${old%/}"
  [ "$old" = "$cache" ] && continue
  (flock -n 9 && rm -rf "$old") 9>>"$old/lock" 2>/dev/null || true
done
echo "built the Linux guest machine in $((SECONDS - started)) s ($(du -sh --apparent-size "$cache/disk.qcow2" | cut -f1) disk)" >&2
echo "$cache"
