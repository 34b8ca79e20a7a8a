#!/usr/bin/env python3
"""The working-tree writer (the files of git-logic/src/worktree/writer/) is the only
code of git-logic that writes the working tree; the primitives that plan for it (checkout, discard,
reset, merge to disk) sit beside it in worktree/ and are checked like every other file. Every call of a primitive that creates,
replaces, renames or removes a file, link or folder, or changes its mode, is listed for the rest of git-logic (comments left out); each file
holding one must be in ALLOWED below, with the number of such calls it holds and what they write:
the Git directory (the index through its lock, state files through git_dir_file, the sequencer
folder, the conflict scratch folder in `.git`), or folders of the application's own. A call in a
file not listed, or a count that changed, fails the check: the reviewer then sees the new call and
says where it writes (through the writer if it is the working tree).

usage: check_worktree_writes.py [REPOSITORY-ROOT]   (prints every call found; exit 1 on a failure)
"""
import os
import re
import sys

# Calls that write to a file system path or a folder descriptor, and libgit2's calls that write
# the working tree themselves.
PRIMITIVES = re.compile(
    r"\b(?:unlinkat|unlink|renameat2|renameat|rename|mkdirat|mkdir|symlinkat|symlink|linkat|link|"
    r"fchmodat|fchmod|chmod|truncate|ftruncate|rmdir)\s*\("
    r"|\bO_CREAT\b|\bO_TRUNC\b"
    r"|\b(?:std::)?(?:filesystem|fs)::(?:remove_all|remove|rename|create_directories|create_directory|"
    r"create_symlink|create_directory_symlink|create_hard_link|copy_file|copy|permissions|resize_file)\s*\("
    r"|\bstd::ofstream\b|\bfopen\s*\("
    r"|\bgit_checkout_(?:tree|index|head)\s*\("
    r"|\bgit_(?:reset|reset_default|stash_apply|stash_pop|apply|cherrypick|revert|merge|rebase_init|clone)\s*\("
)

# Every file of the writer's own folders, and the plan step that hands a tree's changes to it.
WRITER_FOLDERS = ("git-logic/src/worktree/writer/", "git-logic/include/git_logic/worktree/writer/")
WRITER_FILES = ("git-logic/src/worktree/tree_writes.cpp",)
SCANNED = ("git-logic/src", "git-logic/include", "git-logic/operations")

# file: (calls, where they write)
ALLOWED = {
    "git-logic/src/worktree/index_lock.cpp": (6, "the index and its lock, in the Git directory"),
    "git-logic/src/worktree/index_file_out.cpp": (2, "the staged index beside the index lock, in the Git directory"),
    "git-logic/src/sequencer/git_dir_file.cpp": (3, "state files of the Git directory (temporary, fchmod, rename)"),
    "git-logic/src/sequencer/state_cleanup.cpp": (4, "state files and folders of the Git directory"),
    "git-logic/src/sequencer/sequencer_state.cpp": (4, "the sequencer folder of the Git directory"),
    "git-logic/src/commits/commit_in_progress.cpp": (1, "state files of the Git directory"),
    "git-logic/src/filters/filter_output.cpp": (
        1, "a filter's output kept in the Git directory: a temporary file unlinked as it is made"),
    "git-logic/src/worktree/merge_to_disk.cpp": (
        4, "the conflict scratch folder .git/stravel-conflict-*: libgit2 composes the conflicted files there"),
    "git-logic/operations/clone.cpp": (1, "git_clone: the Git directory of a new clone (its files come from the writer)"),
    "git-logic/src/repository/remove_dir_all.cpp": (1, "a clone's folder the application created, after a failed clone"),
    "git-logic/src/graph_cache/graph_cache_io.cpp": (4, "the commit-graph cache file of the application"),
    "git-logic/src/config/search_paths.cpp": (5, "the process's private configuration folders"),
    "git-logic/src/rules/attributes_stand_in.cpp": (
        3, "the attributes stand-in's private Git directory in the temporary folder (folded info/attributes)"),
    "git-logic/src/objects/received_pack.cpp": (
        2, "a received pack spooled into objects/pack of the Git directory under a temporary name"),
    "git-logic/src/objects/received_pack_deltas.cpp": (
        5, "a received pack's index in objects/pack of the Git directory, both renamed into place"),
    "git-logic/src/remotes/pack_file_out.cpp": (
        16, "a fetched or linked pack and its index in objects/pack of the Git directory (temporary names, renamed "
            "into place)"),
}


def strip_comments(text):
    text = re.sub(r"/\*.*?\*/", lambda m: "\n" * m.group(0).count("\n"), text, flags=re.S)
    return re.sub(r"//[^\n]*", "", text)


def calls_in(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        lines = strip_comments(f.read()).split("\n")
    return [(number, line.strip()) for number, line in enumerate(lines, 1) for _ in PRIMITIVES.finditer(line)]


def main():
    root = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), ".."))
    found = {}
    for folder in SCANNED:
        for dirpath, _, names in os.walk(os.path.join(root, folder)):
            for name in sorted(names):
                if not name.endswith((".cpp", ".hpp", ".h", ".cc")):
                    continue
                relative = os.path.relpath(os.path.join(dirpath, name), root).replace(os.sep, "/")
                if relative in WRITER_FILES or relative.startswith(WRITER_FOLDERS):
                    continue
                calls = calls_in(os.path.join(dirpath, name))
                if calls:
                    found[relative] = calls
    failures = []
    for relative, calls in sorted(found.items()):
        expected, where = ALLOWED.get(relative, (None, ""))
        print(f"{relative}: {len(calls)} call(s){' -> ' + where if where else ''}")
        for number, line in calls:
            print(f"    {number}: {line}")
        if expected is None:
            failures.append(f"{relative}: writes with {len(calls)} call(s) and is not a known Git-directory writer")
        elif expected != len(calls):
            failures.append(f"{relative}: {len(calls)} writing call(s), {expected} expected ({where})")
    for relative, (expected, where) in sorted(ALLOWED.items()):
        if expected and relative not in found:
            failures.append(f"{relative}: listed with {expected} call(s), none found")
    for failure in failures:
        print("FAIL " + failure, file=sys.stderr)
    if not failures:
        print("ok: outside the writer's files nothing in git-logic writes the working tree")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
