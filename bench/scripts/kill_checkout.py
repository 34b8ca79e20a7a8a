#!/usr/bin/env python3
"""SIGKILL of `stravel-bench op` in the middle of a write.

Not a test: it shows what a kill can still leave (see README) and that git recovers it.

1. A switch killed at several progress lines of its checkout. For each kill point it prints
   whether HEAD/branch/index are the old or the new ones, whether `.git/index.lock` is left,
   and how many files `git status` shows as changed; then it removes the lock, runs
   `git reset --hard` and checks the repository is clean at HEAD again.
2. With strace (skipped without it): a switch, a cherry-pick onto the checked-out branch and a
   cherry-pick whose conflict is put on disk, each killed just before its 1st, 2nd, ... rename
   (every lock file is renamed into place: index, branch, HEAD, state files; and every file the
   working-tree writer writes, from its temporary name; strace counts each call apart, so the
   writer's renameat and the locks' rename are killed in series of their own). It prints the
   rename and every lock or temporary file left, applies the README's mend (remove the locks,
   `git reset --hard` when the index lock was left, abort a cherry-pick in progress with our
   abort and, on a copy, with `git cherry-pick --abort`) and checks the repository is whole:
   clean, HEAD on main, and `git commit` works. The switch is also killed as it makes a file at
   its name once the old one went (at the creation: that name is missing until the mend).
   A discard (of some paths, and of everything) of changed, deleted and untracked files, killed
   just before each of the writer's renames and removals: no tracked file may be missing (each
   holds its change or HEAD's content); then the README's mend (the lock and temporary files
   removed, the same discard run again) must leave the tree clean at HEAD.
3. With strace: our abort of a paused operation (our own conflict put on disk, git's stopped
   cherry-pick sequence, rebase and merge) killed just before each of its renames and each of
   its removals (unlink, rmdir; and the writer's renameat and unlinkat, in series of their own). It prints what each kill left and applies the README's mend
   (the locks and temporary files removed, `git restore --source=HEAD --staged --worktree :/`
   when the index lock was left),
   then runs our abort again and, on a copy, git's own, where an operation is still in
   progress; each must end where the operation started: HEAD on its branch at its commit and a
   clean tree.

usage: kill_checkout.py STRAVEL-BENCH [FILES] [KILL-AT-LINES...] [--every K] [--require-strace]

--every K kills before every K-th rename or removal only (the 1st, the (K+1)-th, ...) and before
the last one of each run: a shorter run that still covers the start and the end of each write.
--require-strace fails where strace is missing instead of skipping parts 2 and 3.
"""
import argparse
import os
import shutil
import signal
import subprocess
import sys
import tempfile

ENV = dict(os.environ, GIT_CONFIG_NOSYSTEM="1", GIT_CONFIG_GLOBAL="/dev/null", LC_ALL="C",
           GIT_AUTHOR_DATE="1700000000 +0000", GIT_COMMITTER_DATE="1700000000 +0000")


def git(repo, *args, check=True):
    return subprocess.run(["git", *args], cwd=repo, env=ENV, check=check, capture_output=True, text=True).stdout


def make_repo(path, files):
    git(tempfile.gettempdir(), "init", "-q", "-b", "main", path)
    git(path, "config", "user.name", "T")
    git(path, "config", "user.email", "t@example.com")
    os.makedirs(os.path.join(path, "d"))
    for i in range(files):
        with open(os.path.join(path, "d", f"f{i:05}"), "w") as f:
            f.write(f"main {i}\n" * 200)
    git(path, "add", "-A")
    git(path, "commit", "-qm", "main")
    git(path, "checkout", "-qb", "other")
    for i in range(files):
        with open(os.path.join(path, "d", f"f{i:05}"), "w") as f:
            f.write(f"other {i}\n" * 200)
    git(path, "commit", "-qam", "other")
    git(path, "checkout", "-q", "main")


