#!/usr/bin/env python3
"""Peak memory of writing one large blob into the working tree: a switch to a branch that adds a
512 MiB file, ours (stravel-bench op switch_workspace_branch) against `git switch`, each on its
own repository: the blob as a loose object, and kept whole in a pack, with no attributes (nothing
converts it), and as a loose object with `text eol=crlf` or `ident` (made on the way: streamed,
as git streams them; the bytes written are compared with git's). Also a smaller file under
`working-tree-encoding=UTF-16LE`, which both read whole (no bound: it shows what the log's
warning stands for). And a clone over file:// of a repository whose tip holds the blob
(stravel-bench invoke clone_repository against `git clone`), from a path (the blob packed, and
loose), over file:// and over http (git http-backend on loopback): no transport holds it whole.

usage: big_blob_memory.py [--bench PATH] [--mib N] [--bound-mib N] [--whole-mib N] [--clone-bound-mib N]
                          [--clones-only TRANSPORT,...] [--noise]
--clones-only runs the clones alone, of the transports named (path, loose, file, http); --noise
makes the blob random bytes, which deflate cannot shrink, so that the pack is as large as the blob
(a repeated pattern packs into a few KiB, and a fetch's pack then costs nothing to hold).
Prints the peak resident set of each tool (the child's ru_maxrss) and checks ours against the
bound for every streamed case (exit 1 above it). Never asserts a time.
"""
import argparse
import hashlib
import json
import os
import random
import resource
import subprocess
import sys
import shutil
import tempfile

from replay_bench import ENV, ROOT, git  # noqa: E402
from clone_bench import HttpServer  # noqa: E402


def peak_mib(argv, cwd):
    """Runs argv in a child of its own and returns its peak resident set in MiB."""
    code = ("import resource, subprocess, sys\n"
            "r = subprocess.run(sys.argv[1:], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)\n"
            "if r.returncode != 0: sys.stderr.write(r.stderr.decode()[-2000:]); sys.exit(r.returncode)\n"
            "print(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)\n")
    r = subprocess.run([sys.executable, "-c", code, *argv], cwd=cwd, env=ENV, capture_output=True, text=True)
    if r.returncode != 0:
        sys.exit(f"{argv[0]} failed: {r.stderr}")
    return int(r.stdout.strip()) / 1024


ATTRIBUTES = {"crlf": "*.bin text eol=crlf\n", "ident": "*.bin ident\n",
              "encoded": "*.bin working-tree-encoding=UTF-16LE\n"}


def make_repo(path, mib, kind, noise=False):
    git(path, "init", "-q", "-b", "main")
    if kind in ATTRIBUTES:
        with open(os.path.join(path, ".gitattributes"), "w") as f:
            f.write(ATTRIBUTES[kind])
        git(path, "add", ".gitattributes")
    with open(os.path.join(path, "top"), "w") as f:
        f.write("top\n")
    git(path, "add", "top")
    git(path, "commit", "-q", "-m", "base")
    git(path, "switch", "-q", "-c", "big")
    # 1 MiB: every byte value (a lone CR, LFs to convert), or text lines where an encoding applies
    # (UTF-16LE of ASCII text, as the working tree holds it).
    chunk = bytes(range(256)) * 4096
    if kind == "encoded":
        chunk = ("%07d text line\n" % 0 * 65536).encode("utf-16-le")[: 1 << 20]
    noise_source = random.Random(91)
    with open(os.path.join(path, "big.bin"), "wb") as f:
        for _ in range(mib):
            f.write(noise_source.randbytes(1 << 20) if noise else chunk)
    git(path, "add", "big.bin")
    git(path, "commit", "-q", "-m", "big")
    git(path, "switch", "-q", "main")
    if kind == "packed":
        git(path, "repack", "-adq", "--depth=0", "--window=0")
    git(path, "status", "--porcelain")


