#!/usr/bin/env bash
# Inside the Xvfb display: a window manager (so minimise and maximise behave as on a desktop),
# then the tests in a private D-Bus session.
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
wm_pid=""
if command -v openbox >/dev/null; then
  openbox --sm-disable >/dev/null 2>&1 &
  wm_pid=$!
  # Until it manages the screen (it names itself on the root window), or has gone; two minutes
  # only against a hang.
  deadline=$((SECONDS + 120))
  until xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id'; do
    if ! kill -0 "$wm_pid" 2>/dev/null; then echo "end-to-end: openbox ended at its start" >&2; break; fi
    if [ "$SECONDS" -ge "$deadline" ]; then echo "end-to-end: waited 2 minutes for openbox to manage the screen" >&2; break; fi
    sleep 0.1
  done
fi
dbus-run-session -- node "$here/run.mjs" "$@" 2> >(grep -v -e '^dbus-daemon' -e 'SpiRegistry' >&2)
status=$?
[ -n "$wm_pid" ] && kill "$wm_pid" 2>/dev/null
exit $status
