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
                        [--git-project PATH] [--scroll REPO]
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


def scroll(repo, bench, runs):
    import json
    import statistics
    import time
    print(f"== scrolling {repo}")
    ours, theirs, slowest, first = [], [], [], []
    for _ in range(runs):
        start = time.perf_counter()
        out = subprocess.run([bench, "scroll", repo, "HEAD", "50"], check=True, capture_output=True, text=True).stdout
        ours.append(time.perf_counter() - start)
        slowest.append(json.loads(out)["slowest_page_ms"])
        start = time.perf_counter()
        subprocess.run(["git", "-C", repo, "log", "--format=%H"], check=True, stdout=subprocess.DEVNULL)
        theirs.append(time.perf_counter() - start)
        first.append(json.loads(out)["first_page_ms"])
    a, b = statistics.median(ours), statistics.median(theirs)
    print(f"{'scroll every page of 50':<34} ours {a * 1000:.0f} ms  git log {b * 1000:.0f} ms  ratio {a / b:.2f}")
    print(f"{'first page / slowest page':<34} {statistics.median(first):.2f} ms / {statistics.median(slowest):.2f} ms")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bench", required=True)
    parser.add_argument("--repos", default=os.path.join(HERE, "..", "repos"))
    parser.add_argument("--scale", type=float, default=1.0)
    parser.add_argument("--runs", type=int, default=10)
    parser.add_argument("--git-project", default=os.environ.get("GIT_PROJECT_REPO"))
    parser.add_argument("--scroll")
    args = parser.parse_args()
    if args.scroll:
        scroll(os.path.abspath(args.scroll), os.path.abspath(args.bench), max(1, min(args.runs, 3)))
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
