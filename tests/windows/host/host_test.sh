#!/usr/bin/env bash
# Sivrek.exe under Wine, as the service control manager, COM and client programs see it. Runs in
# the test run's Wine session (tests/windows/wine/session.sh); the cases share the registry and
# the service, so CTest runs them one at a time.
#
#   host_test.sh <case> <wine_env.sh> <Sivrek.exe> <com_client.exe> <work folder>
#   cases: switches, capture, clients, service, flood
set -uo pipefail
case_name=$1 env_file=$2 host=$3 client=$4 work=$5
# shellcheck source=/dev/null
. "$env_file"
[ -f "$SIVREK_WINE_DIR/session" ] || { echo "no Wine session (wine_session_start)" >&2; exit 1; }
mkdir -p "$work"
work=$(cd "$work" && pwd)

failures=0
ok() { echo "ok: $*"; }
bad() { echo "FAIL: $*"; failures=$((failures + 1)); }
check() {  # description, command...
  local what=$1
  shift
  if "$@"; then ok "$what"; else bad "$what"; fi
}

clsid='{6E1D4A70-92C3-4F15-A8B2-3D7C05E91F48}'
appid='{7B3E9C04-AD61-4F2B-9E85-C41D76A0B3F9}'
libid='{A4C7E213-5B9D-4E06-9F31-72D8B6E0C95A}'
iid='{3F92B8D1-C6A4-4B7E-85D0-E17A2C9F4036}'
iid2='{C9E2C2A5-1AD0-4D02-B71D-D7B1B7696776}'
reader='{33B67E0B-792C-4A7A-8406-159058E85A35}'
services='HKLM\System\CurrentControlSet\Services\Sivrek'
host_win=$(winepath -w "$host" 2>/dev/null)

key_exists() { wine reg query "$1" >/dev/null 2>&1; }
key_missing() { ! key_exists "$1"; }
# The data of value $2 of key $1 ("" for the default value); empty when missing.
value_of() {
  local out
  if [ -z "$2" ]; then out=$(wine reg query "$1" /ve 2>/dev/null); else out=$(wine reg query "$1" /v "$2" 2>/dev/null); fi
  printf '%s\n' "$out" | tr -d '\r' | awk -v name="${2:-(Default)}" '
    { line = $0; sub(/^ +/, "", line) }
    index(line, name "    ") == 1 { sub(/^[^ ]+ +REG_[A-Z_]+ +/, "", line); print line; exit }'
}
value_is() {  # key, value name, expected
  local got
  got=$(value_of "$1" "$2")
  [ "$got" = "$3" ] || { echo "  $1 [$2] is '$got', expected '$3'"; return 1; }
}
run_host() {  # switches... ; sets host_rc and host_err
  host_err=$(timeout 60 wine "$host" "$@" 2>&1 >/dev/null)
  host_rc=$?
}
host_pids() {
  local pid
  for pid in $(pgrep -f 'Sivrek\.exe' 2>/dev/null); do
    if { tr '\0' '\n' <"/proc/$pid/environ"; } 2>/dev/null | grep -qx "WINEPREFIX=$WINEPREFIX"; then
      echo "$pid"
    fi
  done
}
# Waits until no Sivrek.exe of this prefix runs (a plain server ends 6 s after its last object).
wait_host_gone() {
  local i
  for i in $(seq 1 ${1:-200}); do
    [ -z "$(host_pids)" ] && return 0
    sleep 0.1
  done
  return 1
}
# Runs the COM client with the output (without Wine's CRs) in $1; returns the client's exit code.
run_client() {
  local file=$1
  shift
  timeout 120 wine "$client" "$@" >"$file.raw" 2>&1
  local rc=$?
  tr -d '\r' <"$file.raw" >"$file"
  rm -f "$file.raw"
  return $rc
}
set_emulator() {
  if [ -n "$1" ]; then
    wine reg add 'HKLM\Software\Sivrek' /v Emulator /d "$1" /f >/dev/null 2>&1
  else
    wine reg delete 'HKLM\Software\Sivrek' /v Emulator /f >/dev/null 2>&1
  fi
}
service_state() { wine sc query Sivrek 2>/dev/null | tr -d '\r' | awk '/STATE/ { print $4 }'; }
# Not flat: the image file (binary PGM) has many distinct grey values and a wide range.
not_flat() {
  od -An -v -tu1 -j "$(head -c 20 "$1" | awk 'NR <= 3 { n += length($0) + 1 } END { print n }')" "$1" |
    tr -s ' ' '\n' | awk 'NF { seen[$1] = 1; if (min == "" || $1 < min) min = $1; if ($1 > max) max = $1 }
      END { n = 0; for (v in seen) n++; print "  grey values " n ", range " min "-" max;
            exit !(n >= 32 && max - min >= 64) }'
}
register_plain() {
  run_host /UnregServer
  run_host /RegServer
  [ "$host_rc" -eq 0 ] || { bad "RegServer exit $host_rc: $host_err"; return 1; }
}

