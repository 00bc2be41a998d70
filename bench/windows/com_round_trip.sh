#!/usr/bin/env bash
# The COM round trip of the Windows host under Wine: GetSensorAction carrying a 100,800-byte
# array (280 x 360, the [in,out] array travelling both ways on every poll) between com_client.exe
# and Sivrek.exe, the same call on an object that does nothing (the floor of COM under Wine, in a
# server process of its own, its calls alternating with the host's), a call without an array,
# and a plain named-pipe round trip of the same bytes between two processes of the same session.
# Prints the medians, the host's share over the floor and the ratio COM / pipe.
#   bench/windows/com_round_trip.sh [calls]     (default 200)
# Builds the mingw preset's host and client, and runs them in a Wine session of its own prefix
# (build/mingw/wine-bench), ended afterwards.
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
calls=${1:-200}
cd "$top"
"$top/scripts/install-deps" >/dev/null
cmake --preset mingw >/dev/null
cmake --build --preset mingw --target Sivrek com_client wine_keeper >/dev/null

build=$top/build/mingw
env_file=$build/wine-bench/wine_env.sh
mkdir -p "$build/wine-bench"
sed "s|^export SIVREK_WINE_DIR=.*|export SIVREK_WINE_DIR='$build/wine-bench'|" \
  "$build/wine/wine_env.sh" >"$env_file"
# shellcheck source=/dev/null
. "$env_file"
session=$top/tests/windows/wine/session.sh
trap 'bash "$session" end "$env_file" >/dev/null' EXIT
bash "$session" start "$env_file" "$build/tests/windows/wine_keeper.exe"
wine "$build/src/host/windows/Sivrek.exe" /RegServer
wine reg add 'HKLM\Software\Sivrek' /v Emulator /d camera /f >/dev/null 2>&1
wine "$build/tests/windows/host/com_client.exe" bench "$calls" | tr -d '\r' | grep -v '^listening'
