#!/usr/bin/env bash
# Builds the default agent image: a Debian bookworm root tree (minbase with Node.js, git, gh and
# the CA certificates) carrying our control bridge and the agents' command-line tools, written as
# a one-layer OCI image layout whose index names it by the full default reference. The tools are
# the ones agents/package-lock.json pins, installed with `npm ci` on the host, which checks every
# package against the lock's integrity; of those, stage-agents.js copies into the image the ones
# the lock names for Linux x64 with glibc, whatever the host's npm made of its platform options.
# `claude` and `codex` are on the image's PATH. The image is built once per recipe: it is cached
# under ${XDG_CACHE_HOME:-$HOME/.cache}/morvane/linux-base/<hash of this folder's files>/layout,
# and a "complete" marker beside the layout says that it was finished, so a half-built one is
# never used.
#
#   build.sh           build when missing, then print the layout's folder
#   build.sh --path    print where the layout is (or will be), build nothing
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
reference="registry.trelbo.dev/trelbo/tavix-agent:26.07"

# Every file of the recipe counts, by name and content.
recipe_hash() {
  (cd "$here" && find . -type f -print0 | LC_ALL=C sort -z | xargs -0 sha256sum | sha256sum | cut -c1-16)
}

cache="${XDG_CACHE_HOME:-$HOME/.cache}/morvane/linux-base/$(recipe_hash)"
layout="$cache/layout"

if [ "${1:-}" = "--path" ]; then
  echo "$layout"
  exit 0
fi
if [ $# -gt 0 ]; then
  echo "usage: $0 [--path]" >&2
  exit 2
fi
if [ -f "$cache/complete" ]; then
  echo "$layout"
  exit 0
fi

mkdir -p "$cache"
# One build at a time per recipe; whoever waited finds the finished image.
exec 9>"$cache/lock"
flock 9
if [ -f "$cache/complete" ]; then
  echo "$layout"
  exit 0
fi

work="$(mktemp -d "$cache/build.XXXXXX")"
trap 'rm -rf "$work"' EXIT
rm -rf "$layout"

echo "building the default agent image into $layout" >&2
# No install scripts run: the one the Claude Code package has only copies its native binary,
# which the image's `claude` names directly. The two commands go in /usr/bin, behind
# /usr/local/bin on PATH, where updating a container's agent tools with `npm install -g` puts its
# own.
cp "$here/agents/package.json" "$here/agents/package-lock.json" "$work/"
npm ci --prefix "$work" --ignore-scripts --no-audit --no-fund --os=linux --cpu=x64 --libc=glibc >&2
node "$here/stage-agents.js" "$work/package-lock.json" "$work" "$work/agents" >&2
agents=/opt/morvane/agents/node_modules
# No documentation, manuals or translations: the image only runs tools.
mmdebstrap \
  --quiet \
  --variant=minbase \
  --include=nodejs,git,gh,ca-certificates,bash \
  --aptopt='APT::Install-Recommends "false"' \
  --dpkgopt='path-exclude=/usr/share/doc/*' \
  --dpkgopt='path-include=/usr/share/doc/*/copyright' \
  --dpkgopt='path-exclude=/usr/share/man/*' \
  --dpkgopt='path-exclude=/usr/share/info/*' \
  --dpkgopt='path-exclude=/usr/share/locale/*' \
  --dpkgopt='path-exclude=/usr/share/lintian/*' \
  --customize-hook='mkdir -p "$1/opt/morvane"' \
  --customize-hook="copy-in '$here/control-bridge.js' /opt/morvane" \
  --customize-hook='chmod 0644 "$1/opt/morvane/control-bridge.js"' \
  --customize-hook="mkdir -p \"\$1$agents\"" \
  --customize-hook="copy-in '$work/agents/node_modules/@anthropic-ai' '$work/agents/node_modules/@openai' $agents" \
  --customize-hook="chown -R 0:0 \"\$1$agents\"" \
  --customize-hook="ln -s $agents/@anthropic-ai/claude-code-linux-x64/claude \"\$1/usr/bin/claude\"" \
  --customize-hook="ln -s $agents/@openai/codex/bin/codex.js \"\$1/usr/bin/codex\"" \
  bookworm "$work/rootfs.tar" \
  "deb http://deb.debian.org/debian bookworm main" \
  "deb http://deb.debian.org/debian bookworm-updates main" \
  "deb http://deb.debian.org/debian-security bookworm-security main"

"$here/write-layout.sh" "$work/rootfs.tar" "$work/layout" "$reference"
mv "$work/layout" "$layout"
sync -f "$layout"
touch "$cache/complete"
echo "$layout"
