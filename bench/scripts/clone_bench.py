#!/usr/bin/env python3
"""Time and peak memory of a clone, ours (stravel-bench invoke clone_repository) against
`git clone`, side by side on the same source: many files, one large blob, one tree of very
many entries, and a top `.gitattributes` of very many lines; each from a plain local path, over
file:// and over http. Both sides write the same files (compared by `git ls-files -s` and HEAD). Never asserts anything: it prints the figures.

Over http the source is served by git http-backend on loopback (test-support's server). With
--before, an earlier build runs alongside; each run alternates which tool goes first.

usage: clone_bench.py [--bench PATH] [--before PATH] [--files N] [--blob-mib N] [--tree-entries N]
                      [--attribute-lines N] [--only CASE] [--transports path,file://,http] [--runs N] [--sources DIR]

The figures, and where the time and memory go: clone_figures.md beside this script.
"""
import argparse
import os
import resource
import shutil
import subprocess
import sys
import tempfile
import time
import json

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from replay_bench import ENV, ROOT, git  # noqa: E402


def timed(argv, cwd):
    """Runs argv in a child of its own: (seconds, peak resident set in MiB, CPU seconds: user and
    system, of every thread and child)."""
    code = ("import resource, subprocess, sys, time\n"
            "t = time.monotonic()\n"
            "r = subprocess.run(sys.argv[1:], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)\n"
            "t = time.monotonic() - t\n"
            "if r.returncode != 0: sys.stderr.write(r.stderr.decode()[-2000:]); sys.exit(r.returncode)\n"
            "u = resource.getrusage(resource.RUSAGE_CHILDREN)\n"
            "print(t, u.ru_maxrss, u.ru_utime + u.ru_stime)\n")
    r = subprocess.run([sys.executable, "-c", code, *argv], cwd=cwd, env=ENV, capture_output=True, text=True)
    if r.returncode != 0:
        sys.exit(f"{argv[0]} failed: {r.stderr}")
    seconds, kib, cpu = r.stdout.split()
    return float(seconds), int(kib) / 1024, float(cpu)


def many_files(path, files):
    git(os.path.dirname(path), "init", "-q", "-b", "main", path)
    for i in range(files):
        folder = os.path.join(path, f"d{i % 100:02}")
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, f"f{i:06}.txt"), "w") as f:
            f.write(f"file {i}\n" * 20)
    git(path, "add", "-A")
    git(path, "commit", "-q", "-m", "many files")
    git(path, "repack", "-q", "-a", "-d")


def one_blob(path, mib):
    git(os.path.dirname(path), "init", "-q", "-b", "main", path)
    with open(os.path.join(path, "big.bin"), "wb") as f:
        block = os.urandom(1 << 20)
        for i in range(mib):
            f.write(block[i % 7:] + block[:i % 7])
    git(path, "add", "big.bin")
    git(path, "commit", "-q", "-m", "big")
    git(path, "repack", "-q", "-a", "-d")


def wide_tree(path, entries):
    """One tree of `entries` entries, all naming one empty blob, made with `git mktree` in a bare
    repository and packed (fast-import takes minutes per million entries of one tree)."""
    git(os.path.dirname(path), "init", "-q", "--bare", "-b", "main", path)
    blob = git(path, "hash-object", "-w", "--stdin", stdin=b"", capture=True)
    lines = "".join(f"100644 blob {blob}\te{i:07}\n" for i in range(entries))
    tree = git(path, "mktree", stdin=lines.encode(), capture=True)
    commit = git(path, "commit-tree", "-m", "wide", tree, capture=True)
    git(path, "update-ref", "refs/heads/main", commit)
    git(path, "repack", "-q", "-a", "-d")


HTTP_SERVER = os.path.join(ROOT, "test-support", "scripts", "git_http_server.py")


