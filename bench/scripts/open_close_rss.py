#!/usr/bin/env python3
"""Resident memory of one back-end process over many opens and closes of repositories.

One `stravel-bench invoke` process runs N x (open_repository, close_repository); the script reads
the process's VmRSS from /proc each time a close has been answered and prints it at a few cycle
counts, for three cases:

  one       a repository of one commit, opened and closed N times
  binaries  a repository of one commit with 2 MB of binary files
  three     three repositories (the two above and a third) opened in turn
  submodules  one repository with three submodules, kept open: each cycle is its file list
            (get_file_list_for_range) and the workspace diffs of a submodule and of a file
  remote    a repository whose origin is a bare repository on this computer, opened and closed
  fetch     that repository kept open: each cycle is a fetch from origin (fetch_from_remote)
  push      the same: each cycle is a push of main to origin (push_to_remote)
  branches  one repository kept open: each cycle creates a branch (create_branch) and deletes it
            (delete_branch)
  tracking  a clone kept open: each cycle switches to a remote-tracking branch (which creates the
            local branch with its upstream), back to main, and deletes the local branch

A session that leaves something behind shows as a slope: the growth per cycle between cycle
--from and the last cycle. The run fails (exit 1) when a slope is above --max-slope-kb, so the
memory after 1,000 cycles stays within a few MB of that after 100. It is a benchmark: the figures
are what it is for, the bound only catches a leak back.

usage: open_close_rss.py --bench PATH/TO/stravel-bench [--cycles N] [--from N]
                         [--max-slope-kb KB] [--only CASE]
The repositories are built in a temporary folder and removed afterwards.
"""
import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile

ENV = dict(os.environ, GIT_CONFIG_NOSYSTEM="1", GIT_CONFIG_GLOBAL="/dev/null", LC_ALL="C",
           GIT_AUTHOR_DATE="1700000000 +0000", GIT_COMMITTER_DATE="1700000000 +0000")


def git(repo, *args):
    subprocess.run(["git", "-C", repo, *args], env=ENV, check=True, stdout=subprocess.DEVNULL)


def make_repo(path, binary_bytes=0):
    subprocess.run(["git", "init", "-q", "-b", "main", path], env=ENV, check=True)
    git(path, "config", "user.name", "Bench")
    git(path, "config", "user.email", "bench@example.com")
    with open(os.path.join(path, "readme.txt"), "w") as f:
        f.write("one\n")
    if binary_bytes:
        rng = 12345
        for i in range(4):
            data = bytearray()
            while len(data) < binary_bytes // 4:
                rng = (rng * 6364136223846793005 + 1442695040888963407) % (1 << 64)
                data += rng.to_bytes(8, "little")
            with open(os.path.join(path, f"blob{i}.bin"), "wb") as f:
                f.write(data)
    git(path, "add", "-A")
    git(path, "commit", "-qm", "one")
    return path


def make_submodules_repo(path, work):
    inner = make_repo(os.path.join(work, "inner"))
    make_repo(path)
    git(path, "config", "protocol.file.allow", "always")
    for name in ("s1", "s2", "s3"):
        git(path, "-c", "protocol.file.allow=always", "submodule", "add", "-q", inner, name)
    git(path, "commit", "-qm", "three submodules")
    with open(os.path.join(path, "readme.txt"), "a") as f:
        f.write("two\n")
    return path


def rev(repo, name):
    return subprocess.run(["git", "-C", repo, "rev-parse", name], env=ENV, check=True, stdout=subprocess.PIPE,
                          text=True).stdout.strip()


def open_close_cycles(repos):
    """One cycle: open a repository, close it; the cycle ends with the close's reply."""
    def commands(i):
        return ["open_repository", json.dumps({"path": repos[i % len(repos)]}), "close_repository", "{}"]
    return [], commands, "close_repository"


def submodule_read_cycles(repo):
    """One cycle on the open repository: its file list and two workspace diffs; it ends with the last diff."""
    head, base = rev(repo, "HEAD"), rev(repo, "HEAD~1")
    reads = ["get_file_list_for_range", json.dumps({"startOid": base, "endOid": head, "detectRenames": True}),
             "get_workspace_diff", json.dumps({"headOid": head, "filePath": "s2"}),
             "get_workspace_diff", json.dumps({"headOid": head, "filePath": "readme.txt"})]
    return ["--open", repo], lambda i: reads, "get_workspace_diff"


# ---- remotes: a repository with a remote, fetches from it and pushes to it -------------------

REMOTE_CASES = ("remote", "fetch", "push")


def make_remote_repo(path, work):
    """A clone of a bare repository on this computer (origin), one commit ahead of it."""
    seed = make_repo(os.path.join(work, "remote-seed"))
    bare = os.path.join(work, "remote-origin.git")
    subprocess.run(["git", "clone", "-q", "--bare", seed, bare], env=ENV, check=True)
    subprocess.run(["git", "clone", "-q", bare, path], env=ENV, check=True)
    git(path, "config", "user.name", "Bench")
    git(path, "config", "user.email", "bench@example.com")
    git(path, "commit", "-q", "--allow-empty", "-m", "ahead")
    return path


def remote_operation_cycles(repo, command, args):
    """One cycle on the open repository: one fetch or push; it ends with its reply."""
    return ["--open", repo], lambda i: [command, json.dumps({"args": args})], command


def remote_cases(work):
    repo = make_remote_repo(os.path.join(work, "with-remote"), work)
    return {"remote": open_close_cycles([repo]),
            "fetch": remote_operation_cycles(repo, "fetch_from_remote", {"remote_name": "origin"}),
            "push": remote_operation_cycles(repo, "push_to_remote",
                                            {"mode": "Default", "remote_name": "origin", "set_upstream": False})}
