#!/bin/sh
# stravel-bench invoke: a write command waits for its completion (git sees the new branch when
# the process ends), a read command answers with the product's JSON, standard output holds
# only JSON lines, and a refused command makes the exit code 1. usage: check_invoke.sh STRAVEL-BENCH
set -eu
bench=$1
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
export GIT_CONFIG_NOSYSTEM=1 GIT_CONFIG_GLOBAL=/dev/null LC_ALL=C
fail() { echo "check_invoke: $*" >&2; exit 1; }

git init -q -b main "$dir/r"
git -C "$dir/r" config user.name T
git -C "$dir/r" config user.email t@example.com
echo one > "$dir/r/f.txt"
git -C "$dir/r" add f.txt
git -C "$dir/r" commit -qm one
echo two >> "$dir/r/f.txt"
git -C "$dir/r" commit -qam two
head=$(git -C "$dir/r" rev-parse HEAD)
parent=$(git -C "$dir/r" rev-parse HEAD~1)

"$bench" invoke --app-dir "$dir/app" --open "$dir/r" \
    create_branch '{"args":{"new_branch_name":"topic","source_ref":"refs/heads/main","switch_after_creation":false}}' \
    get_commit_history_page "{\"startCommitOid\":\"$head\",\"pageSize\":5}" >"$dir/out" 2>"$dir/err" ||
    fail "exit $? ($(tail -3 "$dir/err"))"
grep -qx '{"command":"create_branch","reply":null}' "$dir/out" || fail "no create_branch reply: $(cat "$dir/out")"
[ "$(git -C "$dir/r" rev-parse refs/heads/topic)" = "$head" ] || fail "topic was not created at HEAD"
page=$(grep '^{"command":"get_commit_history_page","reply":' "$dir/out") || fail "no history reply"
case $page in *"$head"*"$parent"*) ;; *) fail "history reply lacks the two commits: $page" ;; esac
grep -q '^{"event":' "$dir/out" || fail "no state event"
if grep -v '^{' "$dir/out" >/dev/null; then fail "standard output holds more than JSON lines"; fi

set +e
"$bench" invoke --app-dir "$dir/app" no_such_command '{}' >"$dir/out" 2>"$dir/err"
rc=$?
set -e
[ "$rc" = 1 ] || fail "exit $rc for an unknown command"
grep -q '^{"command":"no_such_command","error":' "$dir/out" || fail "no error line: $(cat "$dir/out")"
echo "check_invoke: ok"
