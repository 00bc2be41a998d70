#!/usr/bin/env bash
# Builds a small tree whose folders src/a, src/b and src/c include each other in a cycle and
# expects the layer check to refuse it, naming all three; then breaks the cycle and expects it to
# pass; then turns the README's layout table upside down and expects the includes that now run up
# it to be refused.
set -euo pipefail
check=$1
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT
mkdir -p "$tree/src/a" "$tree/src/b" "$tree/src/c"
layout() {
  printf '# t\n\n## Layout\n\n| folder | holds |\n|---|---|\n' >"$tree/README.md"
  for folder in "$@"; do printf '| `src/%s/` | %s |\n' "$folder" "$folder" >>"$tree/README.md"; done
  printf '\n## Next\n' >>"$tree/README.md"
}
layout a b c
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
layout c b a
if output=$("$check" "$tree" 2>&1); then
  echo "the check passed includes that run up the layout table: $output"
  exit 1
fi
grep -q "src/a (row 3) includes src/b (row 2)" <<<"$output" ||
  { echo "the report does not name the upward include: $output"; exit 1; }
