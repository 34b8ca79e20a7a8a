#!/usr/bin/env python3
"""A fetch of one long delta chain from a repository on this computer: our fetch (stravel-bench op
fetch_from_remote) against `git fetch`, each into a fresh empty repository.

The source has N commits, each changing one file (a line appended); its one pack, written by
this script, holds the N blobs in one N-deep delta chain (each a delta of the one before). The fetch takes
every object of main, by the folder path and by a file:// URL.

usage: deep_delta_fetch.py [--bench PATH] [--repos DIR] [--depth N ...] [--runs N] [--timeout S]
Prints, per depth and transport, the median wall time of each tool, the ratio ours/git (below 1:
we are faster), the peak memory (maxrss) of each, and the objects each stored. Never asserts a time.
"""
import argparse
import hashlib
import os
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", ".."))
ENV = dict(os.environ, GIT_CONFIG_NOSYSTEM="1", GIT_CONFIG_GLOBAL="/dev/null", LC_ALL="C")
EPOCH = 1500000000


def git(repo, *args, stdin=None, capture=False):
    r = subprocess.run(["git", "-C", repo, *args], input=stdin, env=ENV, check=True,
                       stdout=subprocess.PIPE if capture else subprocess.DEVNULL)
    return r.stdout.decode().strip() if capture else None


def longest_chain(repo):
    pack_dir = os.path.join(repo, ".git", "objects", "pack")
    longest = 0
    for name in os.listdir(pack_dir):
        if name.endswith(".idx"):
            out = subprocess.run(["git", "verify-pack", "-v", os.path.join(pack_dir, name)], env=ENV, check=True,
                                 stdout=subprocess.PIPE).stdout.decode()
            for line in out.splitlines():
                if line.startswith("chain length = "):
                    longest = max(longest, int(line.split("=")[1].split(":")[0]))
    return longest


def entry_header(kind, size):
    byte = (kind << 4) | (size & 0x0F)
    size >>= 4
    out = bytearray()
    while size:
        out.append(byte | 0x80)
        byte = size & 0x7F
        size >>= 7
    out.append(byte)
    return bytes(out)


def varint(n):
    out = bytearray()
    while True:
        byte = n & 0x7F
        n >>= 7
        out.append(byte | (0x80 if n else 0))
        if not n:
            return bytes(out)


def copy_op(offset, size):
    """A delta instruction copying `size` bytes at `offset` of the base."""
    flags, args = 0x80, b""
    for k in range(4):
        if (offset >> (8 * k)) & 0xFF:
            flags |= 1 << k
            args += bytes([(offset >> (8 * k)) & 0xFF])
    size = 0 if size == 0x10000 else size
    for k in range(3):
        if (size >> (8 * k)) & 0xFF:
            flags |= 0x10 << k
            args += bytes([(size >> (8 * k)) & 0xFF])
    return bytes([flags]) + args


def object_id(kind, body):
    return hashlib.sha1(b"%s %d\0" % (kind, len(body)) + body).digest()


def prepare(repos, depth):
    """The source: one pack written here, each blob a delta of the one before (git's own tools
    stop short of such depths), then its index made by git index-pack."""
    source = os.path.join(repos, f"deep-delta-{depth}")
    if os.path.exists(os.path.join(source, "ready")):
        return source
    shutil.rmtree(source, ignore_errors=True)
    subprocess.run(["git", "init", "-q", "-b", "main", source], env=ENV, check=True)
    entries = []
    text, previous, parent = b"", None, None
    for i in range(1, depth + 1):
        line = b"line %d of the one file that every commit changes\n" % i
        new = text + line
        blob = object_id(b"blob", new)
        if previous is None:
            entries.append(entry_header(3, len(new)) + zlib.compress(new))
        else:
            # copy the whole of the previous version, then insert the new line
            delta = varint(len(text)) + varint(len(new))
            offset, left = 0, len(text)
            while left:
                n = min(left, 0x10000)
                delta += copy_op(offset, n)
                offset += n
                left -= n
            delta += bytes([len(line)]) + line
            entries.append(entry_header(7, len(delta)) + previous + zlib.compress(delta))
        tree_body = b"100644 chain.txt\0" + blob
        tree = object_id(b"tree", tree_body)
        entries.append(entry_header(2, len(tree_body)) + zlib.compress(tree_body))
        when = EPOCH + i * 60
        commit_body = b"tree %s\n" % tree.hex().encode()
        if parent:
            commit_body += b"parent %s\n" % parent.hex().encode()
        commit_body += (b"author A U Thor <author@example.com> %d +0000\ncommitter A U Thor <author@example.com> "
                        b"%d +0000\n\nChange %d\n" % (when, when, i))
        parent = object_id(b"commit", commit_body)
        entries.append(entry_header(1, len(commit_body)) + zlib.compress(commit_body))
        text, previous = new, blob
    pack = b"PACK" + (2).to_bytes(4, "big") + len(entries).to_bytes(4, "big") + b"".join(entries)
    pack += hashlib.sha1(pack).digest()
    pack_path = os.path.join(source, ".git", "objects", "pack", "deep.pack")
    with open(pack_path, "wb") as f:
        f.write(pack)
    subprocess.run(["git", "index-pack", pack_path], env=ENV, check=True, stdout=subprocess.DEVNULL)
    git(source, "update-ref", "refs/heads/main", parent.hex())
    open(os.path.join(source, "ready"), "w").close()
    return source


