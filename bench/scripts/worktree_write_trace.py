#!/usr/bin/env python3
"""Which calls create or truncate files in the working tree, for every write that puts files on
disk: a switch, a fast-forward, a cherry-pick onto the checked-out branch, a conflict put on disk,
our abort of it, an abort of git's rebase with an autostash, Discard Specific and Discard All.

Each runs as `stravel-bench op` under `strace -f -e trace=open,openat,creat,rename,renameat,
renameat2,symlinkat`. Every open that may create or truncate a file (O_CREAT or O_TRUNC) of the
working tree (outside `.git`) is listed; the working-tree writer's own opens
(O_CREAT|O_EXCL|O_NOFOLLOW of a `.stravel-new-*` name) are counted apart. Any other such open
(libgit2's checkout opens a file's own name with O_CREAT|O_TRUNC) is a failure.

usage: worktree_write_trace.py STRAVEL-BENCH
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile

ENV = dict(os.environ, GIT_CONFIG_NOSYSTEM="1", GIT_CONFIG_GLOBAL="/dev/null", LC_ALL="C",
           GIT_AUTHOR_NAME="T", GIT_AUTHOR_EMAIL="t@example.com", GIT_COMMITTER_NAME="T",
           GIT_COMMITTER_EMAIL="t@example.com", GIT_AUTHOR_DATE="1700000000 +0000",
           GIT_COMMITTER_DATE="1700000000 +0000")
OPEN = re.compile(r'^(\d+)\s+(open|openat|creat)\((?:(?:AT_FDCWD|\d+)(?:<[^>]*>)?,\s*)?"([^"]*)"(?:,\s*([A-Z_|]+))?')


def git(repo, *args, check=True):
    return subprocess.run(["git", "-C", repo, *args], env=ENV, check=check, capture_output=True, text=True).stdout.strip()


def write(repo, path, text):
    full = os.path.join(repo, path)
    os.makedirs(os.path.dirname(full), exist_ok=True)
    with open(full, "w") as f:
        f.write(text)


# More files than the writer writes one at a time: a switch, a cherry-pick and the aborts land
# them on its threads, which the trace follows.
FILES = 100


def make_repo(path):
    subprocess.run(["git", "init", "-q", "-b", "main", path], env=ENV, check=True)
    for i in range(FILES):
        write(path, f"d/f{i:02}", f"base {i}\n")
    write(path, "f.txt", "a\nb\nc\n")
    git(path, "add", "-A")
    git(path, "commit", "-qm", "base")
    git(path, "branch", "feature")
    git(path, "branch", "behind")
    write(path, "f.txt", "a\nmain\nc\n")
    git(path, "commit", "-qam", "main")
    git(path, "checkout", "-qb", "other")
    for i in range(FILES):
        write(path, f"d/f{i:02}", f"other {i}\n")
    write(path, "d/new/n.txt", "new\n")
    git(path, "add", "-A")
    git(path, "commit", "-qm", "other")
    git(path, "checkout", "-q", "feature")
    write(path, "f.txt", "a\nfeature\nc\n")
    git(path, "commit", "-qam", "feature")
    git(path, "checkout", "-q", "main")


def ids(repo, *revs):
    return ",".join(f'"{git(repo, "rev-parse", r)}"' for r in revs)


def scenarios(bench):
    def edits(repo):
        write(repo, "d/f03", "edited\n")
        write(repo, "d/untracked.txt", "u\n")
        os.remove(os.path.join(repo, "d/f04"))

    def pause(repo):
        subprocess.run([bench, "op", repo, "cherry_pick_commits",
                        '{"commit_ids":[%s],"target_branch_ref":"refs/heads/main"}' % ids(repo, "feature", "other"),
                        "--on-conflict", "pause"], env=ENV, capture_output=True)

    def rebase(repo):
        git(repo, "checkout", "-q", "feature")
        write(repo, "d/f05", "stashed edit\n")
        git(repo, "rebase", "--autostash", "main", check=False)

    return [
        ("switch", None, ["switch_workspace_branch", '{"branch_ref":"refs/heads/other"}']),
        ("fast-forward", lambda r: git(r, "checkout", "-q", "behind"),
         ["fast_forward_branch", '{"branch_to_update":"refs/heads/behind","target_ref":"refs/heads/main"}']),
        ("cherry-pick onto the checked-out branch", None,
         lambda r: ["cherry_pick_commits", '{"commit_ids":[%s],"target_branch_ref":"refs/heads/main"}' % ids(r, "other")]),
        ("conflict put on disk", None,
         lambda r: ["cherry_pick_commits", '{"commit_ids":[%s],"target_branch_ref":"refs/heads/main"}' % ids(r, "feature", "other"),
                    "--on-conflict", "pause"]),
        ("abort of our conflict on disk", pause, ["abort_external_operation", "{}"]),
        ("abort of git's rebase with an autostash", rebase, ["abort_external_operation", "{}"]),
        ("discard specific", edits, ["discard_working_directory_changes", '{"mode":{"type":"Specific","paths":["d"]}}']),
        ("discard all", edits, ["discard_working_directory_changes", '{"mode":{"type":"All"}}']),
    ]


def main():
    if len(sys.argv) < 2:
        print(__doc__)
        return 2
    bench = sys.argv[1]
    if shutil.which("strace") is None:
        print("strace not found")
        return 2
    ok = True
    with tempfile.TemporaryDirectory() as work:
        template = os.path.join(work, "template")
        make_repo(template)
        for name, arrange, command in scenarios(bench):
            repo = os.path.join(work, name.replace(" ", "-").replace("'", ""))
            shutil.copytree(template, repo, symlinks=True)
            if arrange:
                arrange(repo)
            args = command(repo) if callable(command) else command
            trace = os.path.join(work, "trace.out")
            run = subprocess.run(["strace", "-f", "-qq", "-y", "-o", trace, "-e",
                                  "trace=open,openat,creat", bench, "op", repo, *args],
                                 env=ENV, capture_output=True, text=True)
            writer_opens, others = 0, []
            real = os.path.realpath(repo)
            with open(trace) as f:
                for line in f:
                    m = OPEN.match(line)
                    if not m or "= -1" in line:
                        continue
                    path, flags = m.group(3), m.group(4) or ""
                    if "O_CREAT" not in flags and "O_TRUNC" not in flags and m.group(2) != "creat":
                        continue
                    # openat(dirfd<path>, "name"): the folder the name is in.
                    folder = re.search(r'\((?:AT_FDCWD|\d+)<([^>]*)>', line)
                    full = path if path.startswith("/") else os.path.join(folder.group(1) if folder else real, path)
                    full = os.path.normpath(full)
                    if not full.startswith(real + os.sep) or (os.sep + ".git" + os.sep) in full + os.sep:
                        continue
                    if os.path.basename(full).startswith(".stravel-new-") and "O_EXCL" in flags and "O_NOFOLLOW" in flags:
                        writer_opens += 1
                    else:
                        others.append(line.strip())
            status = "ok" if not others else "WRITES OUTSIDE THE WRITER"
            print(f"{name}: exit {run.returncode}, {writer_opens} files created by the writer, "
                  f"{len(others)} other creating opens in the working tree: {status}")
            for line in others[:10]:
                print(f"  {line[:200]}")
            ok = ok and not others
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
