#!/usr/bin/env python3
"""Times our engine against git on the same repository, as whole processes.

usage: compare.py [--runs N] [--warmup N] -- OURS... -- GIT...
example:
  compare.py -- build/release/bench/stravel-bench status bench/repos/wide -- git -C bench/repos/wide status --porcelain

Prints the median wall time of each and the ratio ours/git (below 1 means we are faster).
Never asserts a time.
"""
import statistics
import subprocess
import sys
import time


def timed(cmd):
    start = time.perf_counter()
    subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
    return time.perf_counter() - start


def main(argv):
    runs, warmup = 10, 2
    args = list(argv)
    while args and args[0] != "--":
        flag = args.pop(0)
        if flag == "--runs":
            runs = int(args.pop(0))
        elif flag == "--warmup":
            warmup = int(args.pop(0))
        else:
            print(__doc__, file=sys.stderr)
            return 2
    if args.count("--") != 2:
        print(__doc__, file=sys.stderr)
        return 2
    split = args.index("--", 1)
    ours, theirs = args[1:split], args[split + 1:]
    for _ in range(warmup):
        timed(ours)
        timed(theirs)
    ours_times, git_times = [], []
    for _ in range(runs):
        ours_times.append(timed(ours))
        git_times.append(timed(theirs))
    a, b = statistics.median(ours_times), statistics.median(git_times)
    print(f"ours {a * 1000:.1f} ms  git {b * 1000:.1f} ms  ratio {a / b:.2f}  ({' '.join(ours[:2])} vs {' '.join(theirs[:4])})")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