def clone_case(args, tmp, label, url):
    """Peaks of a clone of `url` by both tools; whether ours is over the bound."""
    peaks = {}
    for tool in ("ours", "git"):
        target = os.path.join(tmp, f"{tool}-clone")
        if tool == "ours":
            argv = [args.bench, "invoke", "--app-dir", os.path.join(tmp, "app"), "clone_repository",
                    json.dumps({"url": url, "targetPath": target})]
        else:
            argv = ["git", "clone", "-q", url, target]
        peaks[tool] = peak_mib(argv, tmp)
        path = os.path.join(target, "big.bin")
        size = os.path.getsize(path) if os.path.exists(path) else -1
        if size != args.mib << 20:
            sys.exit(f"{tool} clone from {label}: big.bin holds {size} bytes")
        shutil.rmtree(target)
    print(f"clone of a {args.mib} MiB blob from {label}: ours {peaks['ours']:.1f} MiB, git {peaks['git']:.1f} MiB peak")
    if peaks["ours"] > args.clone_bound_mib:
        print(f"  over the bound of {args.clone_bound_mib} MiB")
        return True
    return False


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bench", default=os.path.join(ROOT, "build", "release", "bench", "stravel-bench"))
    parser.add_argument("--mib", type=int, default=512)
    parser.add_argument("--bound-mib", type=int, default=64)
    parser.add_argument("--whole-mib", type=int, default=64)
    parser.add_argument("--clone-bound-mib", type=int, default=64)
    parser.add_argument("--clones-only", help="path,loose,file,http: only these clones")
    parser.add_argument("--noise", action="store_true", help="a blob of random bytes")
    args = parser.parse_args()
    over = False
    clones = args.clones_only.split(",") if args.clones_only else ["path", "loose", "file", "http"]
    with tempfile.TemporaryDirectory(prefix="stravel-big-blob-") as tmp:
        for kind in () if args.clones_only else ("loose", "packed", "crlf", "ident", "encoded"):
            mib = args.whole_mib if kind == "encoded" else args.mib
            peaks, written = {}, {}
            for tool in ("ours", "git"):
                repo = os.path.join(tmp, f"{tool}-{kind}")
                os.mkdir(repo)
                make_repo(repo, mib, kind)
                if tool == "ours":
                    argv = [args.bench, "op", repo, "switch_workspace_branch", '{"branch_ref":"refs/heads/big"}']
                else:
                    argv = ["git", "switch", "-q", "big"]
                peaks[tool] = peak_mib(argv, repo)
                digest = hashlib.sha1()
                with open(os.path.join(repo, "big.bin"), "rb") as f:
                    for piece in iter(lambda: f.read(1 << 20), b""):
                        digest.update(piece)
                written[tool] = digest.hexdigest()
                size = os.path.getsize(os.path.join(repo, "big.bin"))
                if kind in ("loose", "packed") and size != mib << 20:
                    sys.exit(f"{tool}: big.bin holds {size} bytes")
            if written.get("ours") != written.get("git"):
                sys.exit(f"{kind}: ours wrote other bytes than git")
            print(f"switch writing a {mib} MiB blob ({kind}): ours {peaks['ours']:.1f} MiB, git {peaks['git']:.1f} MiB peak")
            if kind != "encoded" and peaks["ours"] > args.bound_mib:
                print(f"  over the bound of {args.bound_mib} MiB")
                over = True
        sources = {}
        for kind in ("packed", "loose") if "loose" in clones else ("packed",):
            sources[kind] = os.path.join(tmp, f"clone-source-{kind}")
            os.mkdir(sources[kind])
            make_repo(sources[kind], args.mib, kind, args.noise)
            git(sources[kind], "switch", "-q", "big")
        server = HttpServer(tmp, sources["packed"]) if "http" in clones else None
        try:
            cases = (("path", "a path", sources["packed"]), ("loose", "a path, the blob loose", sources.get("loose")),
                     ("file", "file://", "file://" + sources["packed"]), ("http", "http", server and server.url))
            for name, label, url in cases:
                if name in clones:
                    over = clone_case(args, tmp, label, url) or over
        finally:
            if server:
                server.close()
    sys.exit(1 if over else 0)


if __name__ == "__main__":
    main()