class HttpServer:
    """git http-backend on loopback over a folder holding a bare copy of the source."""

    def __init__(self, tmp, source):
        self.root = os.path.join(tmp, "served")
        shutil.rmtree(self.root, ignore_errors=True)
        os.makedirs(self.root)
        git(self.root, "clone", "-q", "--bare", source, os.path.join(self.root, "repo.git"))
        self.process = subprocess.Popen([sys.executable, HTTP_SERVER, self.root, "bench", "secret"],
                                        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.url = f"http://bench:secret@127.0.0.1:{int(self.process.stdout.readline())}/repo.git"

    def close(self):
        self.process.terminate()
        self.process.wait()
        shutil.rmtree(self.root, ignore_errors=True)


def many_attributes(path, lines):
    """attributes_bench.py's repository: a top `.gitattributes` of `lines` lines matching nothing."""
    from attributes_bench import make_template  # noqa: E402
    made = make_template(path + "-data", lines, 200)
    shutil.move(made, path)
    shutil.rmtree(path + "-data", ignore_errors=True)


def run_case(args, tmp, name, source):
    figures = {}
    server = HttpServer(tmp, source) if "http" in args.transports else None
    urls = {"path": source, "file://": "file://" + source, "http": server.url if server else None}
    try:
        for transport in args.transports:
            run_transport(args, tmp, name, transport, urls[transport], figures)
    finally:
        if server:
            server.close()


def run_transport(args, tmp, name, transport, url, figures):
    for _ in range(args.runs):
        heads = {}
        tools = ["git", "ours"] + (["before"] if args.before else [])
        for tool in tools if _ % 2 == 0 else reversed(tools):
            target = os.path.join(tmp, f"{tool}-{name}")
            shutil.rmtree(target, ignore_errors=True)
            if tool != "git":
                argv = [args.bench if tool == "ours" else args.before, "invoke", "--app-dir", os.path.join(tmp, "app"), "clone_repository",
                        json.dumps({"url": url, "targetPath": target})]
            else:
                argv = ["git", "clone", "-q", url, target]
            figures[(transport, tool)] = timed(argv, tmp)
            heads[tool] = (git(target, "rev-parse", "HEAD", capture=True),
                           git(target, "ls-files", "-s", capture=True))
            # With the same index as git's, a clean status says the files are the index's.
            if tool != "git" and git(target, "status", "--porcelain", capture=True):
                sys.exit(f"{name} over {transport}: {tool} left a working tree that differs from its index")
            shutil.rmtree(target, ignore_errors=True)
        if any(heads[tool] != heads["git"] for tool in tools):
            sys.exit(f"{name} over {transport}: ours checked out something else than git")
        line = ", ".join(f"{tool} {figures[(transport, tool)][0]:.2f} s (CPU {figures[(transport, tool)][2]:.2f} s) "
                         f"{figures[(transport, tool)][1]:.0f} MiB" for tool in tools)
        print(f"{name} from a {transport}: {line}")
        sys.stdout.flush()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bench", default=os.path.join(ROOT, "build", "release", "bench", "stravel-bench"))
    parser.add_argument("--files", type=int, default=20000)
    parser.add_argument("--blob-mib", type=int, default=2048)
    parser.add_argument("--before", default=None, help="a second stravel-bench (an earlier build) run alongside")
    parser.add_argument("--tree-entries", type=int, default=1000000)
    parser.add_argument("--attribute-lines", type=int, default=1000000)
    parser.add_argument("--only", choices=("files", "blob", "tree", "attributes"))
    parser.add_argument("--transports", default="path,file://,http",
                        type=lambda text: [t for t in text.split(",") if t])
    parser.add_argument("--runs", type=int, default=1, help="runs of each transport, alternating who goes first")
    parser.add_argument("--sources", default=None,
                        help="a folder where the source repositories are made once and kept (else made anew)")
    args = parser.parse_args()
    tmp = tempfile.mkdtemp(prefix="clone-bench-")
    try:
        cases = [("files", f"{args.files} files", many_files, args.files),
                 ("blob", f"a {args.blob_mib} MiB blob", one_blob, args.blob_mib),
                 ("tree", f"a tree of {args.tree_entries} entries", wide_tree, args.tree_entries),
                 ("attributes", f"a .gitattributes of {args.attribute_lines} lines", many_attributes,
                  args.attribute_lines)]
        for key, name, make, size in cases:
            if args.only and args.only != key:
                continue
            if args.sources:
                source = os.path.join(args.sources, f"source-{key}-{size}")
                if not os.path.isfile(os.path.join(source, "HEAD")) and not os.path.isdir(os.path.join(source, ".git")):
                    shutil.rmtree(source, ignore_errors=True)
                    make(source, size)
            else:
                source = os.path.join(tmp, f"source-{key}")
                make(source, size)
            run_case(args, tmp, key, source)
            if not args.sources:
                shutil.rmtree(source, ignore_errors=True)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