def kill_at(bench, template, work, line_no):
    repo = os.path.join(work, f"kill-{line_no}")
    shutil.copytree(template, repo, symlinks=True)
    old_head = git(repo, "rev-parse", "HEAD").strip()
    proc = subprocess.Popen([bench, "op", repo, "switch_workspace_branch", '{"branch_ref":"refs/heads/other"}'],
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, env=ENV)
    seen = 0
    killed = False
    for line in proc.stderr:
        if line.startswith("progress") and "Checking out" in line:
            seen += 1
            if seen >= line_no:
                proc.send_signal(signal.SIGKILL)
                killed = True
                break
    proc.wait()
    head_ref = git(repo, "symbolic-ref", "-q", "HEAD", check=False).strip()
    head = git(repo, "rev-parse", "HEAD").strip()
    lock = os.path.exists(os.path.join(repo, ".git", "index.lock"))
    changed = len([l for l in git(repo, "status", "--porcelain").splitlines() if l])
    state = "old" if head == old_head else "new"
    print(f"kill at progress line {line_no}: killed={killed} HEAD={head_ref} ({state}) "
          f"index.lock={'left' if lock else 'none'} changed-files={changed}")
    if lock:
        os.remove(os.path.join(repo, ".git", "index.lock"))
    git(repo, "reset", "-q", "--hard")
    left = git(repo, "status", "--porcelain", "--untracked-files=no").strip()
    if left:
        print(f"  NOT recovered by git reset --hard: {left[:200]}")
        return False
    return True


def make_pick_repo(path, files):
    """main: f.txt changed; other (from main) changes d/*; feature (from the base) conflicts on f.txt."""
    git(tempfile.gettempdir(), "init", "-q", "-b", "main", path)
    git(path, "config", "user.name", "T")
    git(path, "config", "user.email", "t@example.com")
    os.makedirs(os.path.join(path, "d"))

    def write(name, text):
        with open(os.path.join(path, name), "w") as f:
            f.write(text)
    write("f.txt", "a\nb\nc\n")
    for i in range(files):
        write(f"d/f{i:05}", f"base {i}\n")
    git(path, "add", "-A")
    git(path, "commit", "-qm", "base")
    git(path, "branch", "feature")
    write("f.txt", "a\nmain\nc\n")
    git(path, "commit", "-qam", "main")
    git(path, "checkout", "-qb", "other")
    for i in range(files):
        write(f"d/f{i:05}", f"other {i}\n")
    git(path, "commit", "-qam", "other")
    git(path, "checkout", "-q", "feature")
    write("f.txt", "a\nfeature\nc\n")
    git(path, "commit", "-qam", "feature")
    git(path, "checkout", "-q", "main")


def pick_args(repo, *revs):
    ids = ",".join(f'"{git(repo, "rev-parse", r).strip()}"' for r in revs)
    return f'{{"commit_ids":[{ids}],"target_branch_ref":"refs/heads/main"}}'


RENAME_SCENARIOS = [
    ("switch", lambda repo: ["switch_workspace_branch", '{"branch_ref":"refs/heads/other"}']),
    ("cherry-pick onto main", lambda repo: ["cherry_pick_commits", pick_args(repo, "other")]),
    # Newest first, as the page lists them: other is picked first, so HEAD is detached at its
    # copy for the conflict of feature.
    ("conflict put on disk", lambda repo: ["cherry_pick_commits", pick_args(repo, "feature", "other"),
                                           "--on-conflict", "pause"]),
]


def remove_left_over(repo, left):
    """Deletes what a kill left (the names left_over gives, relative to the repository)."""
    for path in left:
        full = os.path.join(repo, path)
        if os.path.isdir(full) and not os.path.islink(full):
            shutil.rmtree(full)
        else:
            os.remove(full)


def left_over(repo):
    """Locks and temporary files in .git, the conflict's scratch folder there, and the writer's
    temporary files beside the files it writes; paths relative to the repository."""
    gitdir = os.path.join(repo, ".git")
    found = []
    for root, folders, names in os.walk(gitdir):
        for name in [f for f in folders if ".tmp-" in f or f.startswith("stravel-conflict-")]:
            found.append(os.path.relpath(os.path.join(root, name), repo))
        folders[:] = [f for f in folders if ".tmp-" not in f and not f.startswith("stravel-conflict-")]
        for name in names:
            if name.endswith(".lock") or ".tmp-" in name or name.startswith("index.stravel-new"):
                found.append(os.path.relpath(os.path.join(root, name), repo))
    for root, folders, names in os.walk(repo):
        folders[:] = [f for f in folders if f != ".git"]
        for name in names + [f for f in folders if os.path.islink(os.path.join(root, f))]:
            if name.startswith(".stravel-new-"):
                found.append(os.path.relpath(os.path.join(root, name), repo))
    return sorted(found)


