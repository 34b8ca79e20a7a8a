#!/usr/bin/env python3
"""Ahead/behind through the commit graph, the graph cache file and the view model, against git
(ratios printed, never asserted).

  ahead-behind feature...main on the diverged repository     vs  git rev-list --left-right --count
  ahead-behind main~5000...main on the linear repository     vs  the same
  ahead-behind main~99000...main there (nearly the whole history)  vs  the same
  (and HEAD~5000...HEAD plus a 20,000-commit divergence on the git project with --git-project)
  each cold (cache file removed before every run) and warm (cache file loaded)
  graph cache save and load of 1,000,000 nodes
  view-model on the wide repository with 1,000 branches      vs  git status --porcelain + git for-each-ref

usage: ahead_behind.py --bench PATH/TO/stravel-bench [--repos DIR] [--scale F] [--runs N]
                       [--git-project PATH] [--nodes N] [--skip-wide]
"""
import argparse
import os
import shlex
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))


def git_out(repo, *args):
    return subprocess.run(["git", "-C", repo, *args], check=True, capture_output=True, text=True).stdout.strip()


def compare(label, runs, ours, theirs):
    cmd = [sys.executable, os.path.join(HERE, "compare.py"), "--runs", str(runs), "--warmup", "1", "--", *ours, "--", *theirs]
    result = subprocess.run(cmd, check=True, capture_output=True, text=True)
    print(f"{label:<44} {result.stdout.strip()}", flush=True)


def cache_file(repo):
    common = git_out(repo, "rev-parse", "--path-format=absolute", "--git-common-dir")
    return os.path.join(common, "git-stravel", "graph.cache")


def ahead_behind(repo, bench, left, right, runs, label):
    # Both tools get commit ids, so that resolving "main~5000" is not part of the measurement.
    left, right = git_out(repo, "rev-parse", left), git_out(repo, "rev-parse", right)
    ours = subprocess.run([bench, "ahead-behind", repo, left, right], check=True, capture_output=True, text=True).stdout.strip()
    theirs = git_out(repo, "rev-list", "--left-right", "--count", f"{left}...{right}").replace("\t", " ")
    print(f"{label}: ours {ours}  git {theirs}")
    cache = cache_file(repo)
    git_cmd = ["git", "-C", repo, "rev-list", "--left-right", "--count", f"{left}...{right}"]
    cold = f"rm -f {shlex.quote(cache)} && exec {shlex.quote(bench)} ahead-behind {shlex.quote(repo)} {left} {right}"
    compare(f"{label} cold", runs, ["sh", "-c", cold], ["sh", "-c", "exec " + shlex.join(git_cmd)])
    subprocess.run([bench, "ahead-behind", repo, left, right], check=True, capture_output=True)
    compare(f"{label} warm", runs, [bench, "ahead-behind", repo, left, right], git_cmd)


def add_branches(repo, count):
    if int(git_out(repo, "for-each-ref", "--count=2000", "--format=x", "refs/heads").count("x")) >= count:
        return
    head = git_out(repo, "rev-parse", "HEAD")
    stdin = "".join(f"create refs/heads/bench/b{i:04} {head}\n" for i in range(count))
    subprocess.run(["git", "-C", repo, "update-ref", "--stdin"], input=stdin, text=True, check=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bench", required=True)
    parser.add_argument("--repos", default=os.path.join(HERE, "..", "repos"))
    parser.add_argument("--scale", type=float, default=1.0)
    parser.add_argument("--runs", type=int, default=10)
    parser.add_argument("--nodes", type=int, default=1000000)
    parser.add_argument("--git-project", default=os.environ.get("GIT_PROJECT_REPO"))
    parser.add_argument("--skip-wide", action="store_true")
    args = parser.parse_args()
    bench = os.path.abspath(args.bench)
    names = ["branches", "linear"] + ([] if args.skip_wide else ["wide"])
    for name in names:
        subprocess.run([sys.executable, os.path.join(HERE, "make_repos.py"), "--out", args.repos, "--only", name,
                        "--scale", str(args.scale)], check=True)
    repo = lambda name: os.path.abspath(os.path.join(args.repos, name))

    ahead_behind(repo("branches"), bench, "feature", "main", args.runs, "diverged feature...main")
    count = int(git_out(repo("linear"), "rev-list", "--count", "HEAD"))
    depth = min(5000, count - 1)
    ahead_behind(repo("linear"), bench, f"main~{depth}", "main", args.runs, f"linear ({count}) main~{depth}...main")
    # A branch left far behind: the count spans nearly the whole history, so the process start
    # that both tools pay weighs little.
    far = max(depth, count - 1000)
    ahead_behind(repo("linear"), bench, f"main~{far}", "main", args.runs, f"linear ({count}) main~{far}...main")
    if args.git_project and os.path.isdir(args.git_project):
        gp = os.path.abspath(args.git_project)
        ahead_behind(gp, bench, "HEAD~5000", "HEAD", args.runs, "git project HEAD~5000...HEAD")
        ahead_behind(gp, bench, "HEAD~20000", "HEAD~10000^2", args.runs, "git project 20,000-commit divergence")

    with tempfile.TemporaryDirectory() as tmp:
        out = subprocess.run([bench, "graph-cache", os.path.join(tmp, "graph.cache"), str(args.nodes)],
                             check=True, capture_output=True, text=True).stdout.strip()
        print(f"graph cache of {args.nodes} nodes: {out}")

    if not args.skip_wide:
        wide = repo("wide")
        add_branches(wide, 1000)
        compare("view-model wide + 1,000 branches", args.runs, [bench, "view-model", wide],
                ["sh", "-c", f"git -C {shlex.quote(wide)} status --porcelain >/dev/null && "
                             f"exec git -C {shlex.quote(wide)} for-each-ref --format='%(refname) %(upstream:track)'"])
    return 0


if __name__ == "__main__":
    sys.exit(main())