def objects(repo):
    out = git(repo, "cat-file", "--batch-all-objects", "--batch-check=%(objectname)", capture=True)
    return len(out.split())


def run_once(bench, url, tool, timeout):
    folder = tempfile.mkdtemp(prefix="deep-delta-run-")
    work = os.path.join(folder, "r")
    try:
        subprocess.run(["git", "init", "-q", "-b", "main", work], env=ENV, check=True)
        git(work, "remote", "add", "origin", url)
        if tool == "ours":
            cmd = [bench, "op", work, "fetch_from_remote", '{"remote_name":"origin"}']
        else:
            cmd = ["git", "-C", work, "fetch", "-q", "origin"]
        start = time.perf_counter()
        proc = subprocess.Popen(cmd, env=ENV, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            _, status, usage = os.wait4(proc.pid, 0) if timeout is None else wait_with_timeout(proc, timeout)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
            return None, None, None, None
        elapsed = time.perf_counter() - start
        if status != 0:
            raise SystemExit(f"{tool} fetch failed ({status})")
        tip = git(work, "rev-parse", "refs/remotes/origin/main", capture=True)
        return elapsed, usage.ru_maxrss / 1024, objects(work), tip
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def wait_with_timeout(proc, timeout):
    deadline = time.monotonic() + timeout
    while True:
        pid, status, usage = os.wait4(proc.pid, os.WNOHANG)
        if pid:
            proc.returncode = status
            return pid, status, usage
        if time.monotonic() > deadline:
            raise subprocess.TimeoutExpired(proc.args, timeout)
        time.sleep(0.02)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bench", default=os.path.join(ROOT, "build", "release", "bench", "stravel-bench"))
    parser.add_argument("--repos", default=os.path.join(ROOT, "bench", "repos"))
    parser.add_argument("--depth", type=int, nargs="+", default=[5000, 10000])
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--timeout", type=float, default=300)
    args = parser.parse_args()
    ok = True
    for depth in args.depth:
        source = prepare(os.path.abspath(args.repos), depth)
        want = git(source, "rev-parse", "main", capture=True)
        print(f"depth {depth}: longest chain in the source {longest_chain(source)}", flush=True)
        for label, url in (("path", source), ("file://", "file://" + source)):
            times = {"ours": [], "git": []}
            rss, stored = {}, {}
            for _ in range(args.runs):
                for tool in ("ours", "git"):
                    elapsed, peak, count, tip = run_once(args.bench, url, tool, args.timeout)
                    if elapsed is None:
                        print(f"  {label:8} {tool} stopped after {args.timeout:.0f} s", flush=True)
                        return 1
                    ok = ok and tip == want
                    times[tool].append(elapsed)
                    rss[tool] = max(rss.get(tool, 0), peak)
                    stored[tool] = count
            a, b = statistics.median(times["ours"]), statistics.median(times["git"])
            print(f"  {label:8} ours {a:7.2f} s {rss['ours']:7.1f} MB   git {b:7.2f} s {rss['git']:7.1f} MB   "
                  f"ratio {a / b:5.2f}   objects: ours {stored['ours']}, git {stored['git']}", flush=True)
    if not ok:
        print("a fetch did not bring main", flush=True)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