def run_killed(work, command, syscalls, n):
    """Runs the command under strace, killed at the n-th of the syscalls (a comma-separated list).
    The process's result, and the last of those calls it made (what it was killed before)."""
    trace = os.path.join(work, "strace.out")
    proc = subprocess.run(["strace", "-f", "-qq", "-o", trace, "-e", f"trace={syscalls}",
                           "-e", f"inject={syscalls}:signal=KILL:when={n}", *command], env=ENV, capture_output=True,
                          text=True)
    if not killed(proc):
        return proc, None
    with open(trace) as f:
        calls_seen = [line.strip() for line in f if any(c in line for c in syscalls.split(","))]
    return proc, calls_seen[-1].split(" ", 1)[-1] if calls_seen else "?"


def killed(proc):
    return proc.returncode in (-9, 137)


def kill_before_rename(bench, template, work, name, command, n, calls, wanted=None):
    """False when the run got past its n-th rename (nothing left to kill); "other" when `wanted`
    says the call killed is not the one looked for."""
    repo = os.path.join(work, f"rename-{name.replace(' ', '-')}-{calls}-{n}")
    shutil.copytree(template, repo, symlinks=True)
    main_before = git(repo, "rev-parse", "main").strip()
    proc, what = run_killed(work, [bench, "op", repo, *command(repo)], calls, n)
    if not killed(proc):
        shutil.rmtree(repo)
        return None
    if wanted is not None and not wanted(what):
        shutil.rmtree(repo)
        return "other"
    left = left_over(repo)
    in_pick = os.path.exists(os.path.join(repo, ".git", "sequencer")) or \
        os.path.exists(os.path.join(repo, ".git", "CHERRY_PICK_HEAD"))
    print(f"{name}: killed before {calls} {n}: {what[:120]}")
    print(f"  left: {', '.join(left) or 'nothing'}{'; a cherry-pick in progress' if in_pick else ''}")
    # The README's mend.
    remove_left_over(repo, left)
    if ".git/index.lock" in left:
        git(repo, "reset", "-q", "--hard")
    ok = True
    if in_pick:
        twin = repo + "-git"
        shutil.copytree(repo, twin, symlinks=True)
        # A copy has new inodes: git's reset --merge trusts the stat data only.
        git(twin, "update-index", "-q", "--refresh", check=False)
        ours = subprocess.run([bench, "op", repo, "abort_external_operation", "{}"], env=ENV, capture_output=True,
                              text=True)
        theirs = subprocess.run(["git", "cherry-pick", "--abort"], cwd=twin, env=ENV, capture_output=True, text=True)
        for who, path, run in (("our abort", repo, ours), ("git cherry-pick --abort", twin, theirs)):
            head = git(path, "rev-parse", "HEAD").strip()
            dirty = git(path, "status", "--porcelain", "--untracked-files=no").strip()
            if run.returncode != 0 or head != main_before or dirty:
                print(f"  NOT restored by {who}: exit {run.returncode} HEAD {head[:7]} {dirty[:120]} "
                      f"{run.stderr.strip()[-200:]}")
                ok = False
    branch = git(repo, "symbolic-ref", "-q", "HEAD", check=False).strip()
    dirty = git(repo, "status", "--porcelain", "--untracked-files=no").strip()
    commit = subprocess.run(["git", "commit", "-q", "--allow-empty", "-m", "probe"], cwd=repo, env=ENV,
                            capture_output=True, text=True)
    if dirty or not branch or commit.returncode != 0:
        print(f"  NOT whole after the mend: HEAD={branch or 'detached'} {dirty[:120]} {commit.stderr.strip()[:200]}")
        ok = False
    return ok


def writer_creations(bench, template, work, command):
    """Where, among the openat calls of a run of `command`, the writer makes a file at its name
    (O_EXCL without a temporary name): the n of each for `strace -e inject=openat:...:when=n`."""
    repo = os.path.join(work, "creations")
    shutil.copytree(template, repo, symlinks=True)
    trace = os.path.join(work, "creations.strace")
    subprocess.run(["strace", "-f", "-qq", "-o", trace, "-e", "trace=openat", bench, "op", repo, *command(repo)],
                   env=ENV, capture_output=True, check=True)
    # strace counts a call for `when=n` per traced thread: each creation's n is its place among
    # the openat calls of the thread that made it (the landing's, the operation's), not among all.
    with open(trace) as f:
        calls = [line for line in f if "openat(" in line and "resumed>" not in line]
    shutil.rmtree(repo)
    seen, creations = {}, []
    for line in calls:
        thread = line.split(" ", 1)[0]
        seen[thread] = seen.get(thread, 0) + 1
        if is_creation(line):
            creations.append(seen[thread])
    return creations


