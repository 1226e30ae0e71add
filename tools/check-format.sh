#!/usr/bin/env bash
# Fails, naming the files, when a C++ source of the repository differs from what clang-format-16
# makes of it with the repository's .clang-format (`tools/dev format` fixes what it names), or
# when one holds an empty `catch (...) {}`, which would drop an error without a trace.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

clang_format="clang-format-16"
if ! command -v "$clang_format" >/dev/null 2>&1; then
  echo "check-format: $clang_format is missing; tools/install-deps.sh installs it" >&2
  exit 1
fi

files=()
if [ "$(git rev-parse --show-toplevel 2>/dev/null)" = "$root" ]; then
  # Tracked files only: what a build folder or an editor left behind is not ours to judge.
  while IFS= read -r -d '' f; do
    [ -f "$f" ] && files+=("$f")
  done < <(git ls-files -z -- '*.h' '*.cpp')
else
  # An exported tree without its history.
  while IFS= read -r -d '' f; do
    files+=("$f")
  done < <(find . \( -name build -o -name node_modules -o -name '.*' ! -name . \) -prune -o \
    -type f \( -name '*.h' -o -name '*.cpp' \) -print0 | sort -z)
fi
[ ${#files[@]} -eq 0 ] && exit 0

# A failure dropped on purpose goes through logDroppedError, or the handler does something with it.
silent="$(perl -0ne 'while (/catch\s*\(\.\.\.\)\s*\{\s*\}/g) {
  print "$ARGV:", 1 + (substr($_, 0, $-[0]) =~ tr/\n//), "\n" }' "${files[@]}")"
if [ -n "$silent" ]; then
  echo "These catch (...) blocks drop an error silently; log it with logDroppedError or handle it:" >&2
  printf '%s\n' "$silent" | sed 's/^/  /' >&2
  exit 1
fi

# clang-format names each file once per place that differs; one line per file is enough here.
if report="$("$clang_format" --dry-run --Werror "${files[@]}" 2>&1)"; then
  exit 0
fi
offending="$(printf '%s\n' "$report" | sed -n 's/^\(.*\):[0-9]*:[0-9]*: error: code should be clang-formatted.*/\1/p' | sort -u)"
if [ -z "$offending" ]; then
  # Not a formatting difference (an unreadable file, a broken .clang-format): show it as it is.
  printf '%s\n' "$report" >&2
  exit 1
fi
echo "These files are not formatted; run tools/dev format:" >&2
printf '%s\n' "$offending" | sed 's/^/  /' >&2
exit 1
