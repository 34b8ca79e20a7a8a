#!/usr/bin/env python3
"""Writes of the whole working tree, ours (stravel-bench op) against git, each on its own copy of
the same repository, with the resulting index and status compared. Three cases (--case):

- switch: a switch between two branches whose 20,000 files all differ (switch_workspace_branch
  against `git switch`), alternately to the other branch and back. Each switch starts from a
  settled, refreshed index (as in a repository in use: no entry racily clean).
- stale: the same switch, each time on a fresh `cp -a` of the repository: the index's stat data
  no longer match the files (new inodes and change times), so whether a file is modified is only
  known from its content.
- discard: Discard All (discard_working_directory_changes) of 20,000 modified files against
  `git checkout -- .`.

The tree is 200 folders of 100 files each (about 1 KiB per file); every file differs between
`main` and `other`. The objects are in one pack.

usage: switch_bench.py [--bench PATH] [--files N] [--runs N] [--case switch|stale|discard|all]
                       [--syscalls] [--counters]
Prints the median wall time of each tool and the ratio ours/git (below 1: we are faster), and the
same for the CPU time (user + system; steadier than wall time on a busy machine). With
--syscalls, one more run of each tool under `strace -f -c` gives the calls per written file of
openat, fstatat (newfstatat, statx, fstat), readlink (and the failing ones), dup (and fcntl)
and the total of all calls. With --counters, one more run of each tool under `perf stat` gives,
per written file, the context switches, the futex calls (how often threads wake each other), the
CPU migrations and the page faults, and the number of threads the process started: where the CPU
time above one CPU's goes when the work is spread over threads.
Never asserts a time. Our writer lands files on as many as four threads, as many as the CPUs it may
run on: `taskset -c 0,1 switch_bench.py ...` measures a machine with two.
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
    # No packing in the background at a random moment of a run (a commit starts `gc --auto`):
    # the objects are packed once, as in a repository in use.
    git(repo, "config", "gc.auto", "0")
    git(repo, "config", "maintenance.auto", "false")
    write_tree(repo, files, "main")
    git(repo, "add", "-A")
    git(repo, "commit", "-qm", "main")
    git(repo, "checkout", "-qb", "other")
    write_tree(repo, files, "other")
    git(repo, "commit", "-qam", "other")
    git(repo, "checkout", "-q", "main")
    git(repo, "repack", "-adq")
    git(repo, "prune-packed")
    return repo


def cpu_timed(cmd):
    """Wall time and the CPU time (user + system) of the command and its children."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    wall = timed(cmd)
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    return wall, (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)


def modify_all(repo, files):
    write_tree(repo, files, "edited")


def commands(case, bench, repo, to):
    if case == "discard":
        return {"ours": [bench, "op", repo["ours"], "discard_working_directory_changes", '{"mode":{"type":"All"}}'],
                "git": ["git", "-C", repo["git"], "checkout", "-q", "--", "."]}
    return {"ours": [bench, "op", repo["ours"], "switch_workspace_branch", '{"branch_ref":"refs/heads/%s"}' % to],
            "git": ["git", "-C", repo["git"], "switch", "-q", to]}


def prepare(case, folder, copies, files, run):
    """The copies a run works on: the settled repositories themselves, or fresh `cp -a` copies of
    them (stale stat data), with every file modified for a discard."""
    work = {}
    for tool in ("ours", "git"):
        settle_index(copies[tool])
        if case == "stale":
            work[tool] = os.path.join(folder, f"{tool}-copy{run}")
            subprocess.run(["cp", "-a", copies[tool], work[tool]], check=True)
        else:
            work[tool] = copies[tool]
        if case == "discard":
            modify_all(work[tool], files)
    return work


def finish(case, folder, copies, work):
    if case == "stale":
        # The copy becomes the repository the next run copies (it is on the other branch now).
        for tool in ("ours", "git"):
            shutil.rmtree(copies[tool])
            os.rename(work[tool], copies[tool])


SYSCALLS = {"openat": ("openat", "open"), "fstatat": ("newfstatat", "fstatat64", "statx", "fstat", "lstat", "stat"),
            "readlink": ("readlinkat", "readlink"), "dup": ("dup", "dup2", "dup3", "fcntl")}