case_switches() {
  wait_host_gone
  run_host /UnregServer
  # An unregistered host run without a switch ends at once with the error of opening its AppID.
  run_host
  check "unregistered, no switch: exit 2 (AppID not found), got $host_rc" test "$host_rc" -eq 2

  # /Version and /? answer on standard output and exit 0, registering nothing.
  local said
  said=$(timeout 60 wine "$host" /Version 2>/dev/null | tr -d '\r')
  check "/Version prints 'Sivrek $SIVREK_VERSION' ($said)" test "$said" = "Sivrek $SIVREK_VERSION"
  said=$(timeout 60 wine "$host" '/?' 2>/dev/null | tr -d '\r')
  check "/? prints the switches" grep -q '^  /Service ' <<<"$said"
  said=$(timeout 60 wine "$host" /Help 2>/dev/null | tr -d '\r')
  check "/Help prints the switches" grep -q '^  /UnregServer ' <<<"$said"
  check "/Help registered nothing" key_missing "HKCR\\CLSID\\$clsid"

  run_host -regserver
  check "-regserver exits 0 ($host_rc) $host_err" test "$host_rc" -eq 0
  check "class name" value_is "HKCR\\CLSID\\$clsid" "" "FpDevCtl Class"
  check "class AppID" value_is "HKCR\\CLSID\\$clsid" AppID "$appid"
  check "LocalServer32 is the quoted path" value_is "HKCR\\CLSID\\$clsid\\LocalServer32" "" "\"$host_win\""
  check "ProgID" value_is "HKCR\\CLSID\\$clsid\\ProgID" "" "Sivrek.FpDevCtl.1"
  check "VersionIndependentProgID" value_is "HKCR\\CLSID\\$clsid\\VersionIndependentProgID" "" "Sivrek.FpDevCtl"
  check "Programmable" key_exists "HKCR\\CLSID\\$clsid\\Programmable"
  check "class TypeLib" value_is "HKCR\\CLSID\\$clsid\\TypeLib" "" "$libid"
  check "Sivrek.FpDevCtl.1" value_is 'HKCR\Sivrek.FpDevCtl.1\CLSID' "" "$clsid"
  check "Sivrek.FpDevCtl CurVer" value_is 'HKCR\Sivrek.FpDevCtl\CurVer' "" "Sivrek.FpDevCtl.1"
  check "Sivrek.Reader CurVer" value_is 'HKCR\Sivrek.Reader\CurVer' "" "Sivrek.Reader.1"
  check "Reader's server is the same executable" value_is "HKCR\\CLSID\\$reader\\LocalServer32" "" "\"$host_win\""
  check "Reader's AppID is the host's" value_is "HKCR\\CLSID\\$reader" AppID "$appid"
  check "AppID name" value_is "HKCR\\AppID\\$appid" "" "Sivrek"
  check "AppID of Sivrek.EXE" value_is 'HKCR\AppID\Sivrek.EXE' AppID "$appid"
  check "no LocalService after RegServer" test -z "$(value_of "HKCR\\AppID\\$appid" LocalService)"
  check "type library registered" value_is "HKCR\\TypeLib\\$libid\\1.0\\0\\win64" "" "$host_win"
  check "IFpDevCtl marshaled by the type library" value_is "HKCR\\Interface\\$iid\\TypeLib" "" "$libid"
  check "IFpDevCtl2 marshaled by the type library" value_is "HKCR\\Interface\\$iid2\\TypeLib" "" "$libid"
  check "no service after RegServer" key_missing "$services"

  run_host /Service
  check "/Service exits 0 ($host_rc) $host_err" test "$host_rc" -eq 0
  check "LocalService" value_is "HKCR\\AppID\\$appid" LocalService "Sivrek"
  check "service start automatic" value_is "$services" Start "0x2"
  check "service error control ignore" value_is "$services" ErrorControl "0x0"
  check "service own process" value_is "$services" Type "0x10"
  check "service group PlugPlay" value_is "$services" Group "PlugPlay"
  # Wine 8's service manager keeps no dependencies (CreateService takes "RPCSS", nothing is
  # stored): the value is checked only where it exists.
  if [ -n "$(value_of "$services" DependOnService)" ]; then
    check "service depends on RPCSS" value_is "$services" DependOnService 'RPCSS\0'
  else
    echo "note: DependOnService not stored by this service manager (Wine keeps no dependencies)"
  fi
  check "service path quoted" value_is "$services" ImagePath "\"$host_win\""
  check "service display name" value_is "$services" DisplayName "Sivrek"
  check "service account" value_is "$services" ObjectName "LocalSystem"
  check "service description" value_is "$services" Description "Sivrek for biometric scanner"
  check "class registered after /Service" key_exists "HKCR\\CLSID\\$clsid\\LocalServer32"
  run_host /service
  check "/Service again exits 0 ($host_rc) $host_err" test "$host_rc" -eq 0
  check "service still there" value_is "$services" Start "0x2"

  run_host /Service /RegServer
  check "/Service /RegServer exits 0 ($host_rc)" test "$host_rc" -eq 0
  check "/Service /RegServer carried out RegServer: no LocalService" test -z "$(value_of "HKCR\\AppID\\$appid" LocalService)"
  check "/Service /RegServer carried out RegServer: no service" key_missing "$services"
  check "class still registered" key_exists "HKCR\\CLSID\\$clsid\\LocalServer32"

  run_host /UnregServer
  check "/UnregServer exits 0 ($host_rc) $host_err" test "$host_rc" -eq 0
  local k
  for k in "HKCR\\CLSID\\$clsid" 'HKCR\Sivrek.FpDevCtl.1' 'HKCR\Sivrek.FpDevCtl' \
           "HKCR\\AppID\\$appid" 'HKCR\AppID\Sivrek.EXE' "HKCR\\TypeLib\\$libid" \
           "HKCR\\Interface\\$iid" "HKCR\\Interface\\$iid2" "$services" \
           "HKCR\\CLSID\\$reader" 'HKCR\Sivrek.Reader' 'HKCR\Sivrek.Reader.1'; do
    check "nothing left after UnregServer: $k" key_missing "$k"
  done
  check "the shared keys stay" key_exists 'HKCR\CLSID'

  run_host /RegServerPerUser
  check "/RegServerPerUser exits 0 ($host_rc) $host_err" test "$host_rc" -eq 0
  local user='HKCU\Software\Classes'
  check "per-user class" value_is "$user\\CLSID\\$clsid\\LocalServer32" "" "\"$host_win\""
  check "per-user ProgID" value_is "$user\\Sivrek.FpDevCtl\\CurVer" "" "Sivrek.FpDevCtl.1"
  check "per-user AppID" value_is "$user\\AppID\\$appid" "" "Sivrek"
  # Wine's RegisterTypeLibForUser registers for the machine; Windows' writes under HKCU.
  check "per-user type library" key_exists "HKCR\\TypeLib\\$libid"
  check "no class for the machine" key_missing "HKLM\\Software\\Classes\\CLSID\\$clsid"
  check "no AppID for the machine" key_missing "HKLM\\Software\\Classes\\AppID\\$appid"
  run_host /UnregServerPerUser
  check "/UnregServerPerUser exits 0 ($host_rc) $host_err" test "$host_rc" -eq 0
  for k in "$user\\CLSID\\$clsid" "$user\\Sivrek.FpDevCtl" "$user\\Sivrek.FpDevCtl.1" \
           "$user\\AppID\\$appid" "$user\\AppID\\Sivrek.EXE" "$user\\TypeLib\\$libid" \
           "HKCR\\TypeLib\\$libid"; do
    check "nothing left after UnregServerPerUser: $k" key_missing "$k"
  done
}

