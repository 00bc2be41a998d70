#!/usr/bin/env bash
# The Debian package as an administrator meets it: scripts/package builds it with debhelper and
# lintian finds nothing; dpkg installs it on this machine (the daemon's user, its state folder,
# the manual pages, the polkit actions, a unit systemd accepts), and removing and purging it
# leaves none of its files behind. It installs on the machine, so it runs only as root and only
# where the package is not installed already; it exits 77 (skipped) otherwise.
#   check_package.sh SOURCE_DIR WORK_DIR
set -euo pipefail
source=$1
work=$2
skip() { echo "check_package: skipped: $1"; exit 77; }
[ "$(id -u)" -eq 0 ] || skip "installing a package needs root"
for tool in dpkg-buildpackage dh lintian; do
  command -v $tool >/dev/null || skip "$tool is missing (scripts/deps/packaging.txt)"
done
if dpkg-query -W -f='${Status}' sivrek 2>/dev/null | grep -q 'installed'; then
  skip "the package sivrek is installed on this machine already"
fi

rm -rf "$work"
"$source/scripts/package" --no-deps --out "$work"
deb=$(ls "$work"/sivrek_*.deb | grep -v dbgsym | head -n 1)

fail=0
expect() { if ! eval "$2"; then echo "check_package: $1"; fail=1; fi; }
purge() { dpkg --purge sivrek >/dev/null 2>&1 || true; }
trap purge EXIT
mapfile -t files < <(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { sub(/^\./, "", $6); print $6 }')

dpkg -i "$deb"
expect "dpkg configured it" "dpkg-query -W -f='\${Status}' sivrek | grep -qx 'install ok installed'"
expect "the daemon's user" "getent passwd sivrek >/dev/null"
expect "the daemon's group" "getent group sivrek >/dev/null"
expect "the state folder is the daemon's" "[ \"\$(stat -c %U:%G /var/lib/sivrek)\" = sivrek:sivrek ]"
expect "man sivrekd shows its page" "man -w sivrekd | grep -q /usr/share/man/man8/sivrekd.8"
expect "man sivrekctl shows its page" \
  "MANWIDTH=80 man sivrekctl 2>/dev/null | grep -q 'command-line client'"
expect "the installed programs tell their version" \
  "sivrekd --version | grep -q '^sivrekd ' && sivrekctl --version | grep -q '^sivrekctl '"
expect "polkit's actions" "[ -f /usr/share/polkit-1/actions/org.sivrek.Sivrek1.policy ]"
if [ -d /run/systemd/system ]; then
  expect "systemd accepts the unit" "systemd-analyze verify /lib/systemd/system/sivrekd.service"
fi

dpkg --remove sivrek >/dev/null
for f in "${files[@]}"; do
  expect "$f is gone after removal" "[ ! -e '$f' ]"
done
mkdir -p /var/lib/sivrek && echo log >/var/lib/sivrek/QvFingerLog.txt
dpkg --purge sivrek >/dev/null
expect "purge takes the state folder" "[ ! -e /var/lib/sivrek ]"
expect "purge takes the configuration folder" "[ ! -e /etc/sivrek ]"
expect "nothing of it is known to dpkg" "! dpkg-query -W sivrek >/dev/null 2>&1 || \
  [ -z \"\$(dpkg-query -W -f='\${Status}' sivrek | grep -v not-installed)\" ]"
exit $fail
