#!/bin/sh
# stravel-bench op on a conflicting cherry-pick: each --on-conflict choice ends as it should,
# with git as the judge of the repository afterwards. usage: check_op.sh STRAVEL-BENCH
set -eu
bench=$1
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
export GIT_CONFIG_NOSYSTEM=1 GIT_CONFIG_GLOBAL=/dev/null LC_ALL=C
fail() { echo "check_op: $*" >&2; exit 1; }

make_repo() {
    rm -rf "$dir/r"
    git init -q -b main "$dir/r"
    cd "$dir/r"
    git config user.name T
    git config user.email t@example.com
    printf 'a\nb\nc\n' > f.txt
    git add f.txt
    git commit -qm base
    git branch feature
    printf 'a\nmain\nc\n' > f.txt
    git commit -qam main
    git checkout -q feature
    printf 'a\nfeature\nc\n' > f.txt
    git commit -qam feature
    git checkout -q main
    pick=$(git rev-parse feature)
    args="{\"commit_ids\":[\"$pick\"],\"target_branch_ref\":\"refs/heads/main\"}"
}

expect_exit() {
    want=$1
    shift
    set +e
    out=$("$@" 2>"$dir/err")
    rc=$?
    set -e
    [ "$rc" = "$want" ] || fail "exit $rc instead of $want: $* ($(cat "$dir/err"))"
}

make_repo
main=$(git rev-parse main)
expect_exit 1 "$bench" op . cherry_pick_commits "$args"
echo "$out" | tail -n 1 | grep -q '"report":{"type":"Cancelled"}' || fail "abort report: $out"
[ "$(git rev-parse main)" = "$main" ] || fail "abort moved main"
[ -z "$(git status --porcelain)" ] || fail "abort left changes"

expect_exit 0 "$bench" op . cherry_pick_commits "$args" --on-conflict theirs
[ "$(cat f.txt)" = "$(printf 'a\nfeature\nc')" ] || fail "theirs: $(cat f.txt)"
[ "$(git rev-parse main~1)" = "$main" ] || fail "theirs: main not one commit ahead"

make_repo
expect_exit 0 "$bench" op . cherry_pick_commits "$args" --on-conflict ours
[ "$(cat f.txt)" = "$(printf 'a\nmain\nc')" ] || fail "ours: $(cat f.txt)"

make_repo
expect_exit 3 "$bench" op . cherry_pick_commits "$args" --on-conflict pause
git status | grep -q "cherry-pick" || fail "pause: git sees no cherry-pick in progress"
[ "$(git diff --name-only --diff-filter=U)" = "f.txt" ] || fail "pause: f.txt is not unmerged"

expect_exit 2 "$bench" op . no_such_command '{}'
expect_exit 2 "$bench" op . cherry_pick_commits '{"commit_ids":[]}'
expect_exit 2 "$bench" op . cherry_pick_commits "$args" --on-conflict maybe
echo "check_op: ok"
