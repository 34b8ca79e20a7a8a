#!/usr/bin/env python3
"""How long the back end takes with large state files, and with a state file's lock held.

large: valid authors.json and settings.json of --mb megabytes each (generated) in a fresh
  application folder; one `stravel-bench invoke` process opens a repository (which starts an
  author discovery run) and exits as the application does. Prints the time to the open's answer
  and the time from that answer to the end of the process.
held: another program (`flock`) holds settings.json.lock; the page's twelve settings saves are
  sent without waiting, then load_workspace_state, get_authenticated_accounts and create_branch.
  Prints when each of those three answered, and when the saves did (they fail once the lock
  wait ends; the holder never lets go).

usage: state_files_bench.py --bench PATH/TO/stravel-bench [--mb N] [--skip-large] [--skip-held]
It is a benchmark: it prints figures and asserts nothing.
"""
import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

APP = "io.gitstravel.app"
ENV = dict(os.environ, GIT_CONFIG_NOSYSTEM="1", GIT_CONFIG_GLOBAL="/dev/null", LC_ALL="C",
           GIT_AUTHOR_NAME="Bench", GIT_AUTHOR_EMAIL="bench@example.com",
           GIT_COMMITTER_NAME="Bench", GIT_COMMITTER_EMAIL="bench@example.com")


def make_repo(path):
    subprocess.run(["git", "init", "-q", "-b", "main", path], env=ENV, check=True)
    subprocess.run(["git", "-C", path, "commit", "-q", "--allow-empty", "-m", "one"], env=ENV, check=True)


def write_large_files(folder, size):
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "authors.json"), "w") as f:
        f.write("[")
        written, i = 0, 0
        while written < size:
            entry = ("," if i else "") + json.dumps({"provider": "github", "login": f"user{i}", "name": f"User {i}",
                                                     "emails": [f"user{i}@example.com"], "avatar_url": ""})
            f.write(entry)
            written += len(entry)
            i += 1
        f.write("]")
    with open(os.path.join(folder, "settings.json"), "w") as f:
        json.dump({"theme": "x" * size, "ui_font_size": "Medium", "editor_font_size": "Small",
                   "auto_fetch_enabled": True, "desktop_notifications_enabled": False,
                   "authenticated_accounts": []}, f)


def run_invoke(args, watch):
    """Runs invoke; the seconds after the start at which each command in `watch` answered, and
    when the process ended."""
    started = time.monotonic()
    proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    answers = {}
    for line in proc.stdout:
        for name in watch:
            if line.startswith('{"command":"%s"' % name):
                answers.setdefault(name, []).append(time.monotonic() - started)
    proc.wait()
    return answers, time.monotonic() - started


def large(bench, work, mb):
    repo = os.path.join(work, "repo")
    make_repo(repo)
    app_dir = os.path.join(work, "app-large")
    write_large_files(os.path.join(app_dir, APP), mb * 1024 * 1024)
    answers, ended = run_invoke([bench, "invoke", "--app-dir", app_dir, "open_repository", json.dumps({"path": repo})],
                                ["open_repository"])
    opened = answers.get("open_repository", [None])[0]
    if opened is None:
        print("large: no answer to open_repository")
        return
    print(f"large ({mb} MB authors.json and settings.json): open answered after {opened:.2f} s; "
          f"process ended {ended - opened:.2f} s after that answer")


def held(bench, work):
    repo = os.path.join(work, "repo-held")
    make_repo(repo)
    app_dir = os.path.join(work, "app-held")
    folder = os.path.join(app_dir, APP)
    os.makedirs(folder, exist_ok=True)
    holder = subprocess.Popen(["flock", "-o", os.path.join(folder, "settings.json.lock"), "sh", "-c",
                               "echo held; exec tail --pid=$PPID -f /dev/null"], stdout=subprocess.PIPE, text=True)
    holder.stdout.readline()
    try:
        settings = {"theme": "Light", "ui_font_size": "Medium", "editor_font_size": "Small",
                    "auto_fetch_enabled": True, "desktop_notifications_enabled": False, "authenticated_accounts": []}
        args = [bench, "invoke", "--app-dir", app_dir, "--open", repo]
        for _ in range(12):
            args += ["save_settings&", json.dumps({"state": settings})]
        args += ["load_workspace_state&", "{}", "get_authenticated_accounts&", "{}",
                 "create_branch", json.dumps({"args": {"new_branch_name": "side", "switch_after_creation": False}})]
        watch = ["save_settings", "load_workspace_state", "get_authenticated_accounts", "create_branch"]
        answers, ended = run_invoke(args, watch)
        for name in watch[1:]:
            print(f"held: {name} answered after {answers.get(name, [float('nan')])[0]:.2f} s")
        saves = answers.get("save_settings", [])
        print(f"held: {len(saves)} save answers, at " + ", ".join(f"{t:.2f}" for t in saves) +
              f" s; process ended after {ended:.2f} s")
    finally:
        holder.terminate()
        holder.wait()


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--bench", required=True)
    parser.add_argument("--mb", type=int, default=130)
    parser.add_argument("--skip-large", action="store_true")
    parser.add_argument("--skip-held", action="store_true")
    options = parser.parse_args()
    work = tempfile.mkdtemp(prefix="state-files-bench-")
    try:
        if not options.skip_large:
            large(options.bench, work, options.mb)
        if not options.skip_held:
            held(options.bench, work)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