def is_creation(call):
    return "O_CREAT|O_EXCL|O_NOFOLLOW" in call and ".stravel-new-" not in call and "/.git/" not in call


# Each discard, and the paths it brings back to HEAD.
DISCARDS = [
    ("discard of d and f.txt", '{"mode":{"type":"Specific","paths":["d","f.txt"]}}', ["d", "f.txt"]),
    ("discard of everything", '{"mode":{"type":"All"}}', []),
]


def make_discard_repo(path, template):
    """The pick template at main with changes to discard: edited files, a deleted one, new ones."""
    shutil.copytree(template, path, symlinks=True)
    names = sorted(os.listdir(os.path.join(path, "d")))
    for name in names[:-1]:
        with open(os.path.join(path, "d", name), "a") as f:
            f.write("edited\n")
    os.remove(os.path.join(path, "d", names[-1]))
    with open(os.path.join(path, "f.txt"), "a") as f:
        f.write("edited\n")
    for name in ("d/new.txt", "new.txt"):
        with open(os.path.join(path, name), "w") as f:
            f.write("new\n")


def kill_discard(bench, template, work, name, args, paths, calls, n):
    """The discard killed before its n-th call of `calls`; None when it got past them all."""
    repo = os.path.join(work, f"discard-{name.replace(' ', '-')}-{calls}-{n}")
    shutil.copytree(template, repo, symlinks=True)
    git(repo, "update-index", "-q", "--refresh", check=False)
    before = {p: open(os.path.join(repo, p), "rb").read() for p in git(repo, "ls-files").split()
              if os.path.exists(os.path.join(repo, p))}
    command = [bench, "op", repo, "discard_working_directory_changes", args]
    proc, what = run_killed(work, command, KILL_CALLS[calls], n)
    if not killed(proc):
        shutil.rmtree(repo)
        if proc.returncode != 0:
            print(f"{name}: the discard failed without a kill: {proc.stdout.strip()[-300:]}")
            return False
        return None
    left = left_over(repo)
    print(f"{name}: killed before {calls} {n}: {what[:120]}")
    print(f"  left: {', '.join(left) or 'nothing'}")
    ok = True
    # Each tracked file holds its change or HEAD's content: none is missing.
    for path in git(repo, "ls-files").split():
        full = os.path.join(repo, path)
        head = subprocess.run(["git", "show", f"HEAD:{path}"], cwd=repo, env=ENV, capture_output=True).stdout
        now = open(full, "rb").read() if os.path.isfile(full) else None
        if now != head and now != before.get(path):
            print(f"  {path} is {'missing' if now is None else 'neither its change nor HEAD'}")
            ok = False
    # The README's mend: the lock and the temporary files go, and the same discard again.
    remove_left_over(repo, left)
    again = subprocess.run(command, env=ENV, capture_output=True, text=True)
    dirty = git(repo, "status", "--porcelain", "--", *paths).strip()
    if again.returncode != 0 or dirty:
        print(f"  NOT clean after the discard again: exit {again.returncode} {dirty[:120]} {again.stdout.strip()[-200:]}")
        ok = False
    return ok


# Paused operations to abort: how each is made from the pick template (returns the branch and
# commit it must end at), and git's own abort of it.
def pause_ours(bench):
    def make(repo):
        main = git(repo, "rev-parse", "main").strip()
        run = subprocess.run([bench, "op", repo, "cherry_pick_commits", pick_args(repo, "feature", "other"),
                              "--on-conflict", "pause"], env=ENV, capture_output=True, text=True)
        if run.returncode != 3:
            raise RuntimeError(f"the conflict was not put on disk: {run.returncode} {run.stderr[-300:]}")
        return "refs/heads/main", main
    return make


def pause_git_cherry_pick(repo):
    main = git(repo, "rev-parse", "main").strip()
    git(repo, "cherry-pick", "other", "feature", check=False)
    return "refs/heads/main", main


