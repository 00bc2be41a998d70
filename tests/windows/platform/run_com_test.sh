#!/usr/bin/env bash
# Sivrek.exe with no emulator chosen, started by COM in the run's Wine session, against the
# virtual devices: a copy of the host beside the stand-ins (so its search path finds libusb0.dll,
# UVCXUControl.dll and the stand-in ksproxy.ax), registered as the plain COM server, then the
# COM client for the virtual camera, the composite camera and the kind-1 reader behind
# libusb0.dll. Between them the server ends on its idle timer. What the test changed in the prefix is undone at the end.
#   run_com_test.sh <wine_env.sh> <folder of the programs> <Sivrek.exe>
set -uo pipefail
env_file=$1 bin=$2 host=$3
# shellcheck source=/dev/null
. "$env_file"
if [ ! -f "$SIVREK_WINE_DIR/session" ]; then
  echo "run_com_test.sh: no Wine session (test wine_session_start)" >&2
  exit 1
fi
cd "$bin" || exit 1
cp -f "$host" "$bin/Sivrek.exe" || exit 1
windir=$(winepath -w "$bin" 2>/dev/null)
overrides='HKCU\Software\Wine\AppDefaults\Sivrek.exe\DllOverrides'

cleanup() {
  wine reg delete 'HKCU\Environment' /v SIVREK_UVCXU_RECORD /f </dev/null >/dev/null 2>&1
  timeout 60 wine "$windir\\Sivrek.exe" /UnregServer </dev/null >/dev/null 2>&1
  wine reg delete 'HKCU\Software\Wine\AppDefaults\Sivrek.exe' /f </dev/null >/dev/null 2>&1
}
trap cleanup EXIT

# The server is started by COM, not by this script: its library choices go in the registry.
wine reg add "$overrides" /v ksproxy.ax /d native /f </dev/null >/dev/null 2>&1
wine reg add "$overrides" /v winedbg.exe /d '' /f </dev/null >/dev/null 2>&1
wine reg delete 'HKLM\Software\Sivrek' /v Emulator /f </dev/null >/dev/null 2>&1
timeout 60 wine regsvr32 /s "$windir\\vcam.dll" </dev/null >/dev/null 2>&1 ||
  { echo "run_com_test.sh: registering vcam.dll failed" >&2; exit 1; }
timeout 60 wine "$windir\\Sivrek.exe" /RegServer </dev/null >/dev/null 2>&1 ||
  { echo "run_com_test.sh: Sivrek.exe /RegServer failed" >&2; exit 1; }

status=0
# The stand-in vendor library records its calls in this file (its environment is the server's,
# which the session's services pass on: it is set for the whole prefix).
record_file='C:\uvcxu-calls.txt'
wine reg add 'HKCU\Environment' /v SIVREK_UVCXU_RECORD /d "$record_file" /f </dev/null >/dev/null 2>&1
for section in camera composite usb; do
  SIVREK_UVCXU_RECORD="$record_file" WINEDLLOVERRIDES="$WINEDLLOVERRIDES;winedbg.exe=d" \
    timeout 120 wine "$windir\\com_host_test.exe" "$section" </dev/null
  [ $? -eq 0 ] || status=1
  # The plain server ends 5 s after its last object went.
  sleep 7
done
exit $status
