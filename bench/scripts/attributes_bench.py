#!/usr/bin/env python3
"""A switch in a repository whose top `.gitattributes` has a great many lines (1,000,000 by
default, none of them matching: each look-up of a path goes over them all, in git as in ours),
ours (stravel-bench op switch_workspace_branch) against `git switch`, each on its own copy,
alternately to the other branch and back, with the index and status compared after each.

The repository is made once under --data (default /work/benchdata/attributes-<lines>) and reused:
`main` and `other` differ in every one of --files files (10 folders); the attributes file is the
same on both.

usage: attributes_bench.py [--bench PATH] [--lines N] [--files N] [--runs N] [--data DIR]
Prints the median wall and CPU time of each tool and the ratio ours/git (below 1: we are faster).
Never asserts a time.
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from replay_bench import ENV, ROOT, settle_index  # noqa: E402
from switch_bench import cpu_timed, git  # noqa: E402


def write_files(repo, files, tag):
    for i in range(files):
        folder = os.path.join(repo, f"dir{i % 10}")
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, f"file{i:05}.txt"), "w") as f:
            f.write(f"{tag} {i}\n" * 16)


def make_template(data, lines, files):
    repo = os.path.join(data, "template")
    if os.path.isdir(os.path.join(repo, ".git")):
        return repo
    shutil.rmtree(data, ignore_errors=True)
    os.makedirs(data)
    subprocess.run(["git", "init", "-q", "-b", "main", repo], env=ENV, check=True)
    git(repo, "config", "gc.auto", "0")
    git(repo, "config", "maintenance.auto", "false")
    with open(os.path.join(repo, ".gitattributes"), "w") as f:
        for i in range(lines):
            f.write(f"nomatch{i}/*.bin -text\n")
    write_files(repo, files, "main")
    git(repo, "add", "-A")
    git(repo, "commit", "-qm", "main")
    git(repo, "checkout", "-qb", "other")
    write_files(repo, files, "other")
    git(repo, "commit", "-qam", "other")
    git(repo, "checkout", "-q", "main")
    git(repo, "repack", "-adq")
    git(repo, "prune-packed")
    return repo


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bench", default=os.path.join(ROOT, "build", "release", "bench", "stravel-bench"))
    parser.add_argument("--lines", type=int, default=1_000_000)
    parser.add_argument("--files", type=int, default=200)
    parser.add_argument("--runs", type=int, default=2)
    parser.add_argument("--data", default=None)
    args = parser.parse_args()
    data = args.data or f"/work/benchdata/attributes-{args.lines}"
    template = make_template(data, args.lines, args.files)
    copies = {}
    for tool in ("ours", "git"):
        copies[tool] = os.path.join(data, tool)
        shutil.rmtree(copies[tool], ignore_errors=True)
        subprocess.run(["cp", "-a", template, copies[tool]], check=True)
    times = {"ours": [], "git": []}
    to = "other"
    for _ in range(args.runs):
        for tool in ("ours", "git"):
            settle_index(copies[tool])
        commands = {"ours": [args.bench, "op", copies["ours"], "switch_workspace_branch",
                             '{"branch_ref":"refs/heads/%s"}' % to],
                    "git": ["git", "-C", copies["git"], "switch", "-q", to]}
        for tool, command in commands.items():
            times[tool].append(cpu_timed(command))
        views = [git(copies[t], "ls-files", "-s", capture=True) + git(copies[t], "status", "--porcelain", capture=True)
                 for t in ("ours", "git")]
        if views[0] != views[1]:
            print("the index or status differ from git's after a switch to", to)
        to = "main" if to == "other" else "other"
    for label, index in (("wall", 0), ("cpu", 1)):
        ours = statistics.median(t[index] for t in times["ours"])
        theirs = statistics.median(t[index] for t in times["git"])
        print(f"{args.lines} lines, {args.files} files, {label}: ours {ours:.2f} s, git {theirs:.2f} s, "
              f"ratio {ours / theirs:.2f}")


if __name__ == "__main__":
    main()
