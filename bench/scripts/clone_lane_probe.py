#!/usr/bin/env python3
"""When a clone's first file lands, and what its threads do after it: one `stravel-bench invoke
clone_repository` of URL, watched from outside.

Every few milliseconds the target folder is looked at (until it holds a name other than `.git`:
the first file landed) and each thread's run time is read from /proc/PID/task/TID/schedstat
(nanoseconds on the CPU). Printed: the wall time, the time before the first file, and for each
thread that ran at least 0.1 s, its run time and the span it ran in; for the threads that ran
while the files landed, the time within the landing they stood idle (the landing's span less
their run time in it: the landing lane of one folder runs on one thread at a time).

usage: clone_lane_probe.py STRAVEL-BENCH URL [--runs N]
"""
import argparse
import json
import os
import shutil
import subprocess
import tempfile
import time

PERIOD = 0.003


def run_times(pid):
    out = {}
    try:
        tids = os.listdir(f"/proc/{pid}/task")
    except OSError:
        return out
    for tid in tids:
        try:
            with open(f"/proc/{pid}/task/{tid}/schedstat") as f:
                out[int(tid)] = int(f.read().split()[0]) / 1e9
        except (OSError, ValueError, IndexError):
            pass
    return out


def first_file(target):
    try:
        with os.scandir(target) as it:
            return any(e.name != ".git" for e in it)
    except OSError:
        return False


def probe(bench, url, tmp):
    target = os.path.join(tmp, "target")
    shutil.rmtree(target, ignore_errors=True)
    argv = [bench, "invoke", "--app-dir", os.path.join(tmp, "app"), "clone_repository",
            json.dumps({"url": url, "targetPath": target})]
    start = time.monotonic()
    process = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    landed_at = None
    # tid -> [(time, run time)]
    series = {}
    while process.poll() is None:
        now = time.monotonic() - start
        for tid, ran in run_times(process.pid).items():
            series.setdefault(tid, []).append((now, ran))
        if landed_at is None and first_file(target):
            landed_at = now
        time.sleep(PERIOD)
    wall = time.monotonic() - start
    shutil.rmtree(target, ignore_errors=True)
    return wall, landed_at, series, process.returncode


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("bench")
    parser.add_argument("url")
    parser.add_argument("--runs", type=int, default=1)
    args = parser.parse_args()
    tmp = tempfile.mkdtemp(prefix="clone-lane-")
    try:
        for _ in range(args.runs):
            wall, landed_at, series, rc = probe(args.bench, args.url, tmp)
            print(f"wall {wall:.2f} s, exit {rc}, first file {landed_at if landed_at is None else round(landed_at, 2)} s")
            threads = []
            for tid, points in series.items():
                ran = points[-1][1] - points[0][1]
                moving = [t for (t, r), (_, r0) in zip(points[1:], points) if r > r0]
                if ran >= 0.1 and moving:
                    threads.append((ran, tid, moving[0], moving[-1], points))
            threads.sort(reverse=True)
            landing = None
            for ran, tid, begin, end, points in threads:
                print(f"  thread {tid}: {ran:.2f} s on CPU, ran {begin:.2f}-{end:.2f} s")
            if landed_at is not None:
                # The landing's threads: those that began to run once the first file was there
                # (the writer's own thread and the look-ups began before it). With one folder, one
                # lane runs at a time, on whichever of them: their run times together are its own.
                lanes = [(tid, points) for tid, points in series.items()
                         if any(r > points[0][1] for _, r in points)
                         and next(t for (t, r) in points if r > points[0][1]) >= landed_at - 0.05]
                busy = 0.0
                end = landed_at
                for tid, points in lanes:
                    in_landing = [(t, r) for t, r in points if t >= landed_at]
                    if len(in_landing) < 2:
                        continue
                    busy += in_landing[-1][1] - in_landing[0][1]
                    moved = [t for (t, r), (_, r0) in zip(in_landing[1:], in_landing) if r > r0]
                    if moved:
                        end = max(end, moved[-1])
                landing = (len(lanes), busy, end - landed_at)
            if landing:
                count, busy, span = landing
                print(f"  landing ({count} threads): {busy:.2f} s on CPU over {span:.2f} s: idle {span - busy:.2f} s")
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
