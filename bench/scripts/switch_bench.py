#!/usr/bin/env python3
"""A switch between two branches whose 20,000 files all differ: ours (stravel-bench op
switch_workspace_branch) against `git switch`, each on its own copy of the same repository,
alternately to the other branch and back, with the resulting index and status compared.

The tree is 200 folders of 100 files each (about 1 KiB per file); every file differs between
`main` and `other`. Each copy starts from a refreshed index (as in a repository in use).

usage: switch_bench.py [--bench PATH] [--files N] [--runs N]
Prints the median wall time of each tool and the ratio ours/git (below 1: we are faster).
Never asserts a time.
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", ".."))
ENV = dict(os.environ, GIT_CONFIG_NOSYSTEM="1", GIT_CONFIG_GLOBAL="/dev/null", LC_ALL="C",
           GIT_AUTHOR_NAME="Bench Author", GIT_AUTHOR_EMAIL="bench@example.com",
           GIT_COMMITTER_NAME="Bench Author", GIT_COMMITTER_EMAIL="bench@example.com",
           GIT_AUTHOR_DATE="1700000000 +0000", GIT_COMMITTER_DATE="1700000000 +0000")


def git(repo, *args, capture=False):
    out = subprocess.run(["git", "-C", repo, *args], env=ENV, check=True, capture_output=True, text=True)
    return out.stdout.strip() if capture else None


def write_tree(repo, files, tag):
    per_folder = 100
    for i in range(files):
        folder = os.path.join(repo, f"dir{i // per_folder:03}")
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, f"file{i % per_folder:03}.txt"), "w") as f:
            f.write(f"{tag} {i}\n" * 64)


def make_template(folder, files):
    repo = os.path.join(folder, "template")
    subprocess.run(["git", "init", "-q", "-b", "main", repo], env=ENV, check=True)
    write_tree(repo, files, "main")
    git(repo, "add", "-A")
    git(repo, "commit", "-qm", "main")
    git(repo, "checkout", "-qb", "other")
    write_tree(repo, files, "other")
    git(repo, "commit", "-qam", "other")
    git(repo, "checkout", "-q", "main")
    return repo


def timed(cmd):
    start = time.perf_counter()
    subprocess.run(cmd, env=ENV, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return time.perf_counter() - start


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bench", default=os.path.join(ROOT, "build", "release", "bench", "stravel-bench"))
    parser.add_argument("--files", type=int, default=20000)
    parser.add_argument("--runs", type=int, default=5)
    args = parser.parse_args()
    folder = tempfile.mkdtemp(prefix="stravel-switch-bench-")
    try:
        template = make_template(folder, args.files)
        copies = {}
        for tool in ("ours", "git"):
            copies[tool] = os.path.join(folder, tool)
            shutil.copytree(template, copies[tool], symlinks=True)
            git(copies[tool], "status", "--porcelain")  # refresh the index
        times = {"ours": [], "git": []}
        for run in range(args.runs * 2):
            to = "other" if run % 2 == 0 else "main"
            times["ours"].append(timed([args.bench, "op", copies["ours"], "switch_workspace_branch",
                                        '{"branch_ref":"refs/heads/%s"}' % to]))
            times["git"].append(timed(["git", "-C", copies["git"], "switch", "-q", to]))
            for tool in ("ours", "git"):
                status = git(copies[tool], "status", "--porcelain", capture=True)
                if status:
                    sys.exit(f"{tool}: not clean after the switch to {to}:\n{status[:500]}")
            if git(copies["ours"], "ls-files", "-s", capture=True) != git(copies["git"], "ls-files", "-s", capture=True):
                sys.exit(f"the index differs from git's after the switch to {to}")
        ours, theirs = statistics.median(times["ours"]), statistics.median(times["git"])
        print(f"switch of {args.files} files: ours {ours:.3f} s, git {theirs:.3f} s, ratio {ours / theirs:.2f}")
    finally:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
