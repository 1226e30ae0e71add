#!/bin/sh
# The first-boot provisioning of a new Linux base. The root tree already holds every package
# (built on the host from Debian's signed archive), so this needs no network: it gives the base
# its own identity and warm caches, waits until the start-up has brought the guest agent up, and
# then marks the base provisioned. The host polls /var/lib/morvane/progress and
# /var/lib/morvane/provisioned through the agent.
PATH=/usr/sbin:/usr/bin:/sbin:/bin
export PATH
state=/var/lib/morvane

say() { echo "[morvane-provision] $*"; }
progress() {
  printf '%s\n' "$1" >"$state/progress.tmp" && mv "$state/progress.tmp" "$state/progress"
  say "$1"
}

# The start-up mounts /proc, /sys and /tmp after this script was forked; everything below
# needs them.
tries=0
while [ ! -r /proc/self/mounts ] && [ "$tries" -lt 600 ]; do
  sleep 0.1
  tries=$((tries + 1))
done
mkdir -p "$state"

progress "Giving the guest its identity"
if [ ! -s /etc/machine-id ]; then
  dbus-uuidgen >/etc/machine-id.tmp && mv /etc/machine-id.tmp /etc/machine-id
fi
mkdir -p /var/lib/dbus
[ -e /var/lib/dbus/machine-id ] || ln -s /etc/machine-id /var/lib/dbus/machine-id

progress "Refreshing the library and font caches"
ldconfig
fc-cache -s >/dev/null 2>&1 || true

echo "[morvane-modsetup] kernel $(uname -r); virtio modules: $(lsmod 2>/dev/null | awk '/^virtio|^vmw_vsock/ { printf "%s ", $1 }')"

progress "Waiting for the guest agent"
tries=0
while ! pgrep -x MorvaneVMAgent >/dev/null 2>&1 && [ "$tries" -lt 600 ]; do
  sleep 1
  tries=$((tries + 1))
done
# What the agent and the network look like a moment after the start-up, for a failed build's
# console tail.
(
  sleep 15
  echo "[morvane-bootdebug] agent: $(pgrep -a MorvaneVMAgent 2>/dev/null | head -n 1)"
  echo "[morvane-bootdebug] addresses: $(ip -brief address 2>/dev/null | tr '\n' ';')"
  echo "[morvane-bootdebug] listening: $(cat /proc/net/tcp 2>/dev/null | awk 'NR > 1 && $4 == "0A" { printf "%s ", $2 }')"
) &

progress "Finishing"
sync
: >"$state/provisioned.tmp"
sync
mv "$state/provisioned.tmp" "$state/provisioned"
sync
say "provisioned"