def pause_git_rebase(repo):
    git(repo, "checkout", "-q", "feature")
    feature = git(repo, "rev-parse", "feature").strip()
    git(repo, "rebase", "main", check=False)
    return "refs/heads/feature", feature


def pause_git_merge(repo):
    main = git(repo, "rev-parse", "main").strip()
    git(repo, "merge", "-q", "--no-edit", "feature", check=False)
    return "refs/heads/main", main


def git_abort_command(repo):
    gitdir = os.path.join(repo, ".git")
    if os.path.exists(os.path.join(gitdir, "rebase-merge")) or os.path.exists(os.path.join(gitdir, "rebase-apply")):
        return ["rebase", "--abort"]
    if os.path.exists(os.path.join(gitdir, "MERGE_HEAD")):
        return ["merge", "--abort"]
    if os.path.exists(os.path.join(gitdir, "REVERT_HEAD")):
        return ["revert", "--abort"]
    if os.path.exists(os.path.join(gitdir, "sequencer")) or os.path.exists(os.path.join(gitdir, "CHERRY_PICK_HEAD")):
        return ["cherry-pick", "--abort"]
    return None


# strace counts each system call apart: the working-tree writer's calls (renameat to a free name,
# unlinkat in an opened folder) and the lock files' (rename, unlink) are killed in series of their
# own, so that each of them is reached; the writer's renameat2 (a new file exchanged with the old
# one at its name) falls in the series of the locks' renames.
RENAME_CALLS = ("renameat", "rename,renameat2")
KILL_CALLS = {"renameat": "renameat", "rename": "rename,renameat2", "unlinkat": "unlinkat",
              "removal": "unlink,rmdir"}


def kill_abort(bench, template, work, name, calls, n, start):
    """Our abort of the paused template killed before its n-th call of `calls`; None when it got
    past them all."""
    repo = os.path.join(work, f"abort-{name.replace(' ', '-')}-{calls}-{n}")
    shutil.copytree(template, repo, symlinks=True)
    git(repo, "update-index", "-q", "--refresh", check=False)
    proc, what = run_killed(work, [bench, "op", repo, "abort_external_operation", "{}"], KILL_CALLS[calls], n)
    if not killed(proc):
        shutil.rmtree(repo)
        if proc.returncode != 0:
            print(f"{name}: the abort failed without a kill: {proc.stdout.strip()[-300:]}")
            return False
        return None
    left = left_over(repo)
    in_progress = git_abort_command(repo)
    print(f"abort of {name}: killed before {calls} {n}: {what[:120]}")
    print(f"  left: {', '.join(left) or 'nothing'}{'; ' + ' '.join(in_progress) + ' would finish it' if in_progress else ''}")
    remove_left_over(repo, left)
    if ".git/index.lock" in left:
        # Not `git reset --hard`: it would end a cherry-pick stopped at its last commit.
        git(repo, "restore", "--source=HEAD", "--staged", "--worktree", "--", ":/")
    in_progress = git_abort_command(repo)
    ok = True
    branch, commit = start
    runs = []
    if in_progress:
        twin = repo + "-git"
        shutil.copytree(repo, twin, symlinks=True)
        git(twin, "update-index", "-q", "--refresh", check=False)
        runs.append(("our abort", repo, subprocess.run([bench, "op", repo, "abort_external_operation", "{}"], env=ENV,
                                                       capture_output=True, text=True)))
        runs.append((f"git {' '.join(in_progress)}", twin,
                     subprocess.run(["git", *in_progress], cwd=twin, env=ENV, capture_output=True, text=True)))
    else:
        runs.append(("the kill itself", repo, None))
    for who, path, run in runs:
        head_ref = git(path, "symbolic-ref", "-q", "HEAD", check=False).strip()
        head = git(path, "rev-parse", "HEAD").strip()
        dirty = git(path, "status", "--porcelain", "--untracked-files=no").strip()
        still = git_abort_command(path)
        # git's abort of our own pause resets to the start but leaves HEAD detached there.
        detached_ok = who.startswith("git") and name == "our conflict put on disk" and head_ref == ""
        if (run is not None and run.returncode != 0) or (head_ref != branch and not detached_ok) or head != commit \
                or dirty or still:
            failed = f"exit {run.returncode} {(run.stdout + run.stderr).strip()[-200:]}" if run is not None else ""
            print(f"  NOT back at the start after {who}: HEAD={head_ref or 'detached'} {head[:7]} {dirty[:120]} "
                  f"{'still in progress ' if still else ''}{failed}")
            ok = False
    return ok


