#!/usr/bin/env bash
# Each program's manual page lists every option its --help shows, and man reads it without a
# warning.
#   check_man_pages.sh PROGRAM PAGE [PROGRAM PAGE ...]
set -euo pipefail
fail=0
while [ $# -ge 2 ]; do
  program=$1
  page=$2
  shift 2
  name=$(basename "$program")
  mapfile -t options < <("$program" --help | grep -o -- '--[a-z][a-z-]*' | sort -u)
  if [ ${#options[@]} -lt 3 ]; then
    echo "check_man_pages: $name --help shows no options"
    fail=1
  fi
  for option in "${options[@]}"; do
    # In roff a dash is written \-.
    if ! grep -qF -- "${option//-/\\-}" "$page"; then
      echo "check_man_pages: $name's page $(basename "$page") does not list $option"
      fail=1
    fi
  done
  warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l "$page" 2>&1 >/dev/null || true)
  if [ -n "$warnings" ]; then
    echo "check_man_pages: man warns about $(basename "$page"): $warnings"
    fail=1
  fi
  if ! LC_ALL=C.UTF-8 MANWIDTH=80 man -l "$page" 2>/dev/null | grep -q "^NAME"; then
    echo "check_man_pages: $(basename "$page") has no NAME section as man shows it"
    fail=1
  fi
done
exit $fail
