#!/usr/bin/env python3
"""SIGTERM to the back end while a read waits on a filter that never answers.

A repository whose file is stat-dirty (same size, a later time) and filtered: opening it runs the
status scan, which asks the filter for the file's clean form. The filter never answers: a clean
command that sleeps, and a long-running filter process that answers its handshake and then
nothing. Once the filter has been asked, the window-less back end (`stravel-invoke --open`) gets
SIGTERM: it must end by itself within its exit bound (8 seconds) with the status 143, and the
filter must be gone with it (ended and reaped, not left running under another parent). The filter
also lists its own descriptors as it starts: none but its standard input, output and error may
come from the back end (every descriptor the back end makes is close-on-exec).

usage: read_signal_exit.py STRAVEL-INVOKE
"""
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from kill_checkout import ENV, git  # noqa: E402

# Only guards against a hang.
HANG_GUARD_SECONDS = 600
EXIT_BOUND_SECONDS = 8

# Lists its descriptors (but the one listing them) into argv[1], then its pid into argv[2].
FD_LIST = r'''
import os, signal, sys
def listed():
    out = []
    for fd in sorted(os.listdir('/proc/self/fd'), key=int):
        try: target = os.readlink('/proc/self/fd/' + fd)
        except OSError: continue
        out.append('%s %s' % (fd, target))
    return out
held = [l for l in listed() if not l.endswith('/fd')]
with open(sys.argv[1], 'w') as f:
    f.write('\n'.join(held) + '\n')
'''

STALLED_CLEAN = FD_LIST + r'''
with open(sys.argv[2], 'a') as f: f.write('%d\n' % os.getpid())
sys.stdin.read()
while True: signal.pause()
'''

# git's filter protocol, version 2: the handshake, then the first request is read and never answered.
STALLED_PROCESS = FD_LIST + r'''
r, w = sys.stdin.buffer, sys.stdout.buffer
def packets():
    while True:
        h = r.read(4)
        if len(h) < 4: sys.exit(0)
        if h == b'0000': return
        r.read(int(h, 16) - 4)
def send(d): w.write(b'%04x' % (len(d) + 4) + d)
packets()
send(b'git-filter-server\n'); send(b'version=2\n'); w.write(b'0000'); w.flush()
packets()
send(b'capability=clean\n'); w.write(b'0000'); w.flush()
packets(); packets()
with open(sys.argv[2], 'a') as f: f.write('%d\n' % os.getpid())
while True: signal.pause()
'''


def wait_for(ready, what):
    until = time.monotonic() + HANG_GUARD_SECONDS
    pause = 0.001
    while not ready():
        if time.monotonic() > until:
            sys.exit(f"FAIL: no {what} within {HANG_GUARD_SECONDS} s")
        time.sleep(pause)
        pause = min(pause * 2, 0.01)


def make_repo(path, setting, script):
    git(tempfile.gettempdir(), "init", "-q", "-b", "main", path)
    git(path, "config", "user.name", "T")
    git(path, "config", "user.email", "t@example.com")
    with open(os.path.join(path, ".gitattributes"), "w") as f:
        f.write("*.dat filter=p\n")
    with open(os.path.join(path, "a.dat"), "w") as f:
        f.write("content\n")
    git(path, "add", "-A")
    git(path, "commit", "-q", "-m", "base")
    fds = os.path.join(path, ".git", "filter-fds")
    pids = os.path.join(path, ".git", "filter-pids")
    script_path = os.path.join(path, ".git", "stall.py")
    with open(script_path, "w") as f:
        f.write(script)
    git(path, "config", f"filter.p.{setting}", f"exec python3 '{script_path}' '{fds}' '{pids}'")
    # Stat-dirty: the same size, a later time, so the scan must ask the filter.
    later = time.time() + 100
    os.utime(os.path.join(path, "a.dat"), (later, later))
    return fds, pids


def run_case(invoke, name, setting, script):
    top = tempfile.mkdtemp(prefix="stravel-read-signal-")
    try:
        repo = os.path.join(top, "repo")
        app_dir = os.path.join(top, "app")
        os.makedirs(app_dir)
        fds, pids = make_repo(repo, setting, script)
        env = dict(ENV, APPDATA=app_dir, XDG_STATE_HOME=os.path.join(top, "state"))
        child = subprocess.Popen([invoke, "--app-dir", app_dir, "--open", repo, "frontend_ready", "{}"],
                                 env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        wait_for(lambda: os.path.exists(pids) and open(pids).read().strip(), f"{name} filter asked")
        filter_pid = int(open(pids).read().split()[0])
        sent = time.monotonic()
        child.send_signal(signal.SIGTERM)
        try:
            child.wait(timeout=HANG_GUARD_SECONDS)
        except subprocess.TimeoutExpired:
            child.kill()
            child.wait()
        took = time.monotonic() - sent
        failures = []
        if child.returncode != 128 + signal.SIGTERM:
            failures.append(f"exit status {child.returncode}, not 143")
        if took > EXIT_BOUND_SECONDS:
            failures.append(f"ended {took:.1f} s after SIGTERM, beyond the {EXIT_BOUND_SECONDS} s bound")
        if os.path.exists(f"/proc/{filter_pid}"):
            failures.append(f"the filter (pid {filter_pid}) is still running")
            os.kill(filter_pid, signal.SIGKILL)
        lines = [l for l in open(fds).read().splitlines() if l]
        beyond = [l for l in lines if l.split()[0] not in ("0", "1", "2")]
        if beyond:
            failures.append("the filter holds descriptors of the back end: " + "; ".join(beyond))
        print(f"{name}: ended {took:.2f} s after SIGTERM, status {child.returncode}")
        if failures:
            print(child.stderr.read().decode(errors="replace")[-2000:])
        return [f"{name}: {f}" for f in failures]
    finally:
        shutil.rmtree(top, ignore_errors=True)


def main():
    invoke = sys.argv[1]
    failures = []
    failures += run_case(invoke, "a clean command", "clean", STALLED_CLEAN)
    failures += run_case(invoke, "a filter process", "process", STALLED_PROCESS)
    for f in failures:
        print("FAIL:", f)
    if failures:
        sys.exit(1)
    print("OK")


if __name__ == "__main__":
    main()
