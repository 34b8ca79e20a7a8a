#!/usr/bin/env python3
"""Peak memory of the working-tree diff and status of a huge file, against git on the same repository.

usage: huge_file_diff.py STRAVEL_BENCH [--gib 1] [--raised-mib 600] [--workdir DIR] [--only CASE...]

A repository tracks a small file big.dat; the working tree then holds a huge version of it.
Diff cases (the file is --gib GiB):
  binary-sparse   a sparse file (zeros), default core.bigFileThreshold (512 MiB)
  text            real text lines, default threshold
  binary-raised   the sparse file with core.bigFileThreshold raised above its size, so the
                  first 8,000 bytes decide
  text-raised     a committed text file of --raised-mib MiB changed in a new commit, with
                  core.bigFileThreshold raised to 1g (above libgit2's own limit of 512 MiB): its
                  lines are counted (`stravel-bench diff-blobs ... full`), as `git diff --numstat`
                  counts them; this one holds the whole diff, so the 100 MB goal is not its own
Status cases (core.autocrlf=true, the file is --gib GiB of CRLF lines):
  status-grown    the small tracked file replaced by the huge one: its size differs from the
                  index's record, which settles it without reading it
  status-touched  the huge file tracked, then only its modification time changed: its content
                  is hashed in bounded memory and found unchanged
For each case it runs ours and git as whole processes and prints both answers, the peak resident
size of each (from wait4) and their ratio. Goal: our peak stays under 100 MB for a 1 GiB file
(text-raised aside). Never asserts.
"""
import argparse
import json
import os
import subprocess
import tempfile

GNU_TIME = "/usr/bin/time"
ENV = dict(os.environ, GIT_CONFIG_NOSYSTEM="1", GIT_CONFIG_GLOBAL="/dev/null",
           GIT_AUTHOR_NAME="Bench", GIT_AUTHOR_EMAIL="bench@example.com",
           GIT_COMMITTER_NAME="Bench", GIT_COMMITTER_EMAIL="bench@example.com")


def git(repo, *args):
    subprocess.run(["git", "-C", repo, *args], check=True, env=ENV, stdout=subprocess.DEVNULL)


