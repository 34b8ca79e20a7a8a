#!/usr/bin/env python3
"""SIGTERM, SIGINT and SIGHUP to the back end in the middle of a write.

The window-less back end (`stravel-invoke`, the application's shell without its window) switches
a repository of many files to another branch. Its `--hold-write N` holds the checkout once its
Nth file has landed, until the operation is cancelled, and says so in a line: the signal is sent
then, so the cancellation always comes in the middle of the write. The back end must end by
itself (no SIGKILL needed), with the exit status 128 + the signal, report the switch as
cancelled, and leave the repository as it was before the switch: HEAD, the branches, the index
(`git ls-files -s`) and every file's bytes, no `.git/index.lock` or other lock, none of the
writer's temporary files, and git able to write at once.

usage: signal_exit.py STRAVEL-INVOKE [FILES]
"""
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from kill_checkout import ENV, git, make_repo  # noqa: E402

# Only guards against a hang: the back end's own exit bound is 8 seconds.
HANG_GUARD_SECONDS = 600


def left_over(repo):
    found = []
    for root, _, names in os.walk(os.path.join(repo, ".git")):
        found += [os.path.join(root, n) for n in names if n.endswith(".lock") or ".tmp-" in n]
    for root, folders, names in os.walk(repo):
        folders[:] = [f for f in folders if f != ".git"]
        found += [os.path.join(root, n) for n in names if n.startswith(".stravel-new-")]
    return sorted(os.path.relpath(p, repo) for p in found)


def files_of(repo):
    """Every file of the working tree (links as their targets) with its bytes."""
    found = {}
    for root, folders, names in os.walk(repo):
        folders[:] = [f for f in folders if f != ".git"]
        for n in names:
            path = os.path.join(root, n)
            rel = os.path.relpath(path, repo)
            if os.path.islink(path):
                found[rel] = "-> " + os.readlink(path)
            else:
                with open(path, "rb") as f:
                    found[rel] = f.read()
    return found


def completion_reports(lines):
    """The kinds of the completion reports the state events carry, in order (SwitchBranch: Cancelled)."""
    reports = []
    for line in lines:
        event = json.loads(line)
        process = (event.get("payload") or {}).get("process_state") if "event" in event else None
        report = (process or {}).get("last_completion_report")
        if report:
            reports.append(f"{report['metadata']['context']['type']}: {report['report']['type']}")
    return reports


def signal_mid_write(invoke, template, work, signal_number, files):
    name = signal.Signals(signal_number).name
    repo = os.path.join(work, name)
    shutil.copytree(template, repo, symlinks=True)
    refs = ("HEAD", "main", "other")
    before = {ref: git(repo, "rev-parse", ref).strip() for ref in refs}
    index_before = git(repo, "ls-files", "-s")
    files_before = files_of(repo)
    proc = subprocess.Popen([invoke, "--app-dir", os.path.join(work, f"app-{name}"), "--hold-write", str(files // 2),
                             "--open", repo, "switch_workspace_branch", '{"branchRef":"refs/heads/other"}'],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=ENV)
    sent = False
    for line in proc.stdout:
        if json.loads(line).get("held") is not None:
            proc.send_signal(signal_number)
            sent = True
            break
    try:
        rest, err = proc.communicate(timeout=HANG_GUARD_SECONDS)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.communicate()
        print(f"{name}: the back end did not end by itself")
        return False
    problems = []
    if not sent:
        problems.append("the write was never held")
    if proc.returncode != 128 + signal_number:
        problems.append(f"exit status {proc.returncode}, not {128 + signal_number}: {err.strip()[-300:]}")
    reports = completion_reports(rest.splitlines())
    if not reports or reports[-1] != "SwitchBranch: Cancelled":
        problems.append(f"the switch was not reported cancelled: {reports}")
    left = left_over(repo)
    if left:
        problems.append(f"left behind: {', '.join(left)}")
    head_ref = git(repo, "symbolic-ref", "-q", "HEAD", check=False).strip()
    if head_ref != "refs/heads/main":
        problems.append(f"HEAD is {head_ref or 'detached'}, not refs/heads/main")
    for ref in refs:
        if git(repo, "rev-parse", ref).strip() != before[ref]:
            problems.append(f"{ref} moved")
    if git(repo, "ls-files", "-s") != index_before:
        problems.append("the index differs from the one before the switch")
    files_after = files_of(repo)
    if files_after != files_before:
        changed = sorted(p for p in set(files_before) | set(files_after) if files_before.get(p) != files_after.get(p))
        problems.append(f"{len(changed)} files differ from before the switch: {', '.join(changed[:5])}")
    dirty = git(repo, "status", "--porcelain", "--untracked-files=all").strip()
    if dirty:
        problems.append(f"the files or the index differ from HEAD: {dirty[:200]}")
    probe = subprocess.run(["git", "commit", "-q", "--allow-empty", "-m", "probe"], cwd=repo, env=ENV,
                           capture_output=True, text=True)
    if probe.returncode != 0:
        problems.append(f"git cannot commit: {probe.stderr.strip()[:200]}")
    print(f"{name}: {'; '.join(problems) if problems else 'ok, as before'}")
    return not problems


def main():
    invoke = sys.argv[1]
    files = int(sys.argv[2]) if len(sys.argv) > 2 else 2000
    work = tempfile.mkdtemp(prefix="signal-exit-")
    try:
        template = os.path.join(work, "template")
        make_repo(template, files)
        ok = all([signal_mid_write(invoke, template, work, s, files) for s in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP)])
    finally:
        shutil.rmtree(work, ignore_errors=True)
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
