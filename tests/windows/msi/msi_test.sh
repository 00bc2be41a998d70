#!/usr/bin/env bash
# The Windows Installer package under Wine, the way an administrator deploys it, in one sequence:
# a silent install with the emulator chosen by a property, a capture through COM, a major
# upgrade and a silent removal, both with the service running (no stop first), a refused
# downgrade, and the package's keys compared with those Sivrek.exe /Service writes.
#
#   msi_test.sh <wine_env.sh> <sivrek.msi> <version> <Sivrek.exe> <com_client.exe> <work folder>
set -uo pipefail
env_file=$1 msi=$2 version=$3 host=$4 client=$5 work=$6
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
build_msi=$here/../../../packaging/windows/build-msi.sh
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

# ---- the packages: this build's, and the same one a patch version higher
IFS=. read -r major minor patch <<<"$version"
higher=$major.$minor.$((patch + 1))
new_msi=$work/sivrek-$higher.msi
bash "$build_msi" "$host" "$higher" "$new_msi" || { echo "FAIL: building $higher"; exit 1; }
property() { msiinfo export "$1" Property 2>/dev/null | tr -d '\r' | awk -v p="$2" '$1 == p { print $2 }'; }
check "the package carries the project's version $version" test "$(property "$msi" ProductVersion)" = "$version"

# ---- helpers
# Wine hands on only the low 8 bits of msiexec's exit code: 1603 arrives as 67.
msiexec_rc() { echo $(( $1 % 256 )); }
key_exists() { wine reg query "$1" >/dev/null 2>&1; }
key_absent() { ! key_exists "$1"; }
packed_guid() {  # the form of a GUID Windows Installer uses in its registry keys
  local g=${1//[\{\}-]/} out="" i
  out=$(rev <<<"${g:0:8}")$(rev <<<"${g:8:4}")$(rev <<<"${g:12:4}")
  for ((i = 16; i < 32; i += 2)); do out+="${g:i+1:1}${g:i:1}"; done
  echo "$out"
}
upgrade_key='HKLM\Software\Microsoft\Windows\CurrentVersion\Installer\UpgradeCodes\'$(packed_guid "$(property "$msi" UpgradeCode)")
products() {  # "<number of products of the upgrade code>/<their DisplayVersions>"
  local n
  n=$(wine reg query "$upgrade_key" 2>/dev/null | tr -d '\r' | grep -c REG_SZ)
  echo "$n/$(wine reg query 'HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall' /s 2>/dev/null | tr -d '\r' |
    awk -F'    ' '/^HKEY/ { name = ""; v = "" } $2 == "DisplayName" { name = $4 }
                  $2 == "DisplayVersion" { v = $4 } name == "Sivrek" && v != "" { print v; name = "" }' |
    sort | tr '\n' ' ' | sed 's/ $//')"
}
service_state() { wine sc query Sivrek 2>/dev/null | tr -d '\r' | awk '/STATE/ { print $4 }'; }
host_pids() {  # the Sivrek.exe processes of this prefix (zombies are gone as far as Windows goes)
  local pid
  for pid in $(pgrep -f 'Sivrek\.exe' 2>/dev/null); do
    case $(ps -o stat= -p "$pid" 2>/dev/null) in Z*) continue ;; esac
    { tr '\0' '\n' <"/proc/$pid/environ"; } 2>/dev/null | grep -qx "WINEPREFIX=$WINEPREFIX" && echo "$pid"
  done
}
capture() {  # capture <name>: one finger through COM, saved
  local out=$work/$1
  mkdir -p "$out"
  timeout 120 wine "$client" capture "$(winepath -w "$out")" 1 early >"$out.raw" 2>&1
  local rc=$?
  tr -d '\r' <"$out.raw" >"$out.txt"
  [ "$rc" -eq 0 ] && grep -Eq '^image 1 (280|256)x360 ' "$out.txt" && [ -s "$out/finger-1.pgm" ] ||
    { sed 's/^/  /' "$out.txt"; return 1; }
}
clsid='HKLM\Software\Classes\CLSID\{6E1D4A70-92C3-4F15-A8B2-3D7C05E91F48}'
libid='{A4C7E213-5B9D-4E06-9F31-72D8B6E0C95A}'
service='HKLM\System\CurrentControlSet\Services\Sivrek'
folder="$WINEPREFIX/drive_c/Program Files/Sivrek"
exe_path='C:\Program Files\Sivrek\Sivrek.exe'
# Every key of the registration, the package's and /Service's alike.
keys=("$clsid" 'HKLM\Software\Classes\Sivrek.FpDevCtl' 'HKLM\Software\Classes\Sivrek.FpDevCtl.1'
      'HKLM\Software\Classes\AppID\{7B3E9C04-AD61-4F2B-9E85-C41D76A0B3F9}'
      'HKLM\Software\Classes\AppID\Sivrek.EXE' "HKLM\\Software\\Classes\\TypeLib\\$libid"
      'HKLM\Software\Classes\Interface\{3F92B8D1-C6A4-4B7E-85D0-E17A2C9F4036}'
      'HKLM\Software\Classes\Interface\{C9E2C2A5-1AD0-4D02-B71D-D7B1B7696776}'
      'HKLM\Software\Classes\Interface\{D05B7E2A-1F48-4C93-B6E7-8A34F9C12D65}'
      'HKLM\Software\Classes\CLSID\{33B67E0B-792C-4A7A-8406-159058E85A35}'
      'HKLM\Software\Classes\Sivrek.Reader' 'HKLM\Software\Classes\Sivrek.Reader.1'
      'HKLM\Software\Classes\Interface\{51578CB1-45EF-4634-B6C3-525E5533D649}'
      'HKLM\Software\Classes\Interface\{4226D02F-2A11-40C4-AB73-74675883894B}'
      'HKLM\Software\Classes\Interface\{BCEE6E26-6303-4684-94E0-13EA6323E205}'
      "$service")