def peak_rss_mb(cmd):
    """Runs cmd; returns (stdout, peak resident size in MB).

    A child's peak counts the memory of the process it was forked from, so this script's own
    (some 15 MB) would be the least any command could show: GNU time, a small process, starts
    the command and reports its peak when it is there; wait4's figure is the fallback.
    """
    if os.path.exists(GNU_TIME):
        with tempfile.NamedTemporaryFile("r") as report:
            out = subprocess.run([GNU_TIME, "-f", "%M", "-o", report.name, *cmd], env=ENV, stdout=subprocess.PIPE,
                                 stderr=subprocess.DEVNULL).stdout
            return out, int(report.read().split()[-1]) / 1024.0
    proc = subprocess.Popen(cmd, env=ENV, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    out = proc.stdout.read()
    _, status, usage = os.wait4(proc.pid, 0)
    proc.returncode = os.waitstatus_to_exitcode(status)
    return out, usage.ru_maxrss / 1024.0


def make_repo(workdir, name, config=()):
    repo = os.path.join(workdir, name)
    os.makedirs(repo)
    git(repo, "init", "-q", "-b", "main")
    for key, value in config:
        git(repo, "config", key, value)
    with open(os.path.join(repo, "big.dat"), "w") as f:
        f.write("small\n")
    git(repo, "add", "big.dat")
    git(repo, "commit", "-q", "-m", "small")
    return repo


def write_sparse(path, size):
    with open(path, "wb") as f:
        f.truncate(size)


def write_lines(path, size, line):
    block = line * (1 << 16)
    with open(path, "wb") as f:
        written = 0
        while written < size:
            chunk = block[: size - written]
            f.write(chunk)
            written += len(chunk)


def write_text(path, size):
    write_lines(path, size, b"a line of text in a huge file that is diffed\n")


def write_crlf_text(path, size):
    write_lines(path, size, b"a line of text in a huge file, CRLF ended\r\n")


def kind_of(out):
    try:
        value = json.loads(out)
    except ValueError:
        return "error"
    if isinstance(value, dict):
        return value.get("type") or value.get("kind") or next(iter(value), "?")
    return str(value)


def diff_case(workdir, name, size, writer, threshold):
    repo = make_repo(workdir, name, [("core.bigFileThreshold", threshold)] if threshold else [])
    writer(os.path.join(repo, "big.dat"), size)
    out, ours = peak_rss_mb([BENCH, "diff", repo, "-", "-", "big.dat"])
    _, theirs = peak_rss_mb(["git", "-C", repo, "diff", "--stat", "--", "big.dat"])
    return kind_of(out), ours, "", theirs


def text_raised_case(workdir, size):
    repo = make_repo(workdir, "text-raised", [("core.bigFileThreshold", "1g")])
    write_text(os.path.join(repo, "big.dat"), size)
    git(repo, "commit", "-q", "-a", "-m", "huge")
    out, ours = peak_rss_mb([BENCH, "diff-blobs", repo, "HEAD~1", "HEAD", "big.dat", "full"])
    try:
        totals = json.loads(out)
        answer = totals.get("type") or f"+{totals['total_additions']} -{totals['total_deletions']}"
    except (ValueError, KeyError):
        answer = "error"
    numstat, theirs = peak_rss_mb(["git", "-C", repo, "diff", "--numstat", "HEAD~1", "HEAD", "--", "big.dat"])
    fields = numstat.decode().split("\t")
    git_answer = "Binary" if fields[:2] == ["-", "-"] else f"+{fields[0]} -{fields[1]}" if len(fields) > 1 else "error"
    return answer, ours, git_answer, theirs


def status_answer(out):
    try:
        files = json.loads(out)
    except ValueError:
        return "error"
    return ",".join(f"{f['path']}:{f['change_type']}" for f in files) or "clean"


def git_status_answer(out):
    return ",".join(line[3:] + ":" + line[:2].strip() for line in out.decode().splitlines()) or "clean"


def status_case(workdir, name, size, tracked_huge):
    repo = make_repo(workdir, name, [("core.autocrlf", "true")])
    path = os.path.join(repo, "big.dat")
    write_crlf_text(path, size)
    if tracked_huge:
        git(repo, "commit", "-q", "-a", "-m", "huge")
        git(repo, "status", "--porcelain")  # the index records the file's size and time
        os.utime(path, (1600000000, 1600000000))  # only its time changes
    out, ours = peak_rss_mb([BENCH, "status", repo, "1"])
    git_out, theirs = peak_rss_mb(["git", "-C", repo, "status", "--porcelain", "--untracked-files=no"])
    return status_answer(out), ours, git_status_answer(git_out), theirs


def main():
    global BENCH
    ap = argparse.ArgumentParser()
    ap.add_argument("bench")
    ap.add_argument("--gib", type=float, default=1.0)
    ap.add_argument("--raised-mib", type=int, default=600)
    ap.add_argument("--workdir")
    ap.add_argument("--only", nargs="*")
    args = ap.parse_args()
    BENCH = args.bench
    size = int(args.gib * (1 << 30))
    cases = [
        ("binary-sparse", lambda w: diff_case(w, "binary-sparse", size, write_sparse, None)),
        ("text", lambda w: diff_case(w, "text", size, write_text, None)),
        ("binary-raised", lambda w: diff_case(w, "binary-raised", size, write_sparse, str(2 * size))),
        ("text-raised", lambda w: text_raised_case(w, args.raised_mib << 20)),
        ("status-grown", lambda w: status_case(w, "status-grown", size, False)),
        ("status-touched", lambda w: status_case(w, "status-touched", size, True)),
    ]
    print(f"{'case':<16}{'ours':<22}{'git':<22}{'ours MB':>10}{'git MB':>10}{'ratio':>8}")
    for name, run in cases:
        if args.only and name not in args.only:
            continue
        with tempfile.TemporaryDirectory(dir=args.workdir) as workdir:
            ours_answer, ours, git_answer, theirs = run(workdir)
        print(f"{name:<16}{ours_answer:<22}{git_answer:<22}{ours:>10.1f}{theirs:>10.1f}{ours / theirs:>8.2f}",
              flush=True)


if __name__ == "__main__":
    main()
