#!/bin/sh
# Standard output of stravel-bench carries the JSON alone: a warning logged while a command runs
# (here: no temporary folder for the configuration search paths) goes to standard error.
# usage: check_json_stdout.sh STRAVEL-BENCH
set -eu
bench=$1
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
fail() { echo "check_json_stdout: $*" >&2; exit 1; }

git init -q -b main "$dir/r"
git -C "$dir/r" -c user.name=T -c user.email=t@example.com commit -q --allow-empty -m first
(
    unset XDG_RUNTIME_DIR
    GIT_CONFIG_NOSYSTEM=1 TMPDIR="$dir/missing" "$bench" branches "$dir/r" >"$dir/out" 2>"$dir/err"
) || fail "branches failed: $(cat "$dir/err")"
grep -q "No folder for the configuration search paths" "$dir/err" || fail "no warning on standard error"
python3 -c 'import json, sys; json.load(open(sys.argv[1]))' "$dir/out" 2>/dev/null ||
    fail "standard output is not JSON alone: $(head -c 300 "$dir/out")"