def syscall_counts(command):
    """Calls of each kind under `strace -f -c` (errors included) and the total."""
    with tempfile.NamedTemporaryFile("r", suffix=".strace") as out:
        subprocess.run(["strace", "-f", "-c", "-o", out.name, *command], env=ENV, check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        calls, errors, total = {}, {}, 0
        for line in out.read().splitlines():
            fields = line.split()
            if len(fields) < 5 or not fields[3].isdigit():
                continue
            name = fields[-1]
            if name == "total":
                total = int(fields[3])
                continue
            calls[name] = int(fields[3])
            errors[name] = int(fields[4]) if len(fields) == 6 else 0
    counts = {kind: sum(calls.get(n, 0) for n in names) for kind, names in SYSCALLS.items()}
    counts["failing readlink"] = sum(errors.get(n, 0) for n in SYSCALLS["readlink"])
    counts["total"] = total
    return counts


COUNTERS = {"context switches": "context-switches", "futex": "syscalls:sys_enter_futex",
            "migrations": "cpu-migrations", "page faults": "page-faults", "threads": "syscalls:sys_enter_clone3"}


def counter_values(command):
    """The COUNTERS of one run under `perf stat` (None where perf cannot count them here)."""
    with tempfile.NamedTemporaryFile("r", suffix=".perf") as out:
        events = ",".join(COUNTERS.values())
        try:
            done = subprocess.run(["perf", "stat", "-x", ",", "-o", out.name, "-e", events, *command], env=ENV,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        except FileNotFoundError:  # no perf here
            return None
        if done.returncode != 0:
            return None
        values = {}
        for line in out.read().splitlines():
            fields = line.split(",")
            if len(fields) > 2 and fields[0].strip().isdigit():
                values[fields[2]] = int(fields[0])
    return {kind: values.get(event) for kind, event in COUNTERS.items()}


def run_case(case, bench, files, runs, syscalls, counters=False):
    folder = tempfile.mkdtemp(prefix=f"stravel-{case}-bench-")
    try:
        template = make_template(folder, files)
        copies = {}
        for tool in ("ours", "git"):
            copies[tool] = os.path.join(folder, tool)
            shutil.copytree(template, copies[tool], symlinks=True)
        times = {"ours": [], "git": []}
        cpu = {"ours": [], "git": []}
        extra = (["syscalls"] if syscalls else []) + (["counters"] if counters else [])
        for run in range(runs * 2 + len(extra)):
            to = "other" if run % 2 == 0 else "main"
            work = prepare(case, folder, copies, files, run)
            traced = extra[run - runs * 2] if run >= runs * 2 else None
            for tool, command in commands(case, bench, work, to).items():
                if traced == "counters":
                    counts = counter_values(command)
                    if counts is None:
                        print(f"  {case} {tool}: perf stat could not count here")
                        continue
                    print(f"  {case} {tool}: per file " + ", ".join(
                        f"{kind} {n / files:.4f}" for kind, n in counts.items() if kind != "threads" and n is not None)
                          + f"; threads started {counts['threads']}")
                    continue
                if traced == "syscalls":
                    counts = syscall_counts(command)
                    print(f"  {case} {tool}: per file " + ", ".join(
                        f"{kind} {n / files:.2f}" for kind, n in counts.items()))
                    continue
                wall, used = cpu_timed(command)
                times[tool].append(wall)
                cpu[tool].append(used)
            for tool in ("ours", "git"):
                status = git(work[tool], "status", "--porcelain", capture=True)
                if status:
                    sys.exit(f"{case} {tool}: not clean after the write (to {to}):\n{status[:500]}")
            if git(work["ours"], "ls-files", "-s", capture=True) != git(work["git"], "ls-files", "-s", capture=True):
                sys.exit(f"{case}: the index differs from git's after the write (to {to})")
            finish(case, folder, copies, work)
        ours, theirs = statistics.median(times["ours"]), statistics.median(times["git"])
        ours_cpu, git_cpu = statistics.median(cpu["ours"]), statistics.median(cpu["git"])
        what = {"switch": "switch", "stale": "switch after cp -a", "discard": "discard all"}[case]
        print(f"{what} of {files} files: ours {ours:.3f} s, git {theirs:.3f} s, ratio {ours / theirs:.2f}; "
              f"CPU ours {ours_cpu:.3f} s, git {git_cpu:.3f} s, ratio {ours_cpu / git_cpu:.2f}", flush=True)
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bench", default=os.path.join(ROOT, "build", "release", "bench", "stravel-bench"))
    parser.add_argument("--files", type=int, default=20000)
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--case", choices=("switch", "stale", "discard", "all"), default="switch")
    parser.add_argument("--syscalls", action="store_true")
    parser.add_argument("--counters", action="store_true")
    args = parser.parse_args()
    for case in ("switch", "stale", "discard") if args.case == "all" else (args.case,):
        run_case(case, args.bench, args.files, args.runs, args.syscalls, args.counters)


if __name__ == "__main__":
    main()
