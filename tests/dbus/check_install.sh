#!/usr/bin/env bash
# cmake --install puts everything in place: the programs, the unit (sandboxed, reaching USB, on
# the installed daemon), the bus policy and activation file, the interface's XML, the polkit
# actions and rule, the udev rule, the daemon's user, the state and configuration folders, the
# manual pages. Installs into a scratch DESTDIR.
#   check_install.sh BUILD_DIR PREFIX
set -euo pipefail
build=$1
prefix=$2
dest=$(mktemp -d)
trap 'rm -rf "$dest"' EXIT
DESTDIR=$dest cmake --install "$build" >/dev/null

fail=0
expect() { if ! eval "$2"; then echo "check_install: $1"; fail=1; fi; }
unit=$dest/lib/systemd/system/sivrekd.service
expect "sivrekd is installed and runs" "'$dest$prefix/sbin/sivrekd' --help | grep -q org.sivrek.Sivrek1"
expect "sivrekctl is installed and runs" "'$dest$prefix/bin/sivrekctl' --help | grep -q -- --session"
expect "the unit starts the installed daemon" "grep -qx 'ExecStart=$prefix/sbin/sivrekd' '$unit'"
for option in Type=notify BusName=org.sivrek.Sivrek1 User=sivrek StateDirectory=sivrek \
              ConfigurationDirectory=sivrek ProtectSystem=strict PrivateTmp=yes NoNewPrivileges=yes \
              DevicePolicy=closed 'DeviceAllow=char-usb_device rw' \
              'DeviceAllow=char-video4linux rw'; do
  expect "the unit has $option" "grep -qx '$option' '$unit'"
done
expect "the unit does not hide the USB nodes" "! grep -q '^PrivateDevices=yes' '$unit'"
policy=$dest/usr/share/dbus-1/system.d/org.sivrek.Sivrek1.conf
expect "the policy lets the daemon's user own the name" \
  "grep -A1 '<policy user=\"sivrek\">' '$policy' | grep -q 'allow own=\"org.sivrek.Sivrek1\"'"
activation=$dest/usr/share/dbus-1/system-services/org.sivrek.Sivrek1.service
expect "activation names the bus name" "grep -qx 'Name=org.sivrek.Sivrek1' '$activation'"
expect "activation starts the unit" "grep -qx 'SystemdService=sivrekd.service' '$activation'"
expect "activation runs the installed daemon" "grep -qx 'Exec=$prefix/sbin/sivrekd' '$activation'"
expect "the interface's XML is installed" "[ -f '$dest/usr/share/dbus-1/interfaces/org.sivrek.Sivrek1.FpDevCtl.xml' ]"
expect "the polkit actions" \
  "grep -q 'action id=\"org.sivrek.Sivrek1.capture\"' '$dest/usr/share/polkit-1/actions/org.sivrek.Sivrek1.policy'"
expect "the polkit rule for the group" "grep -q 'isInGroup(\"sivrek\")' '$dest/usr/share/polkit-1/rules.d/60-sivrek.rules'"
expect "the udev rule gives the group the readers" \
  "grep -q 'ATTR{idVendor}==\"3a91\".*GROUP=\"sivrek\"' '$dest/lib/udev/rules.d/70-sivrek.rules'"
expect "the udev rule gives the group the camera readers' video nodes" \
  "grep -q 'SUBSYSTEM==\"video4linux\", ATTRS{idVendor}==\"3a91\".*GROUP=\"sivrek\"' '$dest/lib/udev/rules.d/70-sivrek.rules'"
expect "sysusers makes the daemon's user" "grep -q '^u sivrek ' '$dest/usr/lib/sysusers.d/sivrek.conf'"
expect "tmpfiles makes the state folder the daemon's" \
  "grep -q '^d /var/lib/sivrek 0750 sivrek sivrek' '$dest/usr/lib/tmpfiles.d/sivrek.conf'"
expect "the manual pages" "[ -f '$dest$prefix/share/man/man8/sivrekd.8' ] && [ -f '$dest$prefix/share/man/man1/sivrekctl.1' ]"
expect "the configuration folder" "[ -d '$dest/etc/sivrek' ]"
expect "the state folder" "[ -d '$dest/var/lib/sivrek' ]"
exit $fail
