#!/usr/bin/env python3
"""Replays of 10, 100 and 1,000 commits: our cherry-pick and reorder against git's, each on a
fresh copy of the same repository, with the resulting trees compared.

  history  the 100,000-commit linear history of make_repos.py, with a feature branch of N
           commits (each adds its own file) and a target branch of 50 commits on top
  wide     a 20,000-file tree (make_repos.py's wide tree at scale 0.1), with a feature branch
           of N commits (each changes one existing file) and a target branch of 50 commits

Scenarios:
  cherry-pick  the feature's N commits onto the target branch, checked out for both tools
               (ours: stravel-bench op cherry_pick_commits; git: git cherry-pick)
  pick-aside   the same onto the target branch while main is checked out: ours writes no file;
               git can only cherry-pick onto the branch it has checked out, so its time is the
               cherry-pick above (its switches to and from the branch not counted)
  reorder      the feature's oldest commit moved to its top, the feature checked out
               (ours: stravel-bench op reorder_commits; git: git rebase -i driven by a todo list)

Each run starts from a checked-out copy whose index has been refreshed, as in a repository that
has been in use (a fresh checkout leaves every entry racily clean, and both tools would hash the
whole tree again on their first look).

usage: replay_bench.py [--bench PATH] [--repos DIR] [--counts 10,100,1000] [--runs N]
                       [--only history|wide] [--history-scale F]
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
           GIT_COMMITTER_NAME="Bench Author", GIT_COMMITTER_EMAIL="bench@example.com", GIT_EDITOR="true")
AUTHOR = "Bench Author <bench@example.com>"
EPOCH = 1800000000


def git(repo, *args, stdin=None, capture=False):
    r = subprocess.run(["git", "-C", repo, *args], input=stdin, env=ENV, check=True,
                       stdout=subprocess.PIPE if capture else subprocess.DEVNULL)
    return r.stdout.decode().strip() if capture else None


def base_repo(repos, name, history_scale):
    if name == "history":
        out, only, scale = os.path.join(repos, "replay-history"), "linear", history_scale
        path = os.path.join(out, "linear")
    else:
        out, only, scale = os.path.join(repos, "replay-wide"), "wide", 0.1
        path = os.path.join(out, "wide")
    if not os.path.exists(path):
        subprocess.run([sys.executable, os.path.join(HERE, "make_repos.py"), "--out", out, "--only", only,
                        "--scale", str(scale)], check=True, stdout=subprocess.DEVNULL)
    return path


def commit(ref, mark, parent, when, message, files):
    out = [f"commit {ref}\nmark :{mark}\nauthor {AUTHOR} {when} +0000\ncommitter {AUTHOR} {when} +0000\n".encode()]
    msg = message.encode()
    out.append(b"data %d\n%s\n" % (len(msg), msg))
    out.append(f"from {parent}\n".encode())
    for path, content in files:
        out.append(b"M 100644 inline %s\ndata %d\n%s\n" % (path.encode(), len(content), content))
    return b"".join(out)


def wide_paths(repo):
    listed = git(repo, "ls-tree", "-r", "--name-only", "main", capture=True).splitlines()
    return listed


def prepared(base, kind, count):
    """A shared clone of the base with the feature and target branches; returns its folder."""
    folder = tempfile.mkdtemp(prefix=f"replay-{kind}-{count}-")
    work = os.path.join(folder, "repo")
    subprocess.run(["git", "clone", "-q", "--shared", "--no-checkout", base, work], env=ENV, check=True)
    git(work, "config", "user.name", "Bench Author")
    git(work, "config", "user.email", "bench@example.com")
    main = git(work, "rev-parse", "origin/main", capture=True)
    chunks = []
    mark = 0
    paths = wide_paths(base) if kind == "wide" else None
    previous = main
    for i in range(count):
        mark += 1
        if paths:
            path = paths[(i * 7) % len(paths)]
            content = f"feature change {i}\n".encode() * 3
        else:
            path, content = f"feature/f{i}.txt", f"feature {i}\n".encode()
        chunks.append(commit("refs/heads/feature", mark, previous, EPOCH + mark, f"Feature {i}", [(path, content)]))
        previous = f":{mark}"
    previous = main
    for i in range(50):
        mark += 1
        if paths:
            path = paths[(i * 7 + 3) % len(paths)]
            content = f"target change {i}\n".encode()
        else:
            path, content = f"target/t{i}.txt", f"target {i}\n".encode()
        chunks.append(commit("refs/heads/target", mark, previous, EPOCH + mark, f"Target {i}", [(path, content)]))
        previous = f":{mark}"
    git(work, "fast-import", "--quiet", stdin=b"".join(chunks))
    return folder


def copy_of(template):
    folder = tempfile.mkdtemp(prefix="replay-run-")
    work = os.path.join(folder, "repo")
    shutil.copytree(os.path.join(template, "repo"), work, symlinks=True)
    return folder, work


def settle_index(work):
    """Waits out the second the checkout wrote the index in, then refreshes it: no entry is left
    racily clean."""
    time.sleep(1.05)
    git(work, "update-index", "-q", "--refresh")


def timed(cmd, env=None):
    start = time.perf_counter()
    subprocess.run(cmd, env=env or ENV, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return time.perf_counter() - start


def scenario(bench, template, name, count, runs):
    ours_times, git_times, trees = [], [], set()
    feature = None
    for _ in range(runs):
        results = []
        for tool in ("ours", "git"):
            folder, work = copy_of(template)
            try:
                branch = "feature" if name == "reorder" else "target"
                aside = name == "pick-aside" and tool == "ours"
                checked_out = "main" if aside else branch
                if checked_out == "main":
                    git(work, "checkout", "-q", "-f", "-B", "main", "origin/main")
                else:
                    git(work, "checkout", "-q", "-f", checked_out)
                settle_index(work)
                ids = git(work, "rev-list", "--reverse", f"origin/main..feature", capture=True).split()
                feature = ids
                if name in ("cherry-pick", "pick-aside"):
                    if tool == "ours":
                        args = '{"commit_ids":[%s],"target_branch_ref":"refs/heads/target"}' % ",".join(
                            f'"{i}"' for i in ids)
                        t = timed([bench, "op", work, "cherry_pick_commits", args])
                    else:
                        t = timed(["git", "-C", work, "cherry-pick", *ids])
                else:
                    if tool == "ours":
                        args = ('{"commit_ids_to_move":["%s"],"target_commit_id":"%s","placement":"after",'
                                '"target_branch_ref":"refs/heads/feature"}' % (ids[0], ids[-1]))
                        t = timed([bench, "op", work, "reorder_commits", args])
                    else:
                        todo = os.path.join(folder, "todo")
                        with open(todo, "w") as f:
                            for i in ids[1:] + ids[:1]:
                                f.write(f"pick {i}\n")
                        t = timed(["git", "-C", work, "rebase", "-q", "-i", "origin/main"],
                                  env=dict(ENV, GIT_SEQUENCE_EDITOR=f"cp {todo}"))
                results.append(t)
                trees.add((tool, git(work, "rev-parse", f"{branch}^{{tree}}", capture=True),
                           git(work, "rev-list", "--count", f"origin/main..{branch}", capture=True)))
            finally:
                shutil.rmtree(folder, ignore_errors=True)
        ours_times.append(results[0])
        git_times.append(results[1])
    same = len({(tree, n) for _, tree, n in trees}) == 1
    a, b = statistics.median(ours_times), statistics.median(git_times)
    print(f"{name:12} {count:5} commits: ours {a * 1000:9.1f} ms  git {b * 1000:9.1f} ms  ratio {a / b:5.2f}  "
          f"speed-up {b / a:6.1f}x  trees {'equal' if same else 'DIFFER'}", flush=True)
    return same


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bench", default=os.path.join(ROOT, "build", "release", "bench", "stravel-bench"))
    parser.add_argument("--repos", default=os.path.join(ROOT, "bench", "repos"))
    parser.add_argument("--counts", default="10,100,1000")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--only", choices=["history", "wide"])
    parser.add_argument("--history-scale", type=float, default=1.0)
    args = parser.parse_args()
    ok = True
    for kind in ("history", "wide"):
        if args.only and kind != args.only:
            continue
        base = base_repo(args.repos, kind, args.history_scale)
        print(f"== {kind}: {base}", flush=True)
        for count in (int(c) for c in args.counts.split(",")):
            template = prepared(base, kind, count)
            try:
                for name in ("cherry-pick", "pick-aside", "reorder"):
                    ok = scenario(args.bench, template, name, count, args.runs) and ok
            finally:
                shutil.rmtree(template, ignore_errors=True)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
