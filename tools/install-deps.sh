#!/usr/bin/env bash
# Installs every Debian package that the build, the tests, the benchmarks and the fuzz harnesses
# (clang 16 with its libFuzzer and sanitizer runtimes) need.
# Quiet and quick when everything is already there.
set -euo pipefail

packages=(
  cmake ninja-build ccache g++ pkg-config mold universal-ctags
  libboost1.81-dev libboost-json1.81-dev libboost-regex1.81-dev libboost-url1.81-dev
  libsqlite3-dev sqlite3 libssl-dev libicu-dev libfmt-dev libhowardhinnant-date-dev libsystemd-dev
  clang-format-16
  googletest libgtest-dev libgmock-dev libbenchmark-dev python3-cbor2 python3-cryptography
  golang-github-flynn-noise-dev python3-dissononce
  git zsh curl openssh-client make
  clang-16 libclang-rt-16-dev
  qt6-base-dev qt6-multimedia-dev qt6-svg-dev qt6-qpa-plugins libgl-dev fonts-dejavu-core
  xvfb xauth openbox xdotool xclip x11-utils imagemagick sox elfutils dbus python3-dbusmock libxcb1-dev
  libatspi2.0-dev at-spi2-core python3-gi gir1.2-gtk-3.0
  libsecret-1-dev gnome-keyring libsecret-tools iproute2 bubblewrap runc slirp4netns uidmap
  libarchive-dev mmdebstrap zstd busybox-static cpio libxml2-dev libplist-dev libplist-utils
  libcmark-gfm-dev libcmark-gfm-extensions-dev cmark-gfm adwaita-icon-theme
  docker-registry skopeo
  libvterm-dev tmux less vim-tiny
  libqrencode-dev zbar-tools
  libtesseract-dev tesseract-ocr-eng openssl
  qemu-system-x86 qemu-utils libxtst-dev libxext-dev libxfixes-dev libturbojpeg0-dev libvncserver-dev libjpeg-dev
  avahi-daemon avahi-utils libavahi-client-dev dbus-daemon coturn nftables vde2 python3-websockets
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
# The tests' MCP peers (MorvaneCore/tests/node) run on Node.js. A node from elsewhere (one that
# bundles its own npm) is as good as Debian's, and Debian's npm would conflict with it, so what
# counts is that both commands exist.
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  missing+=(nodejs npm)
fi
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
if [ "$(id -u)" -ne 0 ]; then
  sudo="sudo"
fi
echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
