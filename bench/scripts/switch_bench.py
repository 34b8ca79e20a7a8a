#!/usr/bin/env python3
"""A switch between two branches whose 20,000 files all differ: ours (stravel-bench op
switch_workspace_branch) against `git switch`, each on its own copy of the same repository,
alternately to the other branch and back, with the resulting index and status compared.

The tree is 200 folders of 100 files each (about 1 KiB per file); every file differs between
`main` and `other`. Each switch starts from a settled, refreshed index (as in a repository in
use: no entry racily clean).

usage: switch_bench.py [--bench PATH] [--files N] [--runs N]
Prints the median wall time of each tool and the ratio ours/git (below 1: we are faster), and the
same for the CPU time (user + system; steadier than wall time on a busy machine).
Never asserts a time.
"""
import argparse
import os
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from replay_bench import ENV, ROOT, settle_index, timed  # noqa: E402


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


def cpu_timed(cmd):
    """Wall time and the CPU time (user + system) of the command and its children."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    wall = timed(cmd)
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    return wall, (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)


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
        times = {"ours": [], "git": []}
        cpu = {"ours": [], "git": []}
        for run in range(args.runs * 2):
            to = "other" if run % 2 == 0 else "main"
            for tool in ("ours", "git"):
                settle_index(copies[tool])
            commands = {"ours": [args.bench, "op", copies["ours"], "switch_workspace_branch",
                                 '{"branch_ref":"refs/heads/%s"}' % to],
                        "git": ["git", "-C", copies["git"], "switch", "-q", to]}
            for tool, command in commands.items():
                wall, used = cpu_timed(command)
                times[tool].append(wall)
                cpu[tool].append(used)
            for tool in ("ours", "git"):
                status = git(copies[tool], "status", "--porcelain", capture=True)
                if status:
                    sys.exit(f"{tool}: not clean after the switch to {to}:\n{status[:500]}")
            if git(copies["ours"], "ls-files", "-s", capture=True) != git(copies["git"], "ls-files", "-s", capture=True):
                sys.exit(f"the index differs from git's after the switch to {to}")
        ours, theirs = statistics.median(times["ours"]), statistics.median(times["git"])
        ours_cpu, git_cpu = statistics.median(cpu["ours"]), statistics.median(cpu["git"])
        print(f"switch of {args.files} files: ours {ours:.3f} s, git {theirs:.3f} s, ratio {ours / theirs:.2f}; "
              f"CPU ours {ours_cpu:.3f} s, git {git_cpu:.3f} s, ratio {ours_cpu / git_cpu:.2f}")
    finally:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
