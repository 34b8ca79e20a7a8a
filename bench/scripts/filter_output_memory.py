#!/usr/bin/env python3
"""Peak memory of a switch whose smudge filter gives a large output for a small blob: a smudge
command, and a long-running filter process, each giving --mib MiB of text, ours (stravel-bench op
switch_workspace_branch) against `git switch`, each on its own repository. Output beyond a small
bound is kept in a temporary file of the Git directory and streamed to the working tree, so our
peak stays far below the output's size. The bytes written are compared with git's, and nothing
may be left in the Git directory afterwards.

usage: filter_output_memory.py [--bench PATH] [--mib N] [--bound-mib N]
Prints the peak resident set of each tool (the child's ru_maxrss, its filters included) and checks
ours against the bound (exit 1 above it). Never asserts a time.
"""
import argparse
import hashlib
import os
import subprocess
import sys
import tempfile

from replay_bench import ENV, ROOT, git  # noqa: E402
from big_blob_memory import peak_mib  # noqa: E402

# A filter process (git's protocol, version 2) whose smudge gives `size` bytes of text, whatever
# the blob holds.
PROCESS = r'''
import sys
size = int(sys.argv[1])
inp, out = sys.stdin.buffer, sys.stdout.buffer
def packet():
    head = inp.read(4)
    if len(head) < 4: sys.exit(0)
    n = int(head, 16)
    return None if n == 0 else inp.read(n - 4)
def until_flush():
    while packet() is not None: pass
def send(data): out.write(b"%04x" % (len(data) + 4) + data)
def flush(): out.write(b"0000"); out.flush()
until_flush(); send(b"git-filter-server\n"); send(b"version=2\n"); flush()
until_flush(); send(b"capability=smudge\n"); flush()
line = b"filter output, one line of many\n"
piece = line * (65516 // len(line))
while True:
    until_flush(); until_flush()
    send(b"status=success\n"); flush()
    left = size
    while left > 0:
        send(piece[:left]); left -= min(left, len(piece))
    flush(); flush()
'''


def make_repo(path, mib, kind, script):
    git(path, "init", "-q", "-b", "main")
    with open(os.path.join(path, ".gitattributes"), "w") as f:
        f.write("*.big filter=gen\n")
    with open(os.path.join(path, "top"), "w") as f:
        f.write("top\n")
    git(path, "add", ".gitattributes", "top")
    git(path, "commit", "-q", "-m", "base")
    git(path, "switch", "-q", "-c", "big")
    with open(os.path.join(path, "out.big"), "w") as f:
        f.write("seed\n")
    git(path, "add", "out.big")
    git(path, "commit", "-q", "-m", "big")
    git(path, "switch", "-q", "main")
    size = mib << 20
    if kind == "command":
        command = f"cat > /dev/null; yes 'filter output, one line of many' | head -c {size}"
        git(path, "config", "filter.gen.smudge", command)
    else:
        git(path, "config", "filter.gen.process", f"{sys.executable} {script} {size}")
    git(path, "config", "filter.gen.required", "true")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bench", default=os.path.join(ROOT, "build", "release", "bench", "stravel-bench"))
    parser.add_argument("--mib", type=int, default=200)
    parser.add_argument("--bound-mib", type=int, default=64)
    args = parser.parse_args()
    over = False
    with tempfile.TemporaryDirectory(prefix="stravel-filter-output-") as tmp:
        script = os.path.join(tmp, "process_filter.py")
        with open(script, "w") as f:
            f.write(PROCESS)
        for kind in ("command", "process"):
            peaks, written = {}, {}
            for tool in ("ours", "git"):
                repo = os.path.join(tmp, f"{tool}-{kind}")
                os.mkdir(repo)
                make_repo(repo, args.mib, kind, script)
                before = sorted(os.listdir(os.path.join(repo, ".git")))
                if tool == "ours":
                    argv = [args.bench, "op", repo, "switch_workspace_branch", '{"branch_ref":"refs/heads/big"}']
                else:
                    argv = ["git", "switch", "-q", "big"]
                peaks[tool] = peak_mib(argv, repo)
                digest = hashlib.sha1()
                path = os.path.join(repo, "out.big")
                with open(path, "rb") as f:
                    for piece in iter(lambda: f.read(1 << 20), b""):
                        digest.update(piece)
                written[tool] = digest.hexdigest()
                if os.path.getsize(path) != args.mib << 20:
                    sys.exit(f"{tool} ({kind}): out.big holds {os.path.getsize(path)} bytes")
                left = sorted(set(os.listdir(os.path.join(repo, ".git"))) - set(before) - {"ORIG_HEAD"})
                if left:
                    sys.exit(f"{tool} ({kind}): left in the Git directory: {left}")
            if written["ours"] != written["git"]:
                sys.exit(f"{kind}: ours wrote other bytes than git")
            print(f"switch through a smudge {kind} giving {args.mib} MiB: ours {peaks['ours']:.1f} MiB, "
                  f"git {peaks['git']:.1f} MiB peak")
            if peaks["ours"] > args.bound_mib:
                print(f"  over the bound of {args.bound_mib} MiB")
                over = True
    sys.exit(1 if over else 0)


if __name__ == "__main__":
    main()
