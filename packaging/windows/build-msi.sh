#!/usr/bin/env bash
# Builds the Windows Installer package of Sivrek.exe with wixl from sivrek.wxs beside this file.
#   build-msi.sh <Sivrek.exe> <version> <out.msi>
# <version> is major.minor.patch (the project's version, from the top CMakeLists.txt). wixl's
# warnings about attributes it ignores, and custom actions it cannot type, fail the build.
set -euo pipefail
[ $# -eq 3 ] || { echo "usage: $0 <Sivrek.exe> <version> <out.msi>" >&2; exit 2; }
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
exe=$(readlink -f "$1") version=$2 out=$(readlink -f "$3")
[ -f "$exe" ] || { echo "$exe: no such file" >&2; exit 2; }
[[ $version =~ ^[0-9]+\.[0-9]+\.[0-9]+$ ]] || { echo "version '$version' is not major.minor.patch" >&2; exit 2; }
for tool in wixl msibuild; do
  command -v "$tool" >/dev/null || { echo "$tool is not installed (scripts/install-deps)" >&2; exit 2; }
done
# wixl resolves Source against the current folder and refuses an absolute path: stage.
stage=$(mktemp -d -t sivrek-msi-XXXXXX)
trap 'rm -rf "$stage"' EXIT
cp "$exe" "$stage/Sivrek.exe"
cp "$here/sivrek.wxs" "$stage/sivrek.wxs"
mkdir -p "$(dirname "$out")"
if ! (cd "$stage" && wixl -a x64 -D Version="$version" -D SivrekExe=Sivrek.exe -o "$out" sivrek.wxs) \
    >"$stage/wixl.log" 2>&1; then
  cat "$stage/wixl.log" >&2
  exit 1
fi
# Every Registry row without a value (the "*" and "+" rows) gives a harmless string_get line.
if grep -E "has no property named|unhandled|CRITICAL" "$stage/wixl.log" | grep -v "string_get: assertion" >&2; then
  rm -f "$out"
  exit 1
fi
# wixl has no Component/Condition: the emulator's value only when EMULATOR is given, and removed
# with the product (a component whose condition is false at removal would stay behind).
msibuild "$out" -q "UPDATE \`Component\` SET \`Condition\` = 'EMULATOR OR REMOVE~=\"ALL\"' WHERE \`Component\` = 'Emulator'"
