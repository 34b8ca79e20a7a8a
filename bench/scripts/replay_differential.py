#!/usr/bin/env python3
"""Small random histories replayed by us and by git on twin copies, the results compared.

Each seed makes one repository: a base tree, a target branch `main` (with a merge of a side
branch) and a branch `feature`, whose commits rename files (some with edits, some only in
letter case), change modes, trade files for folders and back, add and retarget symbolic links,
add, move and drop submodule entries (gitlinks), make empty commits and reach deep paths, add,
rename and fill empty files, change binary files (in content or only in mode) and add files whose
names are not UTF-8. On it:

  cherry-pick  a run of feature commits onto main       git cherry-pick --allow-empty, one by
                                                        one; a pick that became empty skipped
  reorder      one feature commit moved before/after    git rebase -i --empty=drop, the todo
               another                                  written by GIT_SEQUENCE_EDITOR
  reword       a feature commit's message changed       git rebase -i, `exec git commit --amend`
  split        chosen paths of a feature commit moved   git's index: the commit's tree with the
               into a commit of their own (sometimes    paths as the parent has them (a path the
               also a path it does not change)          commit does not change stays in both)
  undo         the tip commit undone                    git reset --soft HEAD^
  lines        chosen lines of a changed file committed git apply --cached of those lines

Where both succeed, trees, messages (trailing line ends aside), authors and the commit count
must be the same; where one stops with a conflict, so must the other. Differences that follow
from keeping libgit2's merge are counted as "known", not failed: git follows a directory rename
(ours, as git with merge.directoryRenames=false, does not), a rename combination where we pause
with a conflict and git merges cleanly, and a file renamed on one side and deleted on the other,
which git stops on and libgit2 keeps under its new name (the tree git's conflict leaves). A
conflict beside a file whose name is not UTF-8, which git stops on, is refused naming the file.

usage: replay_differential.py [--bench PATH] [--seeds 1-40] [--ops cherry-pick,reorder,...]
                              [--keep DIR] [-v]
Exit status 1 when any case disagrees (each is printed with its seed, to be rerun alone).
"""
import argparse
import hashlib
import json
import os
import random
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", ".."))
ENV = dict(os.environ, GIT_CONFIG_NOSYSTEM="1", GIT_CONFIG_GLOBAL="/dev/null", LC_ALL="C", GIT_EDITOR="true",
           GIT_COMMITTER_NAME="Replay Bot", GIT_COMMITTER_EMAIL="bot@example.com")
for name in ("GIT_AUTHOR_NAME", "GIT_AUTHOR_EMAIL", "GIT_AUTHOR_DATE", "GIT_COMMITTER_DATE", "GIT_DIR",
             "GIT_WORK_TREE", "GIT_INDEX_FILE"):
    ENV.pop(name, None)
AUTHORS = [("Ann Author", "ann@example.com"), ("Bo Builder", "bo@example.com"), ("Cy Coder", "cy@example.com")]
NAMES = ["a", "b", "d", "d.txt", "d-x", "x", "Foo", "readme", "util.c", "z"]
FOLDERS = ["", "", "d", "src", "src/lib", "a/b/c/d/e", "docs"]
OPS = ["cherry-pick", "reorder", "reword", "split", "undo", "lines"]


class GitFailed(Exception):
    pass


