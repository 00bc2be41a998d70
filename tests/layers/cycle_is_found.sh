#!/usr/bin/env bash
# Builds a small tree whose folders src/a and src/b include each other and expects the layer check
# to refuse it, naming both; then breaks the cycle and expects it to pass.
set -euo pipefail
check=$1
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT
mkdir -p "$tree/src/a" "$tree/src/b" "$tree/src/c"
printf '#include "b/b.h"\n' >"$tree/src/a/a.h"
printf '#include "c/c.h"\n' >"$tree/src/b/b.h"
printf '#include "a/a.h"\n' >"$tree/src/c/c.h"
git -C "$tree" init -q
git -C "$tree" add .
if output=$("$check" "$tree" 2>&1); then
  echo "the check passed a tree with a cycle: $output"
  exit 1
fi
for folder in src/a src/b src/c; do
  grep -q "$folder" <<<"$output" || { echo "the cycle report does not name $folder: $output"; exit 1; }
done
printf '\n' >"$tree/src/c/c.h"
"$check" "$tree" >/dev/null || { echo "the check refused a tree without a cycle"; exit 1; }
