#!/usr/bin/env bash
# Runs one Windows program of the test build under Wine, in the run's session (set up by
# session.sh start). Its exit code is the program's.
#   run.sh <wine_env.sh> <program.exe> [arguments...]
set -uo pipefail
env_file=$1
shift
# shellcheck source=/dev/null
. "$env_file"
if [ ! -f "$SIVREK_WINE_DIR/session" ]; then
  echo "run.sh: no Wine prefix in $WINEPREFIX: the session was not set up (test wine_session_start)" >&2
  exit 1
fi
exec wine "$@"
