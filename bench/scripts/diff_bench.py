#!/usr/bin/env python3
"""Prices our text diff against `git diff --no-index` on a 100,000-line and a 1,000,000-line file.

usage: diff_bench.py STRAVEL_BENCH [--runs N] [--sizes 100000,1000000] [--workdir DIR]

For each size it builds a repository whose two commits hold the old and the new file
(every 50th line changed, every 97th deleted, a line inserted after every 131st), then times,
as whole processes, median of N runs:
  full    stravel-bench diff-blobs ... full    (the text diff the diff commands use)
  direct  stravel-bench diff-blobs ... direct  (same lines, collected from the blob patch)
  patch   stravel-bench diff-blobs ... patch   (git_patch_from_blobs alone)
  git     git diff --no-index old new
and prints each time and its ratio to git (below 1 means we are faster). Never asserts a time.
"""
import argparse
import os
import statistics
import subprocess
import tempfile
import time

ENV = dict(os.environ, GIT_CONFIG_NOSYSTEM="1", GIT_CONFIG_GLOBAL="/dev/null",
           GIT_AUTHOR_NAME="Bench", GIT_AUTHOR_EMAIL="bench@example.com",
           GIT_COMMITTER_NAME="Bench", GIT_COMMITTER_EMAIL="bench@example.com")


def git(repo, *args):
    subprocess.run(["git", "-C", repo, *args], check=True, env=ENV, stdout=subprocess.DEVNULL)


def make_files(lines):
    old = [f"line {i} of the benchmark file with some words in it\n" for i in range(1, lines + 1)]
    new = []
    for i, line in enumerate(old, start=1):
        if i % 97 == 0:
            continue
        new.append(line.replace("some", "other") if i % 50 == 0 else line)
        if i % 131 == 0:
            new.append(f"inserted after {i}\n")
    return "".join(old), "".join(new)


def build(workdir, lines):
    repo = os.path.join(workdir, f"diff-{lines}")
    os.makedirs(repo)
    old, new = make_files(lines)
    git(repo, "init", "-q", "-b", "main")
    for content, message in ((old, "old"), (new, "new")):
        with open(os.path.join(repo, "big.txt"), "w") as f:
            f.write(content)
        git(repo, "add", "big.txt")
        git(repo, "commit", "-q", "-m", message)
    for name, content in (("old.txt", old), ("new.txt", new)):
        with open(os.path.join(workdir, f"{lines}-{name}"), "w") as f:
            f.write(content)
    return repo


def median_time(cmd, runs, ok_codes=(0,)):
    times = []
    for _ in range(runs + 1):  # the first run warms the caches
        start = time.perf_counter()
        done = subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=ENV)
        times.append(time.perf_counter() - start)
        if done.returncode not in ok_codes:
            raise SystemExit(f"{' '.join(cmd)} exited with {done.returncode}")
    return statistics.median(times[1:])


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("bench")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--sizes", default="100000,1000000")
    parser.add_argument("--workdir")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory(prefix="stravel-diff-bench-") as tmp:
        workdir = args.workdir or tmp
        for lines in (int(s) for s in args.sizes.split(",")):
            repo = build(workdir, lines)
            git_time = median_time(["git", "diff", "--no-index", "--no-color", os.path.join(workdir, f"{lines}-old.txt"),
                                    os.path.join(workdir, f"{lines}-new.txt")], args.runs, ok_codes=(0, 1))
            print(f"{lines} lines: git diff --no-index {git_time * 1000:.1f} ms")
            for mode in ("full", "direct", "patch"):
                ours = median_time([args.bench, "diff-blobs", repo, "HEAD~1", "HEAD", "big.txt", mode], args.runs)
                print(f"  {mode:6} {ours * 1000:8.1f} ms  ratio {ours / git_time:.2f}")
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