# The end-to-end capture across processes: COM starts the plain server on activation; the client
# asks for capture, waits for the reader, and saves the images it is given.
case_capture() {
  wait_host_gone || bad "an earlier host did not end"
  register_plain || return
  local kind style images out
  for run in "camera early 2" "usb1 late 1" "composite script 1"; do
    read -r kind style images <<<"$run"
    wait_host_gone || bad "the previous host did not end"
    set_emulator "$kind"
    out="$work/capture-$kind"
    rm -rf "$out"
    mkdir -p "$out"
    run_client "$out/client.txt" capture "$(winepath -w "$out")" "$images" "$style"
    local rc=$?
    sed 's/^/  /' "$out/client.txt"
    check "$kind $style-bound: client exit 0 ($rc)" test "$rc" -eq 0
    local codes
    codes=$(awk '/^codes/ { $1 = ""; print }' "$out/client.txt")
    check "$kind: the reader-opened action first" test "$(echo $codes | cut -d' ' -f1)" = 9
    check "$kind: finger placed, image, finger lifted in turn" grep -q '2 1 3' <<<"$codes"
    local i
    for i in $(seq 1 "$images"); do
      check "$kind: image $i is 280x360 or 256x360" grep -Eq "^image $i (280|256)x360 " "$out/client.txt"
      check "$kind: image $i is not flat" not_flat "$out/finger-$i.pgm"
    done
    local width
    width=$(awk '/^image 1 / { split($3, d, "x"); print d[1] }' "$out/client.txt")
    check "$kind: GetReaderInfo 201 tells the image width" grep -q "^info 201 ret 3 text $width\$" "$out/client.txt"
    check "$kind: CtrlReader 991 answers 0" grep -q '^ctrl 991 ret 0$' "$out/client.txt"
    check "$kind: CtrlReaderBlock writes and reads back the EEPROM" \
      grep -q '^block write 999 ret 8 read 9991 ret 8 text SIVREK01$' "$out/client.txt"
  done

  # No emulator chosen: the host serves with no reader (OpenReader answers 0 while none is
  # present, the supervisor having found none).
  wait_host_gone || bad "the previous host did not end"
  set_emulator ""
  local answer
  answer=$(run_client "$work/open.txt" open 3; cat "$work/open.txt")
  echo "  $answer"
  check "no reader: OpenReader answers 0" grep -q '^reader 0$' <<<"$answer"
  answer=$(run_client "$work/open.txt" open 1; cat "$work/open.txt")
  check "no reader: the host still serves" grep -q '^reader 0$' <<<"$answer"
  check "the plain server ends when idle" wait_host_gone 150
}

