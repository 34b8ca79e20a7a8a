#!/usr/bin/env bash
# Deep-history benchmark in the real window (see history_scroll.mjs). Needs the release build and
# the end-to-end tools (tests/e2e/run.sh lists them).
# Usage: bench/window/run.sh [binary] [history repository folder]
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
binary="$(realpath "${1:-$root/build/release/app/git-stravel}")"
repo="${2:-${HISTORY_REPO:-/tmp/stravel-history-82k}}"
(cd "$root/tests/e2e" && { [ -d node_modules/selenium-webdriver ] || npm ci --no-audit --no-fund >/dev/null; }) || exit 1
export NO_AT_BRIDGE=1 WEBKIT_DISABLE_DMABUF_RENDERER=1 LIBGL_ALWAYS_SOFTWARE=1
exec xvfb-run -a -s "-screen 0 1600x1000x24 -nolisten tcp" \
  dbus-run-session -- node "$here/history_scroll.mjs" "$binary" "$repo"