# The keys as "key |" lines and their values as "key | name | type | data" lines, sorted. Left out are the values that differ by
# who writes them, not by what is registered: the type library's title (the IDL's help string
# for /Service), its FLAGS and HELPDIR's trailing '\' (what RegisterTypeLib makes of the
# library), DependOnService (Wine's service manager keeps no dependencies), the quotes of
# ImagePath (Wine's msi writes it unquoted), and what the service manager adds at run time.
dump_keys() {
  local key
  for key in "${keys[@]}"; do wine reg query "$key" /s 2>/dev/null; done | tr -d '\r' |
    awk -F'    ' '/^HKEY/ { key = $0; print key " |"; next }
      NF >= 3 && $3 ~ /^REG_/ { print key " | " $2 " | " $3 " | " $4 }' |
    sed -E -e '/TypeLib\\[^|]*\\1\.0 \| \(Default\) \|/d' -e '/\\1\.0\\FLAGS \|/d' \
           -e 's/(\\HELPDIR \| \(Default\) \| REG_SZ \| .*)\\$/\1/' \
           -e '/\| DependOnService \|/d' -e 's/(\| ImagePath \| REG_[A-Z_]+ \| )"(.*)"$/\1\2/' \
           -e '/\\Services\\Sivrek\\(Enum|Security)/d' -e '/\| (WOW64|PreshutdownTimeout|FailureActions) \|/d' |
    sort
}

# ---- start clean: no registration of the build's Sivrek.exe, no host running
wine "$host" /UnregServer >/dev/null 2>&1
wine reg delete 'HKLM\Software\Sivrek' /f >/dev/null 2>&1

# ---- install
wine msiexec /i "$(winepath -w "$msi")" /qn EMULATOR=camera /l*v "$(winepath -w "$work/install.log")"
rc=$(msiexec_rc $?)
check "msiexec /i /qn EMULATOR=camera: exit 0 (got $rc)" test "$rc" = 0
check "Sivrek.exe in Program Files\\Sivrek" cmp -s "$folder/Sivrek.exe" "$host"
check "the service runs after the install ($(service_state))" test "$(service_state)" = RUNNING
check "Emulator = camera" test "$(wine reg query 'HKLM\Software\Sivrek' /v Emulator 2>/dev/null | tr -d '\r' | awk '/Emulator/ { print $3 }')" = camera
check "one product, version $version ($(products))" test "$(products)" = "1/$version"
check "a COM client captures a finger" capture capture-installed
dump_keys >"$work/package.keys"
check "the package wrote the class and the service" grep -q 'LocalServer32 | (Default) | REG_SZ | "C:' "$work/package.keys"

# ---- major upgrade, the service running
wine msiexec /i "$(winepath -w "$new_msi")" /qn EMULATOR=camera /l*v "$(winepath -w "$work/upgrade.log")"
rc=$(msiexec_rc $?)
check "upgrade to $higher with the service running: exit 0 (got $rc)" test "$rc" = 0
check "one product left, version $higher ($(products))" test "$(products)" = "1/$higher"
check "Sivrek.exe, class and service there after the upgrade" \
  test -f "$folder/Sivrek.exe" -a -n "$(wine reg query "$clsid\\LocalServer32" 2>/dev/null)" -a -n "$(service_state)"
check "a capture after the upgrade" capture capture-upgraded

# ---- downgrade
wine msiexec /i "$(winepath -w "$msi")" /qn EMULATOR=camera
rc=$(msiexec_rc $?)
check "downgrade to $version refused: 1603 (67 through Wine, got $rc)" test "$rc" = 67
check "still one product, version $higher ($(products))" test "$(products)" = "1/$higher"

# ---- removal, the service running
check "the service runs before the removal ($(service_state))" test "$(service_state)" = RUNNING
wine msiexec /x "$(property "$new_msi" ProductCode)" /qn /l*v "$(winepath -w "$work/remove.log")"
rc=$(msiexec_rc $?)
check "msiexec /x /qn with the service running: exit 0 (got $rc)" test "$rc" = 0
check "no Sivrek folder left" test ! -e "$folder"
for key in "${keys[@]}" 'HKLM\Software\Sivrek' "$upgrade_key"; do
  check "removed: $key" key_absent "$key"
done
check "no product left ($(products))" test "$(products)" = "0/"
check "no Sivrek.exe process left" test -z "$(host_pids)"

# ---- the package's keys equal those of Sivrek.exe /Service at the same place
mkdir -p "$folder"
cp "$host" "$folder/Sivrek.exe"
wine "$folder/Sivrek.exe" /Service >/dev/null 2>&1
check "Sivrek.exe /Service in Program Files\\Sivrek exits 0" test $? -eq 0
dump_keys >"$work/service.keys"
if diff -u "$work/package.keys" "$work/service.keys" >"$work/keys.diff"; then
  echo "ok: the package's keys equal those of /Service ($(wc -l <"$work/package.keys") values)"
else
  echo "FAIL: the package's keys differ from those of /Service (- package, + /Service):"
  sed 's/^/  /' "$work/keys.diff"
  failures=$((failures + 1))
fi
wine "$folder/Sivrek.exe" /UnregServer >/dev/null 2>&1
rm -rf "$folder"

[ "$failures" -eq 0 ] || { echo "$failures checks failed"; exit 1; }
echo "all checks held"
