#!/usr/bin/env bash
# A client of Sivrek.Reader under Wine against Sivrek.exe as a plain COM server on the emulated
# camera: capture.vbs or capture.js through wine cscript, or late_bound.exe (C++, by name). Each
# takes one finger, reads items, sends codes, saves the image as PNG and BMP and makes a bad call;
# the output and the files are checked here. (Wine's cscript shows no script error and ends 0
# after one: the lines are what tells.)
#   script_test.sh <wine_env.sh> <Sivrek.exe> <vbscript|jscript|cpp|early> <client> <work folder>
# early: early_bound.exe through IFpDevCtl, which only takes an image.
set -uo pipefail
env_file=$1 host=$2 engine=$3 client=$4 work=$5
# shellcheck source=/dev/null
. "$env_file"
[ -f "$SIVREK_WINE_DIR/session" ] || { echo "no Wine session (wine_session_start)" >&2; exit 1; }
rm -rf "$work"
mkdir -p "$work"
work=$(cd "$work" && pwd)

failures=0
check() {  # description, command...
  local what=$1
  shift
  if "$@"; then echo "ok: $what"; else echo "FAIL: $what"; failures=$((failures + 1)); fi
}
host_gone() {  # no Sivrek.exe of this prefix left (a plain server ends 6 s after its last object)
  local i pid left
  for i in $(seq 1 150); do
    left=0
    for pid in $(pgrep -f 'Sivrek\.exe' 2>/dev/null); do
      case $(ps -o stat= -p "$pid" 2>/dev/null) in Z*) continue ;; esac
      { tr '\0' '\n' <"/proc/$pid/environ"; } 2>/dev/null | grep -qx "WINEPREFIX=$WINEPREFIX" && left=1
    done
    [ "$left" = 0 ] && return 0
    sleep 0.1
  done
  return 1
}

host_gone || echo "note: an earlier host still runs"
wine "$host" /UnregServer >/dev/null 2>&1
wine "$host" /RegServer >/dev/null 2>&1 || { echo "FAIL: /RegServer"; exit 1; }
wine reg add 'HKLM\Software\Sivrek' /v Emulator /d camera /f >/dev/null 2>&1

folder=$(winepath -w "$work")
case $engine in
  vbscript | jscript) timeout 120 wine cscript //nologo "$(winepath -w "$client")" "$folder" >"$work/out.raw" 2>&1 ;;
  cpp | early) timeout 120 wine "$client" "$folder" >"$work/out.raw" 2>&1 ;;
esac
rc=$?
tr -d '\r' <"$work/out.raw" >"$work/out.txt"
sed 's/^/  /' "$work/out.txt"
check "$engine: exit 0 ($rc)" test "$rc" -eq 0
has() { grep -Eq "$1" "$work/out.txt"; }
if [ "$engine" = early ]; then
  check "an image came, 280x360 or 256x360, into an Empty VARIANT" has '^image (280|256)x360$'
  wine "$host" /UnregServer >/dev/null 2>&1
  [ "$failures" -eq 0 ] || { echo "$failures checks failed"; exit 1; }
  echo "all checks held"
  exit 0
fi
check "Open gives the handle" has '^reader [1-9][0-9]*$'
check "items: the product name as text, width and height as numbers" has '^product Sivrek .+, (280|256) x 360$'
check "an image came, 280x360 or 256x360" has '^image (280|256)x360, centre grey [0-9]+$'
check "CtrlReader 991 answers 0" has '^control 991 0$'
check "a block written into the EEPROM" has '^block 999 8$'
check "and read back" has '^block 9991 8 C8 00 00 00 08 00 53 49 56 52 45 4B 30 31$'
check "a bad call raises a readable error" has '^error 80070057 There is no information item 12345$'
check "the client got to its end" has '^done$'
if [ "$engine" = cpp ]; then
  check "the byte array of item 1921 and of the image" has '^ids bytes$'
  check "the image as bytes" has '^image bytes (100800|92160)$'
  check "events connected through the class's type information" has '^events connected$'
  check "ActionQueued came" has '^events queued [1-9]'
fi

# The files: a grey PNG and a 24-bit BMP of the image's size, and not flat.
width=$(sed -nE 's/^image ([0-9]+)x360.*/\1/p' "$work/out.txt")
u32be() { od -An -tu1 -j "$2" -N4 "$1" | awk '{ print $1 * 16777216 + $2 * 65536 + $3 * 256 + $4 }'; }
u32le() { od -An -tu1 -j "$2" -N4 "$1" | awk '{ print $4 * 16777216 + $3 * 65536 + $2 * 256 + $1 }'; }
png=$work/finger.png bmp=$work/finger.bmp
check "finger.png: a PNG of ${width:-?}x360, 8-bit grey" \
  test "$(head -c 8 "$png" 2>/dev/null | od -An -tx1 | tr -d ' ')" = 89504e470d0a1a0a \
    -a "$(u32be "$png" 16 2>/dev/null)x$(u32be "$png" 20 2>/dev/null)" = "${width:-?}x360" \
    -a "$(od -An -tu1 -j 24 -N2 "$png" 2>/dev/null | tr -s ' ')" = " 8 0"
check "finger.bmp: a BMP of ${width:-?}x360" \
  test "$(head -c 2 "$bmp" 2>/dev/null)" = BM -a "$(u32le "$bmp" 18 2>/dev/null)x$(u32le "$bmp" 22 2>/dev/null)" = "${width:-?}x360"
not_flat() {  # many grey values over a wide range in the BMP's pixels
  od -An -v -tu1 -j 54 "$1" | tr -s ' ' '\n' | awk 'NF { seen[$1] = 1; if (min == "" || $1 < min) min = $1; if ($1 > max) max = $1 }
    END { n = 0; for (v in seen) n++; print "  grey values " n ", range " min "-" max; exit !(n >= 32 && max - min >= 64) }'
}
check "the saved image is not flat" not_flat "$bmp"

wine "$host" /UnregServer >/dev/null 2>&1
wine reg delete 'HKLM\Software\Sivrek' /v Emulator /f >/dev/null 2>&1
[ "$failures" -eq 0 ] || { echo "$failures checks failed"; exit 1; }
echo "all checks held"
