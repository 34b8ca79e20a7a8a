#!/usr/bin/env python3
"""Builds the benchmark repositories reproducibly under a folder (default: bench/repos).

  wide     one commit of 200,000 files in 2,000 directories
  linear   a linear history of 100,000 commits (fast-import, fixed dates)
  million  a linear history of 1,000,000 commits (fast-import streamed, fixed dates); not built
           unless named with --only, since it takes minutes and about 1 GiB
  branches two branches that share history and then diverge (for ahead/behind)

usage: make_repos.py [--out DIR] [--only NAME] [--scale FRACTION]
A repository that already exists is left as it is.
"""
import argparse
import os
import subprocess
import sys

ENV = dict(os.environ, GIT_CONFIG_NOSYSTEM="1", GIT_CONFIG_GLOBAL="/dev/null", LC_ALL="C")
AUTHOR = "Bench Author <bench@example.com>"
EPOCH = 1700000000


def git(repo, *args, stdin=None):
    subprocess.run(["git", "-C", repo, *args], input=stdin, env=ENV, check=True, stdout=subprocess.DEVNULL)


def init(path):
    subprocess.run(["git", "init", "-q", "-b", "main", path], env=ENV, check=True)


def fast_import(repo, stream):
    subprocess.run(["git", "-C", repo, "fast-import", "--quiet"], input=stream, env=ENV, check=True)


def commit_block(ref, mark, parent_mark, when, message, files):
    out = [f"commit {ref}\nmark :{mark}\n".encode(),
           f"author {AUTHOR} {when} +0000\ncommitter {AUTHOR} {when} +0000\n".encode()]
    msg = message.encode()
    out.append(b"data %d\n%s\n" % (len(msg), msg))
    if parent_mark:
        # a mark number, or any commit-ish of the repository as text
        parent = parent_mark if isinstance(parent_mark, str) else f":{parent_mark}"
        out.append(f"from {parent}\n".encode())
    for path, content in files:
        out.append(b"M 100644 inline %s\ndata %d\n%s\n" % (path.encode(), len(content), content))
    return b"".join(out)


def make_wide(path, scale):
    dirs = max(1, int(2000 * scale))
    per_dir = 100
    files = []
    for d in range(dirs):
        for f in range(per_dir):
            files.append((f"d{d:04}/sub{f % 4}/file{f:03}.txt", f"line {d} {f}\n".encode() * 3))
    init(path)
    fast_import(path, commit_block("refs/heads/main", 1, None, EPOCH, "Wide tree", files))
    git(path, "checkout", "-q", "-f", "main")


def make_linear(path, scale):
    count = max(2, int(100000 * scale))
    init(path)
    chunks = []
    for i in range(1, count + 1):
        files = [(f"src/f{i % 500}.txt", f"commit {i}\n".encode())]
        chunks.append(commit_block("refs/heads/main", i, i - 1 if i > 1 else None, EPOCH + i, f"Commit {i}", files))
    fast_import(path, b"".join(chunks))
    git(path, "checkout", "-q", "-f", "main")


def make_million(path, scale):
    # Streamed: the whole stream would be about 250 MB in memory. Ten small files at the top
    # keep every tree tiny, so the cost is in the commits, as the history walks need.
    count = max(2, int(1000000 * scale))
    init(path)
    importer = subprocess.Popen(["git", "-C", path, "fast-import", "--quiet"], stdin=subprocess.PIPE, env=ENV)
    for i in range(1, count + 1):
        files = [(f"f{i % 10}.txt", f"commit {i}\n".encode())]
        importer.stdin.write(commit_block("refs/heads/main", i, i - 1 if i > 1 else None, EPOCH + i,
                                          f"Commit {i}", files))
    importer.stdin.close()
    if importer.wait() != 0:
        raise SystemExit("git fast-import failed")
    git(path, "checkout", "-q", "-f", "main")


def make_branches(path, scale):
    shared = max(2, int(20000 * scale))
    ahead = max(1, int(3000 * scale))
    behind = max(1, int(2000 * scale))
    init(path)
    chunks = []
    mark = 0
    for i in range(shared):
        mark += 1
        chunks.append(commit_block("refs/heads/main", mark, mark - 1 if mark > 1 else None, EPOCH + mark,
                                   f"Shared {i}", [(f"shared/f{i % 100}.txt", f"{i}\n".encode())]))
    base = mark
    prev = base
    for i in range(ahead):
        mark += 1
        chunks.append(commit_block("refs/heads/feature", mark, prev, EPOCH + mark, f"Feature {i}",
                                   [(f"feature/f{i % 100}.txt", f"{i}\n".encode())]))
        prev = mark
    prev = base
    for i in range(behind):
        mark += 1
        chunks.append(commit_block("refs/heads/main", mark, prev, EPOCH + mark, f"Main {i}",
                                   [(f"main/f{i % 100}.txt", f"{i}\n".encode())]))
        prev = mark
    fast_import(path, b"".join(chunks))
    git(path, "checkout", "-q", "-f", "main")


BUILDERS = {"wide": make_wide, "linear": make_linear, "branches": make_branches, "million": make_million}
ON_REQUEST = {"million"}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--out", default=os.path.join(os.path.dirname(__file__), "..", "repos"))
    parser.add_argument("--only", choices=sorted(BUILDERS))
    parser.add_argument("--scale", type=float, default=1.0)
    args = parser.parse_args()
    os.makedirs(args.out, exist_ok=True)
    for name, build in BUILDERS.items():
        if (args.only and name != args.only) or (not args.only and name in ON_REQUEST):
            continue
        path = os.path.abspath(os.path.join(args.out, name))
        if os.path.exists(path):
            print(f"{name}: exists at {path}")
            continue
        build(path, args.scale)
        print(f"{name}: built at {path}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
