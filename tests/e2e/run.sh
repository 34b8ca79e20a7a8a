#!/usr/bin/env bash
# End-to-end tests: git-stravel (release build) in a real window under Xvfb, driven through
# WebKitWebDriver. Usage: tests/e2e/run.sh [binary] [name filter]
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
binary="${1:-${STRAVEL_BIN:-$root/build/release/app/git-stravel}}"
filter="${2:-}"
if [ ! -x "$binary" ]; then
  echo "end-to-end: $binary is missing (make release)" >&2
  echo "0 passed, 1 failed"
  exit 1
fi
binary="$(realpath "$binary")"
for tool in WebKitWebDriver xvfb-run dbus-run-session node; do
  if ! command -v "$tool" >/dev/null; then
    echo "end-to-end: $tool is missing (scripts/install-deps.sh)" >&2
    echo "0 passed, 1 failed"
    exit 1
  fi
done
cd "$here"
if [ ! -d node_modules/selenium-webdriver ]; then npm ci --no-audit --no-fund >/dev/null || exit 1; fi
# No accessibility bus in the test session; software rendering under Xvfb.
export NO_AT_BRIDGE=1
export WEBKIT_DISABLE_DMABUF_RENDERER=1
export LIBGL_ALWAYS_SOFTWARE=1
exec xvfb-run -a -s "-screen 0 1600x1000x24 -nolisten tcp" "$here/session.sh" "$binary" "$filter"
