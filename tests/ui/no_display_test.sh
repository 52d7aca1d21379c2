#!/bin/sh
# The window started where it can open no display: Qt's own words, then ours naming what is
# missing, and a plain exit status instead of an abort. One case with no display named at
# all, one with a display that is not there.
# Usage: no_display_test.sh PROGRAM
program=$1
failures=0

check() {
  name=$1
  expected=$2
  shift 2
  err=$(env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM -u XDG_SESSION_TYPE "$@" \
    "$program" 2>&1 >/dev/null </dev/null)
  status=$?
  if [ "$status" -ne 1 ]; then
    echo "$name: exit status $status, expected 1" >&2
    failures=$((failures + 1))
  fi
  case $err in
    *"tolvane: $expected"*) ;;
    *)
      printf '%s: standard error lacks "tolvane: %s":\n%s\n' "$name" "$expected" "$err" >&2
      failures=$((failures + 1))
      ;;
  esac
}

check NoDisplaySet "no display to open the window on: DISPLAY and WAYLAND_DISPLAY are not set."
check DisplayNotThere "the window could not be opened on the display (DISPLAY=:97)." DISPLAY=:97

if [ "$failures" -ne 0 ]; then
  echo "$failures failed" >&2
  exit 1
fi
echo "2 passed, 0 failed"
