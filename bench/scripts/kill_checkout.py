#!/usr/bin/env python3
"""SIGKILL of `stravel-bench op` in the middle of a checkout, at several progress lines.

Not a test: it shows what a kill can still leave (see README) and that git recovers it.
For each kill point it prints whether HEAD/branch/index are the old or the new ones, whether
`.git/index.lock` is left, and how many files `git status` shows as changed; then it removes
the lock, runs `git reset --hard` and checks the repository is clean at HEAD again.

usage: kill_checkout.py STRAVEL-BENCH [FILES] [KILL-AT-LINES...]
"""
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


def main():
    if len(sys.argv) < 2:
        print(__doc__)
        return 2
    bench = sys.argv[1]
    files = int(sys.argv[2]) if len(sys.argv) > 2 else 3000
    points = [int(a) for a in sys.argv[3:]] or [1, 2, 3, 5, 8]
    with tempfile.TemporaryDirectory() as work:
        template = os.path.join(work, "template")
        make_repo(template, files)
        ok = all([kill_at(bench, template, work, n) for n in points])
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
