#!/usr/bin/env python3
"""Peak memory of the working-tree diff of a huge file, against `git diff` on the same repository.

usage: huge_file_diff.py STRAVEL_BENCH [--gib 1] [--workdir DIR]

A repository tracks a small file big.dat; the working tree then holds a huge version of it.
Cases (the file is --gib GiB):
  binary-sparse   a sparse file (zeros), default core.bigFileThreshold (512 MiB)
  text            real text lines, default threshold
  binary-raised   the sparse file with core.bigFileThreshold raised above its size, so the
                  first 8,000 bytes decide
For each case it runs `stravel-bench diff REPO - - big.dat` and `git diff --stat -- big.dat` as
whole processes and prints the answer kind, the peak resident size of each (from wait4) and
their ratio. Goal: our peak stays under 100 MB for a 1 GiB file. Never asserts.
"""
import argparse
import json
import os
import subprocess
import tempfile

ENV = dict(os.environ, GIT_CONFIG_NOSYSTEM="1", GIT_CONFIG_GLOBAL="/dev/null",
           GIT_AUTHOR_NAME="Bench", GIT_AUTHOR_EMAIL="bench@example.com",
           GIT_COMMITTER_NAME="Bench", GIT_COMMITTER_EMAIL="bench@example.com")


def git(repo, *args):
    subprocess.run(["git", "-C", repo, *args], check=True, env=ENV, stdout=subprocess.DEVNULL)


def peak_rss_mb(cmd):
    """Runs cmd; returns (stdout, peak resident size in MB)."""
    proc = subprocess.Popen(cmd, env=ENV, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    out = proc.stdout.read()
    _, status, usage = os.wait4(proc.pid, 0)
    proc.returncode = os.waitstatus_to_exitcode(status)
    return out, usage.ru_maxrss / 1024.0


def make_repo(workdir, name):
    repo = os.path.join(workdir, name)
    os.makedirs(repo)
    git(repo, "init", "-q", "-b", "main")
    with open(os.path.join(repo, "big.dat"), "w") as f:
        f.write("small\n")
    git(repo, "add", "big.dat")
    git(repo, "commit", "-q", "-m", "small")
    return repo


def write_sparse(path, size):
    with open(path, "wb") as f:
        f.truncate(size)


def write_text(path, size):
    line = b"a line of text in a huge file that is diffed\n"
    block = line * (1 << 16)
    with open(path, "wb") as f:
        written = 0
        while written < size:
            chunk = block[: size - written]
            f.write(chunk)
            written += len(chunk)


def kind_of(out):
    try:
        value = json.loads(out)
    except ValueError:
        return "error"
    if isinstance(value, dict):
        return value.get("type") or value.get("kind") or next(iter(value), "?")
    return str(value)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("bench")
    ap.add_argument("--gib", type=float, default=1.0)
    ap.add_argument("--workdir")
    args = ap.parse_args()
    size = int(args.gib * (1 << 30))
    with tempfile.TemporaryDirectory(dir=args.workdir) as workdir:
        cases = [
            ("binary-sparse", write_sparse, None),
            ("text", write_text, None),
            ("binary-raised", write_sparse, str(2 * size)),
        ]
        print(f"{'case':<16}{'answer':<12}{'ours MB':>10}{'git MB':>10}{'ratio':>8}")
        for name, writer, threshold in cases:
            repo = make_repo(workdir, name)
            if threshold:
                git(repo, "config", "core.bigFileThreshold", threshold)
            writer(os.path.join(repo, "big.dat"), size)
            out, ours = peak_rss_mb([args.bench, "diff", repo, "-", "-", "big.dat"])
            _, theirs = peak_rss_mb(["git", "-C", repo, "diff", "--stat", "--", "big.dat"])
            print(f"{name:<16}{kind_of(out):<12}{ours:>10.1f}{theirs:>10.1f}{ours / theirs:>8.2f}")
            os.remove(os.path.join(repo, "big.dat"))


if __name__ == "__main__":
    main()