def each_kill_point(kill, every, limit):
    """Calls kill(n) at n = 1, 1 + every, 1 + 2 * every, ... and at the last n it kills at;
    kill(n) is None once the run gets past its n-th call. Returns (all passed, calls, kills)."""
    ok, last, n, kills = True, 0, 1, 0
    while n < limit:
        result = kill(n)
        if result is None:
            break
        ok, last, kills, n = ok and result, n, kills + 1, n + every
    # The run ends between the last point killed and n: the last call, found from n down.
    for m in range(min(n, limit) - 1, last, -1):
        result = kill(m)
        if result is not None:
            return ok and result, m, kills + 1
    return ok, last, kills


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("bench")
    parser.add_argument("files", type=int, nargs="?", default=3000)
    parser.add_argument("points", type=int, nargs="*", default=[1, 2, 3, 5, 8])
    parser.add_argument("--every", type=int, default=1)
    parser.add_argument("--require-strace", action="store_true")
    options = parser.parse_args()
    if options.every < 1:
        parser.error("--every must be at least 1")
    bench, files, points, every = options.bench, options.files, options.points, options.every
    with tempfile.TemporaryDirectory() as work:
        template = os.path.join(work, "template")
        make_repo(template, files)
        ok = all([kill_at(bench, template, work, n) for n in points])
        if shutil.which("strace") is None:
            print("strace not found: the kills before each rename are skipped")
            return 1 if options.require_strace or not ok else 0
        pick_template = os.path.join(work, "pick-template")
        make_pick_repo(pick_template, 20)
        for name, command in RENAME_SCENARIOS:
            for calls in RENAME_CALLS:
                passed, count, kills = each_kill_point(
                    lambda n: kill_before_rename(bench, pick_template, work, name, command, n, calls), every, 100)
                print(f"{name}: {count} {calls} calls, {kills} of them killed")
                ok = ok and passed
        # The switch makes each file at its name once the old one went: killed between the two
        # (at the creation), that one name is missing until the mend writes it back.
        switch = dict(RENAME_SCENARIOS)["switch"]
        creations = writer_creations(bench, pick_template, work, switch)
        points = creations[::every] + creations[-1:]
        results, tried = [], set()
        for target in points:
            # Other threads' opens shift the count from run to run: the nearest creation is taken.
            for n in sorted(range(max(1, target - 24), target + 25), key=lambda m: abs(m - target)):
                if n in tried:
                    continue
                tried.add(n)
                result = kill_before_rename(bench, pick_template, work, "switch", switch, n, "openat",
                                            wanted=is_creation)
                if result != "other":
                    results.append(result)
                    break
        kills = sum(r is not None for r in results)
        print(f"switch: {len(creations)} files made at their names, killed at {kills} of them")
        ok = ok and bool(creations) and kills > 0 and all(r is not False for r in results)
        discard_template = os.path.join(work, "discard-template")
        make_discard_repo(discard_template, pick_template)
        for name, args, paths in DISCARDS:
            for calls in ("renameat", "rename", "unlinkat"):
                passed, count, kills = each_kill_point(
                    lambda n: kill_discard(bench, discard_template, work, name, args, paths, calls, n), every, 100)
                print(f"{name}: {count} {calls} calls, {kills} of them killed")
                ok = ok and passed
        pauses = [("our conflict put on disk", pause_ours(bench)), ("git's cherry-pick", pause_git_cherry_pick),
                  ("git's rebase", pause_git_rebase), ("git's merge", pause_git_merge)]
        for name, make in pauses:
            template = os.path.join(work, f"paused-{name.replace(' ', '-').replace(chr(39), '')}")
            shutil.copytree(pick_template, template, symlinks=True)
            start = make(template)
            for calls in KILL_CALLS:
                passed, count, kills = each_kill_point(
                    lambda n: kill_abort(bench, template, work, name.replace("'", ""), calls, n, start), every, 200)
                print(f"abort of {name}: {count} {calls} calls, {kills} of them killed")
                ok = ok and passed
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
