#!/usr/bin/env python3
"""Peak memory of a fetch from a server whose pack never ends (test-support's pack server, smart
HTTP on loopback), ours (stravel-bench op fetch_from_remote) against `git fetch`, each into its
own copy of a one-commit repository:
  claims 50M    the pack claims 50,000,000 objects (more than the pack bound) and sends small
                distinct blobs without end: ours stops at the bound; git goes on until it is
                stopped after --seconds
  claims N      the pack claims --claimed objects (within the bound) and sends them, then more:
                both index every claimed object and fail at the pack's end; the peaks show what
                an object costs each tool while a pack arrives

usage: endless_pack_memory.py [--bench PATH] [--seconds S] [--claimed N] [--bound-mib N]
Prints the peak resident set of each tool's process tree (sampled every 50 ms) and checks ours
against the bound for the endless pack (exit 1 above it). Never asserts a time.
"""
import argparse
import os
import subprocess
import sys
import tempfile
import time

from replay_bench import ENV, ROOT, git  # noqa: E402

SERVER = os.path.join(ROOT, "test-support", "scripts", "pack_server.py")


def tree_rss_kib(root):
    """The resident set of `root` and all its descendants, in KiB."""
    parents, rss = {}, {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            parents[int(entry)] = int(fields[1])
            rss[int(entry)] = int(fields[21]) * (os.sysconf("SC_PAGE_SIZE") // 1024)
        except (OSError, IndexError, ValueError):
            continue
    total = 0
    for pid in rss:
        p = pid
        while p and p != root and p in parents:
            p = parents[p]
        if p == root:
            total += rss[pid]
    return total


def peak_mib(argv, cwd, seconds):
    """Runs argv, sampling its process tree, until it ends or `seconds` pass; the peak in MiB."""
    child = subprocess.Popen(argv, cwd=cwd, env=ENV, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    peak, until = 0, time.monotonic() + seconds
    while child.poll() is None and time.monotonic() < until:
        peak = max(peak, tree_rss_kib(child.pid))
        time.sleep(0.05)
    stopped = child.poll() is None
    if stopped:
        child.kill()
    err = child.communicate()[1].decode(errors="replace").strip().splitlines()
    return peak / 1024, stopped, (err[-1] if err else "")


def serve(claimed):
    server = subprocess.Popen([sys.executable, SERVER, "endless", str(claimed)], stdout=subprocess.PIPE,
                              stderr=subprocess.DEVNULL, text=True)
    return server, int(server.stdout.readline())


def fresh_repo(tmp, name, url):
    path = os.path.join(tmp, name)
    git(tmp, "init", "-q", "-b", "main", path)
    git(path, "commit", "-q", "--allow-empty", "-m", "base")
    git(path, "remote", "add", "origin", url)
    return path


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bench", default=os.path.join(ROOT, "build", "release", "bench", "stravel-bench"))
    parser.add_argument("--seconds", type=float, default=20)
    parser.add_argument("--claimed", type=int, default=1_000_000)
    parser.add_argument("--bound-mib", type=float, default=256)
    args = parser.parse_args()
    failed = False
    with tempfile.TemporaryDirectory(prefix="endless-pack-") as tmp:
        for label, claimed in (("claims 50M", 50_000_000), (f"claims {args.claimed}", args.claimed)):
            server, port = serve(claimed)
            try:
                url = f"http://127.0.0.1:{port}/r.git"
                ours_repo, git_repo = fresh_repo(tmp, f"ours-{claimed}", url), fresh_repo(tmp, f"git-{claimed}", url)
                ours = peak_mib([args.bench, "op", ours_repo, "fetch_from_remote", '{"remote_name":"origin"}'],
                                ours_repo, args.seconds)
                theirs = peak_mib(["git", "fetch", "-q", "origin"], git_repo, args.seconds)
            finally:
                server.kill()
                server.wait()
            for tool, (mib, stopped, last) in (("ours", ours), ("git", theirs)):
                end = f"stopped after {args.seconds:g} s" if stopped else f"ended: {last[:110]}"
                print(f"{label:>16}  {tool:4} peak {mib:8.1f} MiB  ({end})")
            if claimed > 25_000_000 and (ours[0] > args.bound_mib or ours[1]):
                print(f"ours is above the bound of {args.bound_mib:g} MiB or did not stop on its own", file=sys.stderr)
                failed = True
            if claimed <= 25_000_000 and ours[0] and theirs[0]:
                print(f"{'':>16}  ours/git {ours[0] / theirs[0]:.2f}")
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