case_clients() {
  wait_host_gone || bad "an earlier host did not end"
  register_plain || return
  set_emulator usb2
  # Two clients at once; Wine may start two servers in the race, the spare one ends when idle.
  run_client "$work/first.txt" open 30 &
  local first=$!
  run_client "$work/second.txt" open 30 &
  local second=$!
  wait "$first"
  local rc1=$?
  wait "$second"
  local rc2=$?
  check "two clients at once: both get the reader ($rc1, $rc2)" test "$rc1" -eq 0 -a "$rc2" -eq 0
  check "both see the same handle" test "$(cat "$work/first.txt")" = "$(cat "$work/second.txt")"
  run_client "$work/sinks.txt" sinks
  local rc=$?
  sed 's/^/  /' "$work/sinks.txt"
  check "Test reaches both sinks with DISPID 1 and a VT_I4 ($rc)" test "$rc" -eq 0
  run_client "$work/bad.txt" bad
  rc=$?
  sed 's/^/  /' "$work/bad.txt"
  check "bad input: every check held and the server kept serving ($rc)" test "$rc" -eq 0
  check "every server ends when idle" wait_host_gone 150
  set_emulator ""
}

case_service() {
  wait_host_gone || bad "an earlier host did not end"
  run_host /UnregServer
  run_host /Service
  check "/Service exits 0 ($host_rc) $host_err" test "$host_rc" -eq 0
  set_emulator usb1
  check "the service is stopped after installation ($(service_state))" test "$(service_state)" = STOPPED
  # Event-log entries of the session's services, as the keeper's trace shows them.
  events() { grep -c "ReportEventW L\"$1\"" "$SIVREK_WINE_DIR/keeper.log"; }
  local started_before stopped_before
  started_before=$(events "Service started")
  stopped_before=$(events "Service stopped")
  # COM starts the stopped service through its AppID.
  run_client "$work/open.txt" open 30
  sed 's/^/  /' "$work/open.txt"
  check "COM started the service and the client got the reader" grep -q '^reader [1-9]' "$work/open.txt"
  check "the service runs ($(service_state))" test "$(service_state)" = RUNNING
  check "\"Service started\" in the event log" test "$(events "Service started")" -gt "$started_before"

  # net stop while a client polls: the supervisor leaves, the status goes to stopped, the
  # client's next call fails cleanly and it reconnects; nothing hangs.
  run_client "$work/poll.txt" poll 60 &
  local poller=$!
  local i
  for i in $(seq 1 300); do grep -q '^polling' "$work/poll.txt.raw" 2>/dev/null && break; sleep 0.1; done
  check "the client polls" grep -q '^polling' "$work/poll.txt.raw"
  local started
  started=$(date +%s)
  timeout 60 wine net stop Sivrek >"$work/net-stop.txt" 2>&1
  local rc=$?
  check "net stop Sivrek exits 0 ($rc) in $(( $(date +%s) - started )) s" test "$rc" -eq 0
  check "status stopped after net stop ($(service_state))" test "$(service_state)" = STOPPED
  check "the service process ended" wait_host_gone 100
  check "\"Service stopped\" in the event log" test "$(events "Service stopped")" -gt "$stopped_before"
  wait "$poller"
  rc=$?
  sed 's/^/  /' "$work/poll.txt"
  check "the polling client ended by itself ($rc)" test "$rc" -eq 0
  check "its next call failed cleanly" grep -q '^call failed 0x' "$work/poll.txt"
  check "it reconnected (COM started the service again)" grep -q '^reconnected$' "$work/poll.txt"
  # Stopped means gone: the process ends right after it reports STOPPED (an installer replaces
  # the file then). Measured from the STOPPED the service manager reports to the process's end.
  run_client "$work/stop.txt" stop Sivrek
  rc=$?
  sed 's/^/  /' "$work/stop.txt"
  local gone
  gone=$(awk '/^stopped-to-exit/ { print $2 }' "$work/stop.txt")
  check "stopped, then gone in ${gone:-?} ms (under 100)" test "$rc" -eq 0 -a -n "$gone" -a "${gone:-1000}" -lt 100
  timeout 60 wine net stop Sivrek >/dev/null 2>&1
  wait_host_gone 100
  run_host /UnregServer
  check "UnregServer removes the service ($host_rc)" key_missing "$services"
  set_emulator ""
}

