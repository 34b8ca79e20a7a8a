#!/usr/bin/env python3
"""SIGTERM, SIGINT and SIGHUP to the back end in each phase of a clone.

The window-less back end (`stravel-invoke`) clones a repository of many files from a local path.
Its `--hold-clone PHASE` holds the clone once it reaches the phase (the download, right after
libgit2's clone returned, the connectivity check, the checkout once its first file landed) until
the clone is cancelled, and says so in a line: the signal is sent then. The back end must end by
itself (no SIGKILL needed) with the exit status 128 + the signal, and leave the target as it was
before the clone: gone when the clone made it, empty when it was there and empty. After the last
run a clone that fails (a source that is no repository) makes a non-zero exit.

usage: clone_signal_exit.py STRAVEL-INVOKE [FILES]
"""
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from kill_checkout import ENV, make_repo  # noqa: E402

# Only guards against a hang: the back end's own exit bound is 8 seconds.
HANG_GUARD_SECONDS = 600
PHASES = ("fetching", "fetched", "connectivity", "checkout")


def run(invoke, work, source, target, extra):
    return subprocess.Popen([invoke, "--app-dir", os.path.join(work, "app"), *extra, "clone_repository",
                             json.dumps({"url": source, "targetPath": target})],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=ENV)


def signal_in_phase(invoke, source, work, phase, signal_number, folder_exists):
    name = f"{phase}, {signal.Signals(signal_number).name}, folder {'existed' if folder_exists else 'made'}"
    target = os.path.join(work, f"target-{phase}-{signal_number}")
    if folder_exists:
        os.mkdir(target)
    proc = run(invoke, work, source, target, ["--hold-clone", phase])
    sent = False
    for line in proc.stdout:
        if json.loads(line).get("held_clone") == phase:
            proc.send_signal(signal_number)
            sent = True
            break
    try:
        _, err = proc.communicate(timeout=HANG_GUARD_SECONDS)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.communicate()
        print(f"{name}: the back end did not end by itself")
        return False
    problems = []
    if not sent:
        problems.append("the clone was never held")
    if proc.returncode != 128 + signal_number:
        problems.append(f"exit status {proc.returncode}, not {128 + signal_number}: {err.strip()[-300:]}")
    if "Clone cancelled by user" not in err:
        problems.append("the clone was not cancelled")
    if folder_exists:
        if not os.path.isdir(target):
            problems.append("the folder that was there is gone")
        elif os.listdir(target):
            problems.append(f"left in the folder: {sorted(os.listdir(target))[:5]}")
    elif os.path.lexists(target):
        problems.append("the folder the clone made is left")
    print(f"{name}: {'; '.join(problems) if problems else 'ok, as before'}")
    return not problems


def failed_clone_exits_non_zero(invoke, work):
    proc = run(invoke, work, os.path.join(work, "no-such-repository"), os.path.join(work, "failed"), [])
    _, err = proc.communicate(timeout=HANG_GUARD_SECONDS)
    ok = proc.returncode == 1 and not os.path.lexists(os.path.join(work, "failed"))
    print(f"a failed clone: {'ok, exit 1' if ok else f'exit {proc.returncode}: {err.strip()[-300:]}'}")
    return ok


def main():
    invoke = sys.argv[1]
    files = int(sys.argv[2]) if len(sys.argv) > 2 else 500
    work = tempfile.mkdtemp(prefix="clone-signal-")
    try:
        source = os.path.join(work, "source")
        make_repo(source, files)
        results = []
        for i, phase in enumerate(PHASES):
            for j, s in enumerate((signal.SIGTERM, signal.SIGINT, signal.SIGHUP)):
                results.append(signal_in_phase(invoke, source, work, phase, s, (i + j) % 2 == 0))
        results.append(failed_clone_exits_non_zero(invoke, work))
        ok = all(results)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
