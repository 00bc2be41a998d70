#!/usr/bin/env bash
# Runs one program of the Windows platform tests in the run's Wine session: registers the
# virtual camera (vcam.dll) and runs the program from its folder, where the stand-ins
# (ksproxy.ax, libusb0.dll, UVCXUControl.dll) lie, with the stand-in ksproxy.ax chosen over
# Wine's own, whose KsSynchronousDeviceControl stops the process. A crash ends the program at
# once instead of waiting for a debugger. The exit code is the program's (its failed checks).
#   run_platform_test.sh <wine_env.sh> <folder of the programs> <program.exe> [arguments...]
set -uo pipefail
env_file=$1 bin=$2 program=$3
shift 3
# shellcheck source=/dev/null
. "$env_file"
if [ ! -f "$SIVREK_WINE_DIR/session" ]; then
  echo "run_platform_test.sh: no Wine session (test wine_session_start)" >&2
  exit 1
fi
cd "$bin" || exit 1
export WINEDLLOVERRIDES="$WINEDLLOVERRIDES;ksproxy.ax=n;winedbg.exe=d"
windir=$(winepath -w "$bin" 2>/dev/null)
timeout 60 wine regsvr32 /s "$windir\\vcam.dll" </dev/null >/dev/null 2>&1 ||
  { echo "run_platform_test.sh: registering vcam.dll failed" >&2; exit 1; }
exec timeout 150 wine "$windir\\$program" "$@" </dev/null
