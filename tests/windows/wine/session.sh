#!/usr/bin/env bash
# The Wine session of one test run of the Windows build.
#   session.sh start <wine_env.sh> <keeper.exe>   fresh prefix, session left running
#   session.sh end <wine_env.sh>                  ends the session and every process in it
#
# start makes a new prefix (wineboot), sets the null display driver (windows without a display),
# ends that first session (out-of-process COM activation hangs in the first session of a new
# prefix), then starts a persistent wineserver and a keeper process, and waits for the desktop.
# Wine ends a session's services when its last ordinary process ends; the keeper is that process,
# so a service started by one test is still there for the next, until end.
set -uo pipefail
action=$1 env_file=$2
# shellcheck source=/dev/null
. "$env_file"

fail() { echo "session.sh: $*" >&2; exit 1; }
command -v wine >/dev/null || fail "wine is not installed (scripts/install-deps installs it)"
command -v wineserver >/dev/null || fail "wineserver is not installed (scripts/install-deps installs it)"

end_session() {
  rm -f "$SIVREK_WINE_DIR/session"
  wineserver -k >/dev/null 2>&1
  timeout 30 wineserver -w >/dev/null 2>&1
}

case $action in
  start)
    keeper=$3
    [ -f "$keeper" ] || fail "$keeper was not built"
    end_session
    rm -rf "$WINEPREFIX"
    mkdir -p "$SIVREK_WINE_DIR"
    started=$(date +%s)
    timeout 120 wineboot -i >"$SIVREK_WINE_DIR/wineboot.log" 2>&1 ||
      { cat "$SIVREK_WINE_DIR/wineboot.log" >&2; fail "wineboot failed"; }
    # The null display driver is set before the session that serves the tests, whose desktop
    # reads it when it starts.
    wine reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f >/dev/null 2>&1 ||
      fail "cannot set the null display driver"
    timeout 60 wineserver -w || fail "the first session did not end"
    # Nothing of the session may hold CTest's output pipes, or the test never ends.
    wineserver -p </dev/null >/dev/null 2>&1 || fail "cannot start a persistent wineserver"
    # The keeper holds the session; it leaves when the session ends. Its Wine traces the event
    # log, and the session's services (started under it) inherit that: their event-log entries
    # appear in keeper.log, where the tests read them.
    WINEDEBUG=-all,trace+eventlog setsid wine "$keeper" </dev/null >"$SIVREK_WINE_DIR/keeper.log" 2>&1 &
    for _ in $(seq 1 100); do
      grep -q keeping "$SIVREK_WINE_DIR/keeper.log" 2>/dev/null && break
      sleep 0.1
    done
    grep -q keeping "$SIVREK_WINE_DIR/keeper.log" || fail "the keeper did not start"
    # Windows can be made once the session's desktop runs.
    for _ in $(seq 1 20); do
      wine "$keeper" window </dev/null >/dev/null 2>&1 && break
      sleep 0.25
    done
    wine "$keeper" window </dev/null >/dev/null 2>&1 || fail "no window can be made in the session"
    date +%s >"$SIVREK_WINE_DIR/session"
    echo "Wine session in $WINEPREFIX ready in $(( $(date +%s) - started )) s"
    ;;
  end)
    end_session
    echo "Wine session ended"
    ;;
  *)
    fail "usage: session.sh start|end <wine_env.sh> [keeper.exe]"
    ;;
esac
