#!/usr/bin/env bash
# Inside the Xvfb display: a window manager (so minimise and maximise behave as on a desktop),
# then the tests in a private D-Bus session.
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
wm_pid=""
if command -v openbox >/dev/null; then
  openbox --sm-disable >/dev/null 2>&1 &
  wm_pid=$!
  sleep 0.5
fi
dbus-run-session -- node "$here/run.mjs" "$@" 2> >(grep -v -e '^dbus-daemon' -e 'SpiRegistry' >&2)
status=$?
[ -n "$wm_pid" ] && kill "$wm_pid" 2>/dev/null
exit $status
