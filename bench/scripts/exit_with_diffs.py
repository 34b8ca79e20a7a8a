#!/usr/bin/env python3
"""How long cheap answers and the exit wait while big diffs are asked.

A repository holds a 24 MB file of a million lines, every line changed in the working tree (one
workspace diff of it takes many seconds). One `stravel-bench invoke` process opens it, asks N
workspace diffs of that file without waiting for them, then a history page; it prints how long the
history page took to answer, and how long the process took to end after that answer (the back end
then exits as the application does, with the diffs still running or queued).

usage: exit_with_diffs.py --bench PATH/TO/stravel-bench [--diffs N] [--lines N]
It is a benchmark: it prints figures and asserts nothing.
"""
import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

ENV = dict(os.environ, GIT_CONFIG_NOSYSTEM="1", GIT_CONFIG_GLOBAL="/dev/null", LC_ALL="C",
           GIT_AUTHOR_DATE="1700000000 +0000", GIT_COMMITTER_DATE="1700000000 +0000",
           GIT_AUTHOR_NAME="Bench", GIT_AUTHOR_EMAIL="bench@example.com",
           GIT_COMMITTER_NAME="Bench", GIT_COMMITTER_EMAIL="bench@example.com")


def git(repo, *args, out=subprocess.DEVNULL):
    return subprocess.run(["git", "-C", repo, *args], env=ENV, check=True, stdout=out, text=True).stdout


def make_repo(path, lines):
    subprocess.run(["git", "init", "-q", "-b", "main", path], env=ENV, check=True)
    big = os.path.join(path, "big.txt")
    with open(big, "w") as f:
        f.writelines(f"line {i:08d} original..\n" for i in range(lines))
    git(path, "add", "-A")
    git(path, "commit", "-qm", "big")
    with open(big, "w") as f:
        f.writelines(f"line {i:08d} changed...\n" for i in range(lines))
    return git(path, "rev-parse", "HEAD", out=subprocess.PIPE).strip()


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--bench", required=True)
    parser.add_argument("--diffs", type=int, default=8)
    parser.add_argument("--lines", type=int, default=1_000_000)
    options = parser.parse_args()
    work = tempfile.mkdtemp(prefix="exit-with-diffs-")
    try:
        repo = os.path.join(work, "repo")
        head = make_repo(repo, options.lines)
        args = [options.bench, "invoke", "--app-dir", os.path.join(work, "app"), "--open", repo]
        for _ in range(options.diffs):
            args += ["get_workspace_diff&", json.dumps({"headOid": head, "filePath": "big.txt"})]
        args += ["get_commit_history_page", json.dumps({"startCommitOid": head, "pageSize": 50})]
        started = time.monotonic()
        proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        page_at = None
        for line in proc.stdout:
            if line.startswith('{"command":"get_commit_history_page"'):
                page_at = time.monotonic()
                break
        proc.stdout.close()
        proc.wait()
        ended = time.monotonic()
        if page_at is None:
            print(f"exit_with_diffs: no history page answer (exit {proc.returncode})")
            return 1
        print(f"{options.diffs} diffs of a {options.lines}-line file asked: history page after "
              f"{page_at - started:.2f} s; process ended {ended - page_at:.2f} s after that answer "
              f"(of which 0.3 s is invoke's wait for the last state event)")
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