def run(cmd, cwd, env=None, check=True, stdin=None):
    r = subprocess.run(cmd, cwd=cwd, env=env or ENV, input=stdin, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    if check and r.returncode != 0:
        raise GitFailed(f"{' '.join(cmd)} failed ({r.returncode}): {r.stderr.decode(errors='replace')}")
    return r


def git(repo, *args, check=True, env=None, stdin=None):
    return run(["git", *args], repo, env=env, check=check, stdin=stdin).stdout.decode(errors="replace").strip()


# ---------------------------------------------------------------------------------------------
# The generator


class Generator:
    def __init__(self, rng, repo):
        self.rng = rng
        self.repo = repo
        self.clock = 1700000000

    def words(self, n):
        return "".join(f"w{self.rng.randrange(40)} line {i}\n" for i in range(n))

    def entries(self):
        """Path -> (mode, id) of the index."""
        out = {}
        for line in git(self.repo, "ls-files", "-s").splitlines():
            meta, path = line.split("\t", 1)
            if path.startswith('"'):
                continue  # a name git quotes (not UTF-8): left as it is
            mode, oid, _ = meta.split()
            out[path] = (mode, oid)
        return out

    def fresh_path(self, entries):
        taken = set(entries)
        folders = {"/".join(p.split("/")[:i]) for p in taken for i in range(1, p.count("/") + 1)}
        for _ in range(50):
            folder = self.rng.choice(FOLDERS)
            path = (folder + "/" if folder else "") + self.rng.choice(NAMES)
            parts = path.split("/")
            # Neither the path nor a folder of it may be a file; the path may not be a folder.
            if path in taken or path in folders:
                continue
            if any("/".join(parts[:i]) in taken for i in range(1, len(parts))):
                continue
            return path
        return None

    def write(self, path, text, executable=False):
        full = os.path.join(self.repo, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        if os.path.lexists(full) and (os.path.islink(full) or not os.path.isdir(full)):
            os.remove(full)
        with open(full, "w") as f:
            f.write(text)
        os.chmod(full, 0o755 if executable else 0o644)

    def binary(self):
        """Text with NUL bytes, which git and libgit2 take for binary."""
        return "".join(f"\0bin{self.rng.randrange(1000)}\0" for _ in range(self.rng.randint(2, 6)))

    def is_empty(self, path):
        return os.path.getsize(os.path.join(self.repo, path)) == 0

    def is_binary(self, path):
        with open(os.path.join(self.repo, path), "rb") as f:
            return b"\0" in f.read()

    def remove(self, path):
        full = os.path.join(self.repo, path)
        if os.path.islink(full) or os.path.isfile(full):
            os.remove(full)
        elif os.path.isdir(full):
            shutil.rmtree(full)
        git(self.repo, "rm", "-rq", "--cached", "--ignore-unmatch", "--", path)
        # Folders left empty go too, as git leaves none.
        parent = os.path.dirname(full)
        while parent != self.repo and os.path.isdir(parent) and not os.listdir(parent):
            os.rmdir(parent)
            parent = os.path.dirname(parent)

    def gitlink(self, path):
        oid = hashlib.sha1(str(self.rng.random()).encode()).hexdigest()
        os.makedirs(os.path.join(self.repo, path), exist_ok=True)
        git(self.repo, "update-index", "--add", "--cacheinfo", f"160000,{oid},{path}")

    def mutate(self):
        """One random change of the working tree and index; returns its name."""
        try:
            return self.mutate_once()
        except OSError:
            # A path that met a file where it needed a folder (or the reverse): whatever was
            # changed before the clash is committed as it is.
            return "clash"

    def mutate_once(self):
        e = self.entries()
        files = [p for p, (m, _) in e.items() if m in ("100644", "100755")]
        links = [p for p, (m, _) in e.items() if m == "120000"]
        subs = [p for p, (m, _) in e.items() if m == "160000"]
        kinds = ["edit"] * 5 + ["add"] * 2 + ["delete", "rename", "rename-edit", "case-rename", "mode", "to-folder",
                                                "to-file", "symlink", "gitlink", "deep", "empty", "empty-rename",
                                                "binary-edit", "binary-mode", "latin-1"]
        kind = self.rng.choice(kinds)
        rng = self.rng
        if kind == "edit" and files:
            p = rng.choice(files)
            lines = open(os.path.join(self.repo, p)).read().splitlines(True)
            for _ in range(rng.randint(1, 3)):
                i = rng.randrange(len(lines) + 1)
                what = rng.random()
                if what < 0.4 and i < len(lines):
                    lines[i] = f"edited {rng.randrange(1000)}\n"
                elif what < 0.7 and i < len(lines):
                    del lines[i]
                else:
                    lines.insert(i, f"inserted {rng.randrange(1000)}\n")
            self.write(p, "".join(lines), os.access(os.path.join(self.repo, p), os.X_OK))
        elif kind in ("add", "deep"):
            p = self.fresh_path(e)
            if kind == "deep" and p is not None:
                p = "deep/er/and/deeper/still/" + p.replace("/", "-")
                if any(q.startswith(p) or p.startswith(q + "/") for q in e):
                    p = None
            if p is None:
                return "none"
            self.write(p, self.words(rng.randint(3, 12)))
        elif kind == "empty":
            # A new empty file, or an empty one where a file was.
            p = self.fresh_path(e) if not files or rng.random() < 0.6 else rng.choice(files)
            if p is None:
                return "none"
            self.write(p, "")
        elif kind == "empty-rename":
            # An empty file renamed (git sees a deletion and an addition), or deleted beside a new
            # empty file.
            empties = [p for p in files if self.is_empty(p)]
            if not empties:
                return "none"
            p = rng.choice(empties)
            q = self.fresh_path(e)
            if q is None:
                return "none"
            self.remove(p)
            self.write(q, "")
        elif kind in ("binary-edit", "binary-mode"):
            binaries = [p for p in files if self.is_binary(p)]
            if not binaries:
                p = self.fresh_path(e)
                if p is None:
                    return "none"
                self.write(p, self.binary())
            else:
                p = rng.choice(binaries)
                full = os.path.join(self.repo, p)
                if kind == "binary-mode":
                    os.chmod(full, 0o644 if os.access(full, os.X_OK) else 0o755)
                else:
                    self.write(p, self.binary(), os.access(full, os.X_OK))
        elif kind == "latin-1":
            name = f"caf\xe9-{rng.randrange(100)}.txt".encode("latin-1")
            full = os.path.join(os.fsencode(self.repo), name)
            with open(full, "wb") as f:
                f.write(self.words(3).encode())
        elif kind == "delete" and e:
            self.remove(rng.choice(sorted(e)))
        elif kind in ("rename", "rename-edit") and files:
            p = rng.choice(files)
            q = self.fresh_path(e)
            if q is None:
                return "none"
            text = open(os.path.join(self.repo, p)).read()
            x = os.access(os.path.join(self.repo, p), os.X_OK)
            self.remove(p)
            if kind == "rename-edit":
                text += f"appended {rng.randrange(1000)}\n"
            self.write(q, text, x)
        elif kind == "case-rename" and files:
            p = rng.choice(files)
            head, _, name = p.rpartition("/")
            q = (head + "/" if head else "") + (name.upper() if name != name.upper() else name.lower())
            if q == p or q in e:
                return "none"
            git(self.repo, "mv", "--", p, q)
        elif kind == "mode" and files:
            p = rng.choice(files)
            full = os.path.join(self.repo, p)
            os.chmod(full, 0o644 if os.access(full, os.X_OK) else 0o755)
        elif kind == "to-folder" and files:
            p = rng.choice(files)
            self.remove(p)
            self.write(p + "/" + rng.choice(["x", "z"]), self.words(3))
        elif kind == "to-file":
            folders = sorted({p.rsplit("/", 1)[0] for p in e if "/" in p})
            if not folders:
                return "none"
            f = rng.choice(folders)
            for p in [p for p in e if p.startswith(f + "/")]:
                self.remove(p)
            self.write(f, self.words(4))
        elif kind == "symlink":
            if links and rng.random() < 0.5:
                p = rng.choice(links)
                os.remove(os.path.join(self.repo, p))
            else:
                p = self.fresh_path(e)
                if p is None:
                    return "none"
                os.makedirs(os.path.dirname(os.path.join(self.repo, p)), exist_ok=True)
            os.symlink(rng.choice(NAMES + ["../up", "d/x"]), os.path.join(self.repo, p))
        elif kind == "gitlink":
            if subs and rng.random() < 0.3:
                p = rng.choice(subs)
                git(self.repo, "rm", "-q", "--cached", "--", p)
                os.rmdir(os.path.join(self.repo, p))
            elif subs and rng.random() < 0.5:
                self.gitlink(rng.choice(subs))
            elif files and rng.random() < 0.3:
                p = rng.choice(files)  # a file becomes a submodule
                os.remove(os.path.join(self.repo, p))
                git(self.repo, "rm", "-q", "--cached", "--", p)
                self.gitlink(p)
            else:
                p = self.fresh_path(e)
                if p is None:
                    return "none"
                self.gitlink(p)
        else:
            return "none"
        return kind

    def commit(self, message, allow_empty=False):
        self.clock += 60
        name, email = self.rng.choice(AUTHORS)
        env = dict(ENV, GIT_AUTHOR_NAME=name, GIT_AUTHOR_EMAIL=email, GIT_AUTHOR_DATE=f"{self.clock} +0100",
                   GIT_COMMITTER_DATE=f"{self.clock} +0100")
        # Every change of the working tree, submodule entries (empty folders) aside.
        git(self.repo, "add", "-A", env=env)
        args = ["commit", "-q", "--no-verify", "-m", message]
        if allow_empty:
            args.append("--allow-empty")
        r = run(["git", *args], self.repo, env=env, check=False)
        return r.returncode == 0

    def change_commit(self, label):
        if self.rng.random() < 0.08:
            self.commit(f"{label}: nothing", allow_empty=True)
            return
        done = [self.mutate() for _ in range(self.rng.randint(1, 3))]
        if not self.commit(f"{label}: {', '.join(done)}\n\nbody of {label}\n"):
            self.commit(f"{label}: nothing", allow_empty=True)

    def build(self):
        git(self.repo, "init", "-q", "-b", "main")
        git(self.repo, "config", "core.symlinks", "true")
        git(self.repo, "config", "user.name", "Replay Bot")
        git(self.repo, "config", "user.email", "bot@example.com")
        for _ in range(self.rng.randint(4, 9)):
            p = self.fresh_path(self.entries())
            if p:
                kind = self.rng.random()
                text = "" if kind < 0.15 else self.binary() if kind < 0.25 else self.words(self.rng.randint(4, 14))
                self.write(p, text, self.rng.random() < 0.15)
                git(self.repo, "add", "--", p)
        if self.rng.random() < 0.3:
            self.gitlink("sub")
        self.commit("base")
        git(self.repo, "branch", "feature")
        git(self.repo, "branch", "side")
        for i in range(self.rng.randint(1, 3)):
            self.change_commit(f"main {i}")
        if self.rng.random() < 0.5:
            git(self.repo, "checkout", "-q", "side")
            self.change_commit("side")
            git(self.repo, "checkout", "-q", "main")
            self.clock += 60
            env = dict(ENV, GIT_AUTHOR_DATE=f"{self.clock} +0100", GIT_COMMITTER_DATE=f"{self.clock} +0100",
                       GIT_AUTHOR_NAME="Ann Author", GIT_AUTHOR_EMAIL="ann@example.com")
            if run(["git", "merge", "-q", "--no-ff", "--no-edit", "side"], self.repo, env=env, check=False).returncode:
                git(self.repo, "reset", "-q", "--hard", "HEAD")
        git(self.repo, "checkout", "-q", "feature")
        for i in range(self.rng.randint(2, 5)):
            self.change_commit(f"feature {i}")
        git(self.repo, "checkout", "-q", "main")
        git(self.repo, "branch", "-D", "side")


# ---------------------------------------------------------------------------------------------
# Running both tools


def ours(bench, repo, command, args):
    """'ok', 'conflict' or 'failed: ...' of one operation through stravel-bench."""
    r = run([bench, "op", repo, command, json.dumps(args)], repo, check=False)
    out = r.stdout.decode(errors="replace").strip().splitlines()
    last = out[-1] if out else ""
    if r.returncode == 0:
        return "ok"
    if r.returncode == 1 and '"type":"Cancelled"' in last:
        return "conflict"
    return f"failed: {last} {r.stderr.decode(errors='replace')[-400:]}"


def unmerged(repo):
    return bool(git(repo, "ls-files", "-u"))


def history(repo, rev_range):
    """Per commit, oldest first: tree, parent count, author, author date and message."""
    out = []
    for oid in git(repo, "rev-list", "--reverse", "--first-parent", rev_range).split():
        tree, parents, author, date = git(repo, "log", "-1", "--format=%T%n%P%n%an <%ae>%n%ad", "--date=raw",
                                          oid).split("\n")
        message = git(repo, "log", "-1", "--format=%B", oid).rstrip()
        out.append((tree, len(parents.split()), author, date, message))
    return out


def settle(repo):
    run(["git", "status", "--porcelain"], repo, check=False)


class Case:
    def __init__(self, seed, op, repo, folder):
        self.seed, self.op, self.repo, self.folder = seed, op, repo, folder

    def twins(self):
        a = os.path.join(self.folder, f"{self.op}-ours")
        b = os.path.join(self.folder, f"{self.op}-git")
        for t in (a, b):
            shutil.copytree(self.repo, t, symlinks=True)
            settle(t)
        return a, b


def feature_commits(repo):
    return git(repo, "rev-list", "--reverse", "main..feature").split()


def renames_involved(repo, commits):
    for c in commits:
        if git(repo, "diff-tree", "-r", "-M", "--diff-filter=R", "--name-only", "--no-commit-id", f"{c}^", c, check=False):
            return True
    return False


def modify_delete_of_a_rename(repo, git_output):
    """Whether every conflict git reports is a modify/delete of a path that a rename touches (at
    a similarity below git's threshold too) between the conflicting commit's parent and the
    branches: libgit2 follows such a rename (its similarity measure is not git's, and a rename
    on one side meets a file turned submodule on the other) where git stops."""
    conflicts = [line for line in git_output.splitlines() if line.startswith("CONFLICT")]
    if not conflicts or any("CONFLICT (modify/delete)" not in line for line in conflicts):
        return False
    for line in conflicts:
        words = line.split()
        path = words[2]
        commit = next((w for w in words[words.index("in", 4):] if len(w) >= 7 and all(c in "0123456789abcdef" for c in w)),
                      None)
        if commit is None:
            return False
        renamed = False
        for other in ("main", "feature"):
            status = git(repo, "diff", "-M30%", "--name-status", "-r", f"{commit}^", other, check=False)
            for row in status.splitlines():
                cols = row.split("\t")
                if cols[0].startswith("R") and path in cols[1:]:
                    renamed = True
        if not renamed:
            return False
    return True


def known_difference(o, g, repo, commits, git_output):
    """The name of a kept difference of libgit2's merge from git's, or None."""
    # The conflict records name files by text: a conflict beside a name that is not UTF-8 is
    # refused naming the file, where git stops on the conflict.
    if o.startswith("failed") and "has a name that is not valid UTF-8" in o and g == "conflict":
        return "conflict beside a name that is not UTF-8 (refused)"
    if o == "ok" and g == "conflict" and ("file location" in git_output or "directory rename" in git_output):
        return "directory rename"
    if o == "conflict" and g == "ok" and renames_involved(repo, commits):
        return "rename combination"
    # A file renamed on one side and deleted on the other: libgit2 keeps the renamed file, the
    # tree git leaves in its conflict; git stops to ask.
    if o == "ok" and g == "conflict" and "CONFLICT (rename/delete)" in git_output:
        return "rename/delete"
    if o == "ok" and g == "conflict" and modify_delete_of_a_rename(repo, git_output):
        return "rename git does not follow (modify/delete)"
    return None


def git_pick(repo, commits):
    output = ""
    for c in commits:
        r = run(["git", "cherry-pick", "--allow-empty", c], repo, check=False)
        output += r.stdout.decode(errors="replace")
        if r.returncode == 0:
            continue
        if unmerged(repo) or "CONFLICT" in output:
            run(["git", "cherry-pick", "--abort"], repo, check=False)
            return "conflict", output
        # Became empty: skipped, as our replay drops it.
        git(repo, "cherry-pick", "--skip")
    return "ok", output


def case_cherry_pick(case, rng, bench):
    commits = feature_commits(case.repo)
    singles = [c for c in commits if len(git(case.repo, "log", "-1", "--format=%P", c).split()) == 1]
    if not singles:
        return None
    start = rng.randrange(len(singles))
    picked = singles[start:start + rng.randint(1, 3)]
    a, b = case.twins()
    tip = git(a, "rev-parse", "main")
    o = ours(bench, a, "cherry_pick_commits", {"commit_ids": picked, "target_branch_ref": "refs/heads/main"})
    g, output = git_pick(b, picked)
    return compare(case, o, g, a, b, f"{tip}..main", picked, output)


def todo_order(commits, rng):
    i = rng.randrange(len(commits))
    j = rng.choice([k for k in range(len(commits)) if k != i])
    placement = rng.choice(["before", "after"])
    moved = commits[i]
    rest = [c for c in commits if c != moved]
    at = rest.index(commits[j]) + (1 if placement == "after" else 0)
    return moved, commits[j], placement, rest[:at] + [moved] + rest[at:]


def git_rebase_todo(repo, base, todo_lines, extra=()):
    todo = os.path.join(repo, ".git", "scripted-todo")
    with open(todo, "w") as f:
        f.write("".join(line + "\n" for line in todo_lines))
    env = dict(ENV, GIT_SEQUENCE_EDITOR=f"cp {todo}")
    r = run(["git", "rebase", "-q", "-i", *extra, base], repo, env=env, check=False)
    output = r.stdout.decode(errors="replace") + r.stderr.decode(errors="replace")
    if r.returncode == 0:
        return "ok", output
    conflicted = unmerged(repo) or "CONFLICT" in output
    run(["git", "rebase", "--abort"], repo, check=False)
    return ("conflict" if conflicted else f"failed: {output[-300:]}"), output


def case_reorder(case, rng, bench):
    commits = feature_commits(case.repo)
    if len(commits) < 2:
        return None
    moved, target, placement, order = todo_order(commits, rng)
    a, b = case.twins()
    for t in (a, b):
        git(t, "checkout", "-q", "feature")
    base = git(a, "merge-base", "main", "feature")
    o = ours(bench, a, "reorder_commits", {"commit_ids_to_move": [moved], "target_commit_id": target,
                                           "placement": placement, "target_branch_ref": "refs/heads/feature"})
    g, output = git_rebase_todo(b, base, [f"pick {c}" for c in order], ("--empty=drop",))
    return compare(case, o, g, a, b, f"{base}..feature", [moved], output)


def case_reword(case, rng, bench):
    commits = feature_commits(case.repo)
    c = rng.choice(commits)
    a, b = case.twins()
    for t in (a, b):
        git(t, "checkout", "-q", "feature")
    base = git(a, "merge-base", "main", "feature")
    title, body = f"Reworded {rng.randrange(100)}", f"New body {rng.randrange(100)}"
    o = ours(bench, a, "split_or_reword_commit",
             {"commit_id": c, "first_commit_message": {"title": title, "body": body},
              "second_commit_message": {"title": "unused", "body": None}, "partial_file_operations": [],
              "target_branch_ref": None})
    todo = []
    for x in commits:
        todo.append(f"pick {x}")
        if x == c:
            todo.append(f"exec git commit -q --amend --allow-empty --no-verify -m '{title}' -m '{body}'")
    g, output = git_rebase_todo(b, base, todo, ("--empty=keep",))
    return compare(case, o, g, a, b, f"{base}..feature", [c], output)


def index_tree(repo, commit, paths):
    """git's tree of `commit` with the paths as its parent has them."""
    env = dict(ENV, GIT_INDEX_FILE=os.path.join(repo, ".git", "split-index"))
    git(repo, "read-tree", commit, env=env)
    for p in paths:
        entry = git(repo, "ls-tree", f"{commit}^", "--", p, check=False)
        mode, kind, oid = (entry.split("\t")[0].split() if entry else (None, None, None))
        if kind in ("blob", "commit"):
            git(repo, "update-index", "--add", "--replace", "--cacheinfo", f"{mode},{oid},{p}", env=env)
        elif kind == "tree":
            # A folder in the parent comes back whole, as `git reset <parent> -- <path>` brings it.
            git(repo, "update-index", "--force-remove", "--", p, env=env)
            for line in git(repo, "ls-tree", "-r", f"{commit}^", "--", p).split("\n"):
                if line:
                    info, path = line.split("\t", 1)
                    m, _, o = info.split()
                    git(repo, "update-index", "--add", "--replace", "--cacheinfo", f"{m},{o},{path}", env=env)
        else:
            git(repo, "update-index", "--force-remove", "--", p, env=env)
    return git(repo, "write-tree", env=env)


def changed_paths(repo, commit):
    """The paths a commit changes, those git quotes (not UTF-8) left out."""
    out = git(repo, "diff-tree", "-r", "--no-renames", "--name-only", "--no-commit-id", f"{commit}^", commit)
    return [p for p in out.split("\n") if p and not p.startswith('"')]


def case_split(case, rng, bench):
    commits = feature_commits(case.repo)
    # Now and then a path the commit does not change is chosen too (or alone): it keeps its
    # content in both commits, and the newer one may change nothing.
    untouched_too = rng.random() < 0.15
    candidates = [c for c in commits
                  if len(git(case.repo, "log", "-1", "--format=%P", c).split()) == 1
                  and (untouched_too or len(changed_paths(case.repo, c)) >= 2)]
    if not candidates:
        return None
    c = rng.choice(candidates)
    changed = changed_paths(case.repo, c)
    if untouched_too:
        kept = [p for p in git(case.repo, "ls-tree", "-r", "--name-only", c).split("\n")
                if p and not p.startswith('"') and p not in set(changed)]
        untouched = rng.choice(kept) if kept and rng.random() < 0.7 else "never-there.txt"
        paths = sorted(changed)[:rng.randint(0, min(2, len(changed)))] + [untouched]
    else:
        paths = rng.sample(changed, rng.randint(1, len(changed) - 1))
    a, b = case.twins()
    for t in (a, b):
        git(t, "checkout", "-q", "feature")
    o = ours(bench, a, "split_or_reword_commit",
             {"commit_id": c, "first_commit_message": {"title": "Newer", "body": None},
              "second_commit_message": {"title": "Older", "body": None},
              "partial_file_operations": [{"path": p, "staged_lines": []} for p in paths], "target_branch_ref": None})
    # git's side: the older commit from git's index, the rest of the history as it was.
    older_tree = index_tree(b, c, paths)
    author = git(b, "log", "-1", "--format=%an%n%ae%n%ad", "--date=raw", c).split("\n")
    env = dict(ENV, GIT_AUTHOR_NAME=author[0], GIT_AUTHOR_EMAIL=author[1], GIT_AUTHOR_DATE=author[2])
    older = git(b, "commit-tree", older_tree, "-p", f"{c}^", "-m", "Older", env=env)
    newer = git(b, "commit-tree", f"{c}^{{tree}}", "-p", older, "-m", "Newer", env=env)
    todo = [f"exec git reset -q --hard {newer}" if x == c else f"pick {x}" for x in commits]
    g, output = git_rebase_todo(b, git(b, "merge-base", "main", "feature"), todo, ("--empty=keep",))
    base = git(a, "merge-base", "main", "feature")
    return compare(case, o, g, a, b, f"{base}..feature", [c], output)


def case_undo(case, rng, bench):
    a, b = case.twins()
    for t in (a, b):
        git(t, "checkout", "-q", "feature")
    tip = git(a, "rev-parse", "HEAD")
    if len(git(a, "log", "-1", "--format=%P", tip).split()) != 1:
        return None
    o = ours(bench, a, "undo_commit", {"commit_id": tip})
    git(b, "reset", "-q", "--soft", "HEAD^")
    if o != "ok":
        return ("disagree", f"ours {o}, git ok")
    views = [(git(t, "rev-parse", "HEAD"), git(t, "ls-files", "-s"), git(t, "status", "--porcelain"),
              git(t, "symbolic-ref", "HEAD")) for t in (a, b)]
    return ("agree", "") if views[0] == views[1] else ("disagree", f"undo: {views[0]} vs {views[1]}")


def diff_lines(repo, path):
    """The unified diff of a changed file: its header lines and its hunks, each (old start, lines of
    (origin, text, old line number, new line number))."""
    text = git(repo, "-c", "diff.indentHeuristic=false", "diff", "--no-color", "--no-ext-diff", "-U3", "--", path)
    hunks, header = [], []
    old = new = 0
    for line in text.split("\n"):
        if line.startswith("@@"):
            spec = line.split("@@")[1].split()
            old = int(spec[0][1:].split(",")[0])
            new = int(spec[1][1:].split(",")[0])
            hunks.append((old, []))
        elif not hunks:
            header.append(line)
        elif line.startswith("+"):
            hunks[-1][1].append(("+", line[1:], 0, new))
            new += 1
        elif line.startswith("-"):
            hunks[-1][1].append(("-", line[1:], old, 0))
            old += 1
        elif line.startswith(" "):
            hunks[-1][1].append((" ", line[1:], old, new))
            old += 1
            new += 1
    return header, hunks


def case_lines(case, rng, bench):
    a, b = case.twins()
    for t in (a, b):
        git(t, "checkout", "-q", "feature")
    files = [line.split("\t", 1)[1] for line in git(a, "ls-files", "-s").splitlines()
             if line.split()[0] in ("100644", "100755") and not line.split("\t", 1)[1].startswith('"')]
    if not files:
        return None
    path = rng.choice(files)
    # The same edits on both twins.
    seed = rng.random()
    for t in (a, b):
        r = random.Random(seed)
        full = os.path.join(t, path)
        lines = open(full).read().splitlines(True)
        lines = [line if line.endswith("\n") else line + "\n" for line in lines]
        for _ in range(r.randint(1, 4)):
            i = r.randrange(len(lines) + 1)
            if r.random() < 0.5 and i < len(lines):
                del lines[i]
            else:
                lines.insert(i, f"new {r.randrange(1000)}\n")
        with open(full, "w") as f:
            f.write("".join(lines))
    header, hunks = diff_lines(a, path)
    if not hunks:
        return None
    staged, patch = [], list(header)
    deletions = additions = 0
    for old_start, hunk in hunks:
        body = []
        for kind, text, o, n in hunk:
            chosen = rng.random() < 0.5
            if kind == "+":
                if chosen:
                    staged.append({"canonical_line_index": n + deletions, "old_line_no": 0, "new_line_no": n})
                    body.append("+" + text)
                additions += 1
            elif kind == "-":
                if chosen:
                    staged.append({"canonical_line_index": o + additions, "old_line_no": o, "new_line_no": 0})
                    body.append("-" + text)
                else:
                    body.append(" " + text)
                deletions += 1
            else:
                body.append(" " + text)
        old_count = sum(1 for x in body if x[0] in " -")
        new_count = sum(1 for x in body if x[0] in " +")
        patch.append(f"@@ -{old_start},{old_count} +{old_start},{new_count} @@")
        patch.extend(body)
    if not staged:
        return None
    o = ours(bench, a, "stage_and_commit",
             {"commit_message": {"title": "Lines", "body": None},
              "file_modifications": [{"path": path, "old_path": None, "action": {
                  "type": "AddOrUpdate", "source": {"type": "FromPartialStage", "staged_lines": staged}}}]})
    r = run(["git", "apply", "--cached", "--recount", "-"], b, check=False,
            stdin=("\n".join(patch) + "\n").encode())
    if r.returncode != 0:
        return ("disagree", f"git apply refused the patch: {r.stderr.decode(errors='replace')}")
    git(b, "commit", "-q", "--no-verify", "-m", "Lines")
    if o != "ok":
        return ("disagree", f"lines: ours {o}")
    ta, tb = git(a, "rev-parse", "HEAD^{tree}"), git(b, "rev-parse", "HEAD^{tree}")
    if ta != tb:
        return ("disagree", f"lines of {path}: tree {ta} vs git {tb}")
    if git(a, "ls-files", "-s") != git(b, "ls-files", "-s"):
        return ("disagree", f"lines of {path}: index differs")
    return ("agree", "")


def compare(case, o, g, a, b, rev_range, commits, git_output):
    if o != g:
        known = known_difference(o, g, case.repo, commits, git_output)
        if known:
            return ("known", known)
    if o.startswith("failed") or g.startswith("failed"):
        return ("disagree", f"ours {o}; git {g}")
    if o != g:
        return ("disagree", f"ours {o}, git {g}: {git_output[-300:]}")
    if o == "conflict":
        return ("agree", "both conflict")
    ha, hb = history(a, rev_range), history(b, rev_range)
    if ha != hb:
        lines = [f"  ours {x}\n  git  {y}" for x, y in zip(ha, hb) if x != y]
        return ("disagree", f"{len(ha)} vs {len(hb)} commits\n" + "\n".join(lines[:4]))
    return ("agree", "")


CASES = {"cherry-pick": case_cherry_pick, "reorder": case_reorder, "reword": case_reword, "split": case_split,
         "undo": case_undo, "lines": case_lines}


def seeds_of(text):
    out = []
    for part in text.split(","):
        if "-" in part:
            lo, hi = part.split("-")
            out.extend(range(int(lo), int(hi) + 1))
        elif part:
            out.append(int(part))
    return out


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bench", default=os.path.join(ROOT, "build", "release", "bench", "stravel-bench"))
    parser.add_argument("--seeds", default="1-40")
    parser.add_argument("--ops", default=",".join(OPS))
    parser.add_argument("--keep", help="keep the repositories of disagreeing cases below this folder")
    parser.add_argument("-v", "--verbose", action="store_true")
    args = parser.parse_args()
    args.bench = os.path.abspath(args.bench)
    ops = [x for x in args.ops.split(",") if x]
    counts = {op: {"agree": 0, "known": 0, "disagree": 0, "skipped": 0} for op in ops}
    kinds = {}
    failures = []
    for seed in seeds_of(args.seeds):
        folder = tempfile.mkdtemp(prefix=f"replay-diff-{seed}-")
        try:
            repo = os.path.join(folder, "repo")
            os.makedirs(repo)
            Generator(random.Random(seed), repo).build()
            for op in ops:
                case = Case(seed, op, repo, folder)
                rng = random.Random(f"{seed}-{op}")
                try:
                    result = CASES[op](case, rng, args.bench)
                except GitFailed as e:
                    result = ("disagree", f"harness: {e}")
                if result is None:
                    counts[op]["skipped"] += 1
                    continue
                verdict, detail = result
                counts[op][verdict] += 1
                if verdict == "known":
                    kinds[detail] = kinds.get(detail, 0) + 1
                if verdict == "disagree":
                    failures.append(f"seed {seed} {op}: {detail}")
                    if args.keep:
                        shutil.copytree(folder, os.path.join(args.keep, f"seed-{seed}"), symlinks=True,
                                        dirs_exist_ok=True)
                if args.verbose:
                    print(f"seed {seed:4} {op:12} {verdict} {detail}", flush=True)
        finally:
            shutil.rmtree(folder, ignore_errors=True)
    total = {k: sum(c[k] for c in counts.values()) for k in ("agree", "known", "disagree", "skipped")}
    for op, c in counts.items():
        print(f"{op:12} agree {c['agree']:4}  known {c['known']:3}  disagree {c['disagree']:3}  skipped {c['skipped']:3}")
    print(f"{'all':12} agree {total['agree']:4}  known {total['known']:3}  disagree {total['disagree']:3}  "
          f"skipped {total['skipped']:3}")
    for kind, n in sorted(kinds.items()):
        print(f"  known: {kind}: {n}")
    for f in failures:
        print(f"DISAGREE {f}", file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