# A client flooding GetReaderInfo with a bus-bound item from 64 threads while a well-behaved
# client polls the capture and asks for the same item twice a second (com_client polite): the
# polite client's longest calls and images per phase, and Sivrek.exe's memory and threads
# sampled from /proc alongside. The checks are
# generous (a polite call held up behind the flood's bus turns waits seconds); the figures are
# printed. The test runs it on USB kind 1, whose frames share the bus with the information
# requests; FLOOD_KINDS="usb1 camera", FLOOD_THREADS, FLOOD_SECONDS, FLOOD_AFTER, FLOOD_ITEM and
# FLOOD_BYTES (the flood's array) make other runs by hand.
case_flood() {
  wait_host_gone || bad "an earlier host did not end"
  register_plain || return
  local threads=${FLOOD_THREADS:-64} seconds=${FLOOD_SECONDS:-6} quiet=4 after=${FLOOD_AFTER:-3} kind
  for kind in ${FLOOD_KINDS:-usb1}; do
    wait_host_gone || bad "the previous host did not end"
    set_emulator "$kind"
    local out="$work/flood-$kind" samples="$work/flood-$kind.samples"
    : >"$samples"
    timeout 180 wine "$client" polite "$quiet" "$seconds" "$after" "$threads" "${FLOOD_ITEM:-207}" "${FLOOD_BYTES:-64}" >"$out.raw" 2>&1 &
    local polite=$!
    local phase pid rss tasks
    while kill -0 "$polite" 2>/dev/null; do
      phase=quiet
      grep -q '^flooding' "$out.raw" 2>/dev/null && phase=flood
      grep -q '^flood over' "$out.raw" 2>/dev/null && phase=after
      grep -q '^polling' "$out.raw" 2>/dev/null || phase=start
      for pid in $(host_pids); do
        rss=$(awk '/^VmRSS/ { print $2 }' "/proc/$pid/status" 2>/dev/null)
        tasks=$(awk '/^Threads/ { print $2 }' "/proc/$pid/status" 2>/dev/null)
        [ -n "$rss" ] && echo "$phase $pid $rss $tasks" >>"$samples"
      done
      sleep 0.2
    done
    wait "$polite"
    local rc=$?
    tr -d '\r' <"$out.raw" >"$out.txt"
    sed 's/^/  /' "$out.txt"
    check "$kind: the polite client ended well ($rc)" test "$rc" -eq 0
    # Figures per phase: the polite client's longest call and images, the host's largest RSS and
    # thread count (of the busiest process, should Wine have started two), its last thread count.
    local p
    for p in quiet flood after; do
      awk -v p="$p" '$1 == p { if ($3 > rss) rss = $3; if ($4 > t) t = $4; last = $4 }
        END { printf "  host %s: RSS up to %.1f MB, threads up to %d, last %d\n", p, rss / 1024, t, last }' "$samples"
    done
    local quiet_ms flood_ms flood_images
    quiet_ms=$(awk '/^phase quiet/ { print $6 }' "$out.txt")
    flood_ms=$(awk '/^phase flood/ { print $6 }' "$out.txt")
    flood_images=$(awk '/^phase flood/ { print $9 }' "$out.txt")
    check "$kind: images delivered during the flood (${flood_images:-none})" test "${flood_images:-0}" -gt 0
    local info_ms info_refused
    info_ms=$(awk '/^phase flood/ { print $13 }' "$out.txt")
    info_refused=$(awk '/^phase flood/ { print $16 }' "$out.txt")
    # Behind a flooding client's calls without a bound on them, the request waits for all of
    # them (16 s with 64 flooding threads on USB kind 1); the bound leaves a few ahead of it.
    check "$kind: the polite client's information requests during the flood: longest ${info_ms:-none} ms (under 5 s), refused ${info_refused:-none}" \
      awk -v i="${info_ms:-1e9}" -v r="${info_refused:-1}" 'BEGIN { exit !(i < 5000 && r == 0) }'
    check "$kind: the polite client's longest call during the flood ($flood_ms ms) is within 1 s of its longest alone ($quiet_ms ms)" \
      awk -v f="${flood_ms:-1e9}" -v q="${quiet_ms:-0}" 'BEGIN { exit !(f <= q + 1000) }'
  done
  set_emulator ""
  check "every server ends when idle" wait_host_gone 150
}

"case_$case_name"
[ "$failures" -eq 0 ] || { echo "$failures checks failed"; exit 1; }
echo "all checks held"
