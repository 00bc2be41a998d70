#!/usr/bin/env bash
# Runs the Windows profile reference under Wine in a fresh prefix, then checks the portable
# reader's answers against it. A missing tool fails the test: scripts/install-deps installs
# mingw-w64 and Wine (scripts/deps/wine.txt).
#
#   run_profile_reference.sh <work folder> <profile_reference.exe> <corpus folder> <query list>
#                            <params_corpus_check> [gtest options]
set -uo pipefail

if [ $# -lt 5 ]; then
  echo "usage: $0 WORK_DIR REFERENCE_EXE CORPUS_DIR QUERIES CHECK [gtest options]" >&2
  exit 2
fi
work=$1 reference=$2 corpus=$3 queries=$4 check=$5
shift 5

fail() { echo "FAIL: $*" >&2; exit 1; }

[ -f "$reference" ] || fail "$reference was not built: x86_64-w64-mingw32-g++-posix was missing" \
  "when the build was configured (scripts/install-deps installs it; then configure again)"
command -v wine >/dev/null || fail "wine is not installed (scripts/install-deps installs it)"
command -v wineserver >/dev/null || fail "wineserver is not installed (scripts/install-deps installs it)"
[ -x "$check" ] || fail "$check is missing"

mkdir -p "$work"
work=$(cd "$work" && pwd)
prefix=$work/wine-prefix

# One fresh prefix per run, owned by whoever runs the test (root in CI), with no display, no
# debug channels, no downloads of Mono or Gecko, and the locale pinned (the corpus assumes the
# ANSI code page 1252).
export WINEPREFIX=$prefix WINEARCH=win64 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
export LC_ALL=C.UTF-8
unset DISPLAY WAYLAND_DISPLAY
[ -n "${HOME:-}" ] || export HOME=$work

end_session() {
  wineserver -k >/dev/null 2>&1
  timeout 30 wineserver -w >/dev/null 2>&1
  rm -rf "$prefix"
}
rm -rf "$prefix" "$work"/answers-*.txt
trap end_session EXIT

run_reference() {  # mode, answer file
  local log=$work/wine-$1.log
  if ! timeout 120 wine "$reference" "$1" "$corpus" "$queries" >"$2" 2>"$log"; then
    echo "--- wine output ($log):" >&2
    grep -v -e 'syswow64' -e 'configuration' "$log" >&2
    fail "the reference program failed under Wine in mode $1"
  fi
}

start=$(date +%s)
run_reference platform "$work/answers-platform.txt"
run_reference portable "$work/answers-windows-portable.txt"
end_session
trap - EXIT
echo "Wine reference: $(wc -l <"$work/answers-platform.txt") answers in $(( $(date +%s) - start )) s"

exec "$check" --corpus="$corpus" --queries="$queries" --platform="$work/answers-platform.txt" \
  --windows-portable="$work/answers-windows-portable.txt" "$@"
