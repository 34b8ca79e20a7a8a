#!/usr/bin/env python3
"""Working-tree status: whole-process ratios against `git status --porcelain` and libgit2.

Runs on the synthetic wide tree (make_repos.py --only wide) in four states, each measured warm:
  clean, one file modified, 10,000 files touched (new mtime, same content), 20,000 untracked files.
For each state it prints compare.py's line for our scan with 8 and with 2 threads against
`git status --porcelain`, and for libgit2's git_status_list_new (through `stravel-bench
libgit2-status` when that subcommand exists; otherwise through pygit2 when it is installed).

usage: status_bench.py BENCH REPO [--runs N] [--touched N] [--untracked N]
The repository is changed in place and restored (git checkout, git clean) at the end.
"""
import argparse
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ENV = dict(os.environ, GIT_CONFIG_NOSYSTEM="1", GIT_CONFIG_GLOBAL="/dev/null", LC_ALL="C")


def git(repo, *args):
    subprocess.run(["git", "-C", repo, *args], env=ENV, check=True, stdout=subprocess.DEVNULL)


def tracked_files(repo, limit):
    out = subprocess.run(["git", "-C", repo, "ls-files", "-z"], env=ENV, check=True, capture_output=True).stdout
    return [p.decode() for p in out.split(b"\0") if p][:limit]


def compare(label, ours, theirs, runs):
    print(f"[{label}]", flush=True)
    subprocess.run([sys.executable, os.path.join(HERE, "compare.py"), "--runs", str(runs), "--warmup", "1", "--",
                    *ours, "--", *theirs], check=True)


def measure(state, bench, repo, runs, libgit2_cmd):
    git_cmd = ["git", "-C", repo, "status", "--porcelain"]
    for threads in ("8", "2"):
        compare(f"{state}: ours ({threads} threads) vs git status", [bench, "status", repo, threads], git_cmd, runs)
    if libgit2_cmd:
        compare(f"{state}: ours (8 threads) vs libgit2 git_status_list_new", [bench, "status", repo, "8"],
                libgit2_cmd, runs)


def libgit2_peer(bench, repo):
    usage = subprocess.run([bench], capture_output=True, text=True).stderr
    if "libgit2-status" in usage:
        return [bench, "libgit2-status", repo]
    try:
        import pygit2  # noqa: F401
        return [sys.executable, "-c", "import pygit2,sys; pygit2.Repository(sys.argv[1]).status()", repo]
    except ImportError:
        print("(no libgit2 peer: neither `stravel-bench libgit2-status` nor pygit2)", flush=True)
        return None


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("bench")
    ap.add_argument("repo")
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--touched", type=int, default=10000)
    ap.add_argument("--untracked", type=int, default=20000)
    a = ap.parse_args()
    repo = os.path.abspath(a.repo)
    peer = libgit2_peer(a.bench, repo)
    git(repo, "status", "--porcelain")  # a settled index, as after any git command
    try:
        measure("clean", a.bench, repo, a.runs, peer)

        files = tracked_files(repo, max(a.touched, 1))
        with open(os.path.join(repo, files[0]), "a") as f:
            f.write("one more line\n")
        measure("one file modified", a.bench, repo, a.runs, peer)
        git(repo, "checkout", "--", files[0])
        git(repo, "status", "--porcelain")

        now = time.time() + 5
        for p in files[: a.touched]:
            os.utime(os.path.join(repo, p), (now, now))
        measure(f"{a.touched} files touched", a.bench, repo, a.runs, peer)
        git(repo, "status", "--porcelain")

        for i in range(a.untracked):
            d = os.path.join(repo, "untracked", f"u{i // 100:03}")
            os.makedirs(d, exist_ok=True)
            with open(os.path.join(d, f"n{i}.txt"), "w") as f:
                f.write(f"untracked {i}\n")
        measure(f"{a.untracked} untracked files", a.bench, repo, a.runs, peer)
    finally:
        git(repo, "checkout", "--", ".")
        git(repo, "clean", "-fdq")
        git(repo, "status", "--porcelain")
    return 0


if __name__ == "__main__":
    sys.exit(main())
