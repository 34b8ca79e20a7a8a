#!/usr/bin/env python3
"""History pages and range file lists of the engine against git, as ratios (never asserted).

  first page of 50 and of 200   vs  git log -n N --format=%H%x00%s%x00%an
  a page of 50 at depth 50,000  vs  git log --skip=50000 -n 50 --format=...
  file list of HEAD~100..HEAD   vs  git diff --name-status --no-renames HEAD~100 HEAD

A page asked alone with a token walks again from its start commit, so the deep page pays for the
whole walk down to its token; the ratio shows what that costs next to git's own skip.

With --scroll REPO (the million repository of make_repos.py), every page of 50 from HEAD to the
end is asked in one process, as the history list scrolls (`stravel-bench scroll`, the live walks
continue from page to page), against one `git log --format=%H` of the whole history; the slowest
page is printed next to the first page alone.

usage: history_pages.py --bench PATH/TO/stravel-bench [--repos DIR] [--scale F] [--runs N]
                        [--git-project PATH] [--scroll REPO [--baseline OLD/stravel-bench]]
The linear repository of make_repos.py is built under --repos if missing (at --scale). With
--git-project (or $GIT_PROJECT_REPO), a clone of the git project's history is measured too.
"""
import argparse
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
FORMAT = "--format=%H%x00%s%x00%an"


def git_out(repo, *args):
    return subprocess.run(["git", "-C", repo, *args], check=True, capture_output=True, text=True).stdout.strip()


def compare(label, runs, ours, theirs):
    cmd = [sys.executable, os.path.join(HERE, "compare.py"), "--runs", str(runs), "--warmup", "1", "--", *ours, "--", *theirs]
    result = subprocess.run(cmd, check=True, capture_output=True, text=True)
    print(f"{label:<34} {result.stdout.strip()}", flush=True)


def measure(repo, bench, runs):
    count = int(git_out(repo, "rev-list", "--count", "HEAD"))
    print(f"== {repo} ({count} commits)")
    for size in (50, 200):
        compare(f"first page of {size}", runs, [bench, "log", repo, "HEAD", str(size)],
                ["git", "-C", repo, "log", "-n", str(size), FORMAT])
    depth = min(50000, count - 50)
    if depth > 0:
        # The token is the last commit of the page before: the page holds commits depth+1..depth+50.
        token = git_out(repo, "rev-list", f"--skip={depth - 1}", "-n", "1", "HEAD")
        compare(f"page of 50 at depth {depth}", runs, [bench, "log", repo, "HEAD", "50", token],
                ["git", "-C", repo, "log", f"--skip={depth}", "-n", "50", FORMAT])
    if count > 100:
        compare("file list HEAD~100..HEAD", runs, [bench, "files", repo, "HEAD~100", "HEAD"],
                ["git", "-C", repo, "diff", "--name-status", "--no-renames", "HEAD~100", "HEAD"])


def cpu_timed(cmd, keep_output=True):
    """Wall and CPU time (user + system, steadier than wall time on a busy machine) of a command,
    and its output if kept (git's goes to /dev/null, as the one of a plain `git log` run)."""
    import resource
    import time
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.perf_counter()
    out = subprocess.run(cmd, check=True, text=True,
                         stdout=subprocess.PIPE if keep_output else subprocess.DEVNULL).stdout
    wall = time.perf_counter() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    return wall, (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime), out


def scroll(repo, bench, runs, baseline=None):
    """The runs of each tool alternate (ours, the baseline build, ours on libgit2's readers alone,
    git), so that a change in the machine's load falls on all of them alike."""
    import json
    import statistics
    print(f"== scrolling {repo}")
    tools = {"ours": [bench, "scroll", repo, "HEAD", "50"]}
    if baseline:
        tools["baseline"] = [baseline, "scroll", repo, "HEAD", "50"]
    # The same build with the repository opened without the engine's object readers: the
    # difference to "ours" is what those readers cost the scroll.
    tools["ours, libgit2 readers"] = [bench, "scroll", repo, "HEAD", "50", "libgit2-readers"]
    tools["git log"] = ["git", "-C", repo, "log", "--format=%H"]
    wall = {name: [] for name in tools}
    cpu = {name: [] for name in tools}
    first, slowest = [], []
    for _ in range(runs):
        for name, cmd in tools.items():
            w, c, out = cpu_timed(cmd, keep_output=name != "git log")
            wall[name].append(w)
            cpu[name].append(c)
            if name == "ours":
                first.append(json.loads(out)["first_page_ms"])
                slowest.append(json.loads(out)["slowest_page_ms"])
    git_wall, git_cpu = statistics.median(wall["git log"]), statistics.median(cpu["git log"])
    # speed: one git log's time over the tool's (above 1: faster than git log)
    for name in tools:
        a, c = statistics.median(wall[name]), statistics.median(cpu[name])
        print(f"{'scroll every page of 50, ' + name:<45} wall {a * 1000:6.0f} ms (speed {git_wall / a:.2f})  "
              f"CPU {c * 1000:6.0f} ms (speed {git_cpu / c:.2f})", flush=True)
    print(f"{'first page / slowest page':<45} {statistics.median(first):.2f} ms / {statistics.median(slowest):.2f} ms")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bench", required=True)
    parser.add_argument("--repos", default=os.path.join(HERE, "..", "repos"))
    parser.add_argument("--scale", type=float, default=1.0)
    parser.add_argument("--runs", type=int, default=10)
    parser.add_argument("--git-project", default=os.environ.get("GIT_PROJECT_REPO"))
    parser.add_argument("--scroll")
    parser.add_argument("--baseline", help="another build's stravel-bench, run alternately with --scroll")
    args = parser.parse_args()
    if args.scroll:
        scroll(os.path.abspath(args.scroll), os.path.abspath(args.bench), max(1, min(args.runs, 3)),
               os.path.abspath(args.baseline) if args.baseline else None)
        return 0
    subprocess.run([sys.executable, os.path.join(HERE, "make_repos.py"), "--out", args.repos, "--only", "linear",
                    "--scale", str(args.scale)], check=True)
    bench = os.path.abspath(args.bench)
    measure(os.path.abspath(os.path.join(args.repos, "linear")), bench, args.runs)
    if args.git_project and os.path.isdir(args.git_project):
        measure(os.path.abspath(args.git_project), bench, args.runs)
    return 0


if __name__ == "__main__":
    sys.exit(main())