# ---- branches: create and delete of a branch ----------------------------------------------------

def branch_cycles(repo):
    """One cycle on the open repository: a branch created at main, then deleted; it ends with the delete."""
    create = json.dumps({"args": {"new_branch_name": "cycle", "source_ref": "refs/heads/main",
                                  "switch_after_creation": False}})
    delete = json.dumps({"args": {"branch_ref_to_delete": "refs/heads/cycle"}})
    return ["--open", repo], lambda i: ["create_branch", create, "delete_branch", delete], "delete_branch"


def tracking_cycles(work):
    """One cycle on an open clone: switch to origin/topic, back to main, delete topic; it ends with the delete."""
    origin = make_repo(os.path.join(work, "tracking-origin"))
    git(origin, "branch", "topic")
    clone = os.path.join(work, "tracking")
    subprocess.run(["git", "clone", "-q", origin, clone], env=ENV, check=True)
    cycle = ["switch_workspace_branch", json.dumps({"branchRef": "refs/remotes/origin/topic"}),
             "switch_workspace_branch", json.dumps({"branchRef": "refs/heads/main"}),
             "delete_branch", json.dumps({"args": {"branch_ref_to_delete": "refs/heads/topic"}})]
    return ["--open", clone], lambda i: cycle, "delete_branch"

# ---- end of branches ------------------------------------------------------------------------------


def vm_rss_kb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise RuntimeError("no VmRSS")


def run_case(bench, app_dir, case, cycles, marks):
    options, commands, last = case
    args = [bench, "invoke", "--app-dir", app_dir, *options]
    for i in range(cycles):
        args += commands(i)
    per_cycle = sum(1 for name in commands(0)[0::2] if name == last)
    proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    figures = {}
    closed = ends = 0
    failed = None
    for line in proc.stdout:
        if line.startswith('{"event":') and '"Failure"' in line:
            report = (json.loads(line)["payload"].get("process_state") or {}).get("last_completion_report") or {}
            if report.get("report", {}).get("type") == "Failure":  # a write command that failed
                failed = f"{report['metadata']['context']['type']}: {report['report']['failure']}"
                break
        if not line.startswith('{"command":'):
            continue
        reply = json.loads(line)
        if "error" in reply:
            failed = f"{reply['command']}: {reply['error']}"
            break
        if reply["command"] == last:
            ends += 1
            if ends % per_cycle == 0:
                closed = ends // per_cycle
                if closed in marks:
                    figures[closed] = vm_rss_kb(proc.pid)
    proc.stdout.close()
    proc.wait()
    if failed:
        raise RuntimeError(f"invoke failed after {closed} cycles: {failed}")
    if closed != cycles:
        raise RuntimeError(f"invoke answered {closed} of {cycles} cycles (exit {proc.returncode})")
    return figures


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--bench", required=True)
    parser.add_argument("--cycles", type=int, default=1000)
    parser.add_argument("--from", dest="start", type=int, default=100)
    parser.add_argument("--max-slope-kb", type=float, default=4.0,
                        help="growth per cycle allowed after --from (KB); 4 KB is 3.6 MB over 900 cycles")
    parser.add_argument("--only", choices=["one", "binaries", "three", "submodules", *REMOTE_CASES,
                                           "branches", "tracking"])
    options = parser.parse_args()
    if options.start >= options.cycles:
        parser.error("--from must be below --cycles")
    marks = sorted({20, options.start, options.cycles} | {m for m in (200, 500) if m < options.cycles})
    marks = [m for m in marks if m <= options.cycles]

    work = tempfile.mkdtemp(prefix="open-close-rss-")
    try:
        one = make_repo(os.path.join(work, "one"))
        binaries = make_repo(os.path.join(work, "binaries"), binary_bytes=2 << 20)
        third = make_repo(os.path.join(work, "third"))
        cases = {"one": open_close_cycles([one]), "binaries": open_close_cycles([binaries]),
                 "three": open_close_cycles([one, binaries, third])}
        if not options.only or options.only == "submodules":
            cases["submodules"] = submodule_read_cycles(make_submodules_repo(os.path.join(work, "submodules"), work))
        if not options.only or options.only in REMOTE_CASES:
            cases.update(remote_cases(work))
        if not options.only or options.only == "branches":
            cases["branches"] = branch_cycles(make_repo(os.path.join(work, "branches")))
        if not options.only or options.only == "tracking":
            cases["tracking"] = tracking_cycles(work)
        print(f"{'case':<10}" + "".join(f"{'RSS@' + str(m):>11}" for m in marks) + f"{'KB/cycle':>11}", flush=True)
        worst = 0.0
        for name, case in cases.items():
            if options.only and name != options.only:
                continue
            figures = run_case(options.bench, os.path.join(work, f"app-{name}"), case, options.cycles, marks)
            slope = (figures[options.cycles] - figures[options.start]) / (options.cycles - options.start)
            worst = max(worst, slope)
            row = "".join(f"{figures[m] / 1024:>9.1f}MB" for m in marks)
            print(f"{name:<10}{row}{slope:>11.1f}", flush=True)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    verdict = "ok" if worst <= options.max_slope_kb else "FAILED"
    print(f"open_close_rss: {verdict}: the steepest growth is {worst:.1f} KB a cycle after cycle {options.start} "
          f"(bound {options.max_slope_kb} KB)")
    return 0 if worst <= options.max_slope_kb else 1


if __name__ == "__main__":
    sys.exit(main())
