#!/usr/bin/env bash
# Runs Windows test programs under Wine in one fresh 64-bit prefix: registers the virtual camera
# (vcam.dll), then runs each program from the folder that holds it and the stand-ins (ksproxy.ax,
# libusb0.dll, UVCXUControl.dll), with the stand-in ksproxy.ax chosen over Wine's own (whose
# KsSynchronousDeviceControl stops the process). Each program prints its checks and exits with
# the number of failures. A missing tool fails the run: scripts/install-deps installs Wine.
#
#   run_under_wine.sh <work folder> <folder of the programs> <program.exe>...
set -uo pipefail

if [ $# -lt 3 ]; then
  echo "usage: $0 WORK_DIR BIN_DIR PROGRAM.exe..." >&2
  exit 2
fi
work=$1 bin=$2
shift 2

fail() { echo "FAIL: $*" >&2; exit 1; }
command -v wine >/dev/null || fail "wine is not installed (scripts/install-deps installs it)"
command -v wineserver >/dev/null || fail "wineserver is not installed"
[ -f "$bin/vcam.dll" ] || fail "$bin/vcam.dll was not built"

mkdir -p "$work"
work=$(cd "$work" && pwd)
bin=$(cd "$bin" && pwd)
prefix=$work/wine-prefix

export WINEPREFIX=$prefix WINEARCH=win64 WINEDEBUG=${SIVREK_WINEDEBUG:--all}
export WINEDLLOVERRIDES="mscoree,mshtml=;winedbg.exe=d"
export LC_ALL=C.UTF-8
unset DISPLAY WAYLAND_DISPLAY
[ -n "${HOME:-}" ] || export HOME=$work

end_session() {
  wineserver -k >/dev/null 2>&1
  timeout 30 wineserver -w >/dev/null 2>&1
  rm -rf "$prefix"
}
rm -rf "$prefix"
trap end_session EXIT

now_ms() { echo $(( $(date +%s%N) / 1000000 )); }
seconds_since() { local d=$(( $(now_ms) - $1 )); printf "%d.%03d" $((d / 1000)) $((d % 1000)); }
start=$(now_ms)
# The session's services inherit the first process's output: it goes to a file, not a pipe.
timeout 120 wine wineboot -i >"$work/wineboot.log" 2>&1 || fail "wineboot failed (see $work/wineboot.log)"
# COM's service (rpcss) does not come up in the first session of a new prefix: without a fresh
# session every parse of a device moniker's display name waits 3 to 13 s for it.
timeout 60 wineserver -w >/dev/null 2>&1
wineserver -p >/dev/null 2>&1
windir=$(winepath -w "$bin" 2>/dev/null)
timeout 60 wine regsvr32 /s "$windir\\vcam.dll" >"$work/regsvr32.log" 2>&1 ||
  fail "registering vcam.dll failed (see $work/regsvr32.log)"
echo "prefix ready in $(seconds_since "$start") s"

status=0
for program in "$@"; do
  log=$work/${program%.exe}.log
  begin=$(now_ms)
  (cd "$bin" && WINEDLLOVERRIDES="$WINEDLLOVERRIDES;ksproxy.ax=n" \
     timeout 180 wine "$windir\\$program" >"$log" 2>&1)
  rc=$?
  cat "$log"
  echo "$program: exit $rc in $(seconds_since "$begin") s"
  [ $rc -eq 0 ] || status=1
done
exit $status
