#!/usr/bin/env python3
"""One new commit fetched from a repository on this computer: our fetch (stravel-bench op
fetch_from_remote) against `git fetch`, each on a fresh copy of the same clone.

The source has the git project's shape, made with fast-import: a first-parent history of
80,000 commits over a tree of 4,000 files in 200 folders, an annotated tag every 80 commits
(1,000 tags), and branches the clone does not fetch (its refspec names main only), one of them
holding a 4 MB file. The clone is a single-branch clone of main (with the tags of main's
history); the source then gets one new commit on main. The fetch is timed by the folder path
and by a file:// URL.

usage: local_fetch_bench.py [--bench PATH] [--repos DIR] [--runs N] [--commits N] [--timeout S]
Prints the median wall time of each tool, the ratio ours/git (below 1: we are faster) and the
objects each stored; a run of ours past --timeout seconds is stopped and reported as such.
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

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from make_repos import AUTHOR, commit_block  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", ".."))
ENV = dict(os.environ, GIT_CONFIG_NOSYSTEM="1", GIT_CONFIG_GLOBAL="/dev/null", LC_ALL="C")
EPOCH = 1500000000
FOLDERS, FILES_PER_FOLDER = 200, 20
TAG_EVERY = 80


def git(repo, *args, stdin=None, capture=False):
    r = subprocess.run(["git", "-C", repo, *args], input=stdin, env=ENV, check=True,
                       stdout=subprocess.PIPE if capture else subprocess.DEVNULL)
    return r.stdout.decode().strip() if capture else None


def path_of(n):
    return f"src{n % FOLDERS:03}/file{n // FOLDERS % FILES_PER_FOLDER:02}.c"


def content(n, version):
    return (f"/* {path_of(n)} */\nint value_{n}(void) {{ return {version}; }}\n").encode() * 4


def generate(path, commits):
    """The source repository, streamed into fast-import."""
    subprocess.run(["git", "init", "-q", "-b", "main", path], env=ENV, check=True)
    proc = subprocess.Popen(["git", "-C", path, "fast-import", "--quiet"], stdin=subprocess.PIPE, env=ENV)
    files = FOLDERS * FILES_PER_FOLDER
    proc.stdin.write(commit_block("refs/heads/main", 1, None, EPOCH, "Initial tree",
                            [(path_of(n), content(n, 0)) for n in range(files)]))
    for i in range(2, commits + 1):
        n = (i * 7919) % files
        proc.stdin.write(commit_block("refs/heads/main", i, i - 1, EPOCH + i * 600, f"Change {i}",
                                [(path_of(n), content(n, i))]))
        if i % TAG_EVERY == 0:
            when = EPOCH + i * 600
            msg = f"Version {i // TAG_EVERY}".encode()
            proc.stdin.write(f"tag v{i // TAG_EVERY}\nfrom :{i}\ntagger {AUTHOR} {when} +0000\n".encode()
                             + b"data %d\n%s\n" % (len(msg), msg))
    mark = commits
    for b in range(4):
        parent = max(1, commits - 5000 * (b + 1))
        for j in range(50):
            mark += 1
            n = (mark * 31) % files
            data = [(path_of(n), content(n, mark))]
            if b == 0 and j == 0:
                data.append(("big/archive.bin", bytes((k * 7919) % 251 for k in range(4 << 20))))
            proc.stdin.write(commit_block(f"refs/heads/topic{b}", mark, parent, EPOCH + (commits + mark) * 600,
                                    f"Topic {b} change {j}", data))
            parent = mark
    proc.stdin.close()
    if proc.wait() != 0:
        raise SystemExit("fast-import failed")


def prepare(repos, commits):
    """The source (with its new commit) and a template clone made before that commit."""
    base = os.path.join(repos, f"local-fetch-{commits}")
    source, clone = os.path.join(base, "source"), os.path.join(base, "clone")
    if not os.path.exists(os.path.join(base, "ready")):
        shutil.rmtree(base, ignore_errors=True)
        os.makedirs(base)
        start = time.perf_counter()
        generate(source, commits)
        subprocess.run(["git", "clone", "-q", "--no-checkout", "--single-branch", "--branch", "main", source, clone],
                       env=ENV, check=True)
        n = 12345 % (FOLDERS * FILES_PER_FOLDER)
        git(source, "fast-import", "--quiet",
            stdin=commit_block("refs/heads/main", 1, "refs/heads/main^0", EPOCH + (commits + 1000) * 600, "One more",
                         [(path_of(n), content(n, "new"))]))
        open(os.path.join(base, "ready"), "w").close()
        print(f"generated in {time.perf_counter() - start:.1f} s", flush=True)
    return source, clone


def objects(repo):
    out = git(repo, "cat-file", "--batch-all-objects", "--batch-check=%(objectname)", capture=True)
    return set(out.split())


def packed_objects(repo, before):
    count = 0
    pack_dir = os.path.join(repo, ".git", "objects", "pack")
    for name in os.listdir(pack_dir):
        if name.endswith(".idx") and name not in before:
            with open(os.path.join(pack_dir, name), "rb") as f:
                count += int(subprocess.run(["git", "show-index"], stdin=f, env=ENV, check=True,
                                            stdout=subprocess.PIPE).stdout.decode().count("\n"))
    return count


def run_once(bench, template, url, tool, timeout):
    folder = tempfile.mkdtemp(prefix="local-fetch-run-")
    work = os.path.join(folder, "clone")
    try:
        shutil.copytree(template, work, symlinks=True)
        git(work, "remote", "set-url", "origin", url)
        packs = set(os.listdir(os.path.join(work, ".git", "objects", "pack")))
        loose_before = objects(work)
        if tool == "ours":
            cmd = [bench, "op", work, "fetch_from_remote", '{"remote_name":"origin"}']
        else:
            cmd = ["git", "-C", work, "fetch", "-q", "origin"]
        start = time.perf_counter()
        try:
            subprocess.run(cmd, env=ENV, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                           timeout=timeout)
        except subprocess.TimeoutExpired:
            return None, None, None
        elapsed = time.perf_counter() - start
        new = objects(work) - loose_before
        sent = packed_objects(work, packs) if tool == "ours" else len(new)
        tip = git(work, "rev-parse", "refs/remotes/origin/main", capture=True)
        return elapsed, sent, tip
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bench", default=os.path.join(ROOT, "build", "release", "bench", "stravel-bench"))
    parser.add_argument("--repos", default=os.path.join(ROOT, "bench", "repos"))
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--commits", type=int, default=80000)
    parser.add_argument("--timeout", type=float, default=300)
    args = parser.parse_args()
    source, template = prepare(os.path.abspath(args.repos), args.commits)
    want = git(source, "rev-parse", "main", capture=True)
    ok = True
    for label, url in (("path", source), ("file://", "file://" + source)):
        times = {"ours": [], "git": []}
        stored = {}
        for _ in range(args.runs):
            for tool in ("ours", "git"):
                elapsed, sent, tip = run_once(args.bench, template, url, tool, args.timeout)
                if elapsed is None:
                    print(f"{label:8} ours stopped after {args.timeout:.0f} s", flush=True)
                    return 1
                ok = ok and tip == want
                times[tool].append(elapsed)
                stored[tool] = sent
        a, b = statistics.median(times["ours"]), statistics.median(times["git"])
        print(f"{label:8} ours {a * 1000:8.1f} ms  git {b * 1000:8.1f} ms  ratio {a / b:5.2f}  "
              f"objects sent: ours {stored['ours']}, git {stored['git']}", flush=True)
    if not ok:
        print("a fetch did not bring main's new commit", flush=True)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
