#!/usr/bin/env python3
"""Every descriptor the product makes is close-on-exec, so that no program it starts (a filter, a
terminal) holds one of its files, pipes or sockets. Each call that makes a descriptor is found in
the product's sources (comments left out) and must say so in its own statement: O_CLOEXEC,
SOCK_CLOEXEC, EFD_CLOEXEC, IN_CLOEXEC, EPOLL_CLOEXEC, MFD_CLOEXEC, TFD_CLOEXEC, SFD_CLOEXEC or
F_DUPFD_CLOEXEC. dup2 onto a standard descriptor (0, 1, 2) is what a program it starts is meant to
inherit, and is allowed. glibc's opendir and fopen with "e" are close-on-exec by themselves.

usage: check_cloexec.py [REPOSITORY-ROOT]   (prints every call found without it; exit 1 then)
"""
import os
import re
import sys

SCANNED = ("git-logic/src", "git-logic/operations", "app/src", "app/webview", "shared-contracts/src",
           "auth-logic/src", "bench/src", "bench/invoke")
CALLS = re.compile(r"(?<![\w.>])(?:::)?(dup|dup3|pipe|pipe2|socket|socketpair|accept|accept4|eventfd|inotify_init|"
                   r"inotify_init1|epoll_create|epoll_create1|memfd_create|timerfd_create|signalfd|open|openat|"
                   r"openat2|creat)\s*\(")
CLOEXEC = re.compile(r"\b(?:O|SOCK|EFD|IN|EPOLL|MFD|TFD|SFD)_CLOEXEC\b|\bF_DUPFD_CLOEXEC\b")


def without_comments(text):
    text = re.sub(r"/\*.*?\*/", lambda m: re.sub(r"[^\n]", " ", m.group(0)), text, flags=re.S)
    return re.sub(r"//[^\n]*", "", text)


def statement_at(text, start):
    depth = 0
    for i in range(start, len(text)):
        c = text[i]
        if c == "(":
            depth += 1
        elif c == ")":
            depth -= 1
            if depth == 0:
                return text[start:i + 1]
    return text[start:]


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else "."
    found = []
    for folder in SCANNED:
        for base, _, names in os.walk(os.path.join(root, folder)):
            for name in names:
                if not name.endswith((".cpp", ".hpp", ".h")):
                    continue
                path = os.path.join(base, name)
                text = without_comments(open(path, encoding="utf-8").read())
                for m in CALLS.finditer(text):
                    call = statement_at(text, m.start())
                    # A member or our own function of that name (X::open, open_x) is not the call.
                    before = text[max(0, m.start() - 2):m.start()]
                    if before.endswith("::") and not m.group(0).startswith("::"):
                        continue
                    if m.group(1) in ("open", "openat", "openat2", "creat") and not m.group(0).startswith("::") \
                            and not re.search(r"\bO_(?:RDONLY|WRONLY|RDWR|PATH)\b", call):
                        continue  # a function of ours by that name, not the system call
                    if CLOEXEC.search(call):
                        continue
                    # Flags held in a constant of the same file that has it.
                    if any(re.search(r"\b" + re.escape(name) + r"\s*=[^;]*(?:" + CLOEXEC.pattern + ")", text)
                           for name in re.findall(r"\b(k[A-Z]\w*)\b", call)):
                        continue
                    line = text.count("\n", 0, m.start()) + 1
                    found.append(f"{os.path.relpath(path, root)}:{line}: {' '.join(call.split())[:120]}")
    for f in found:
        print(f)
    if found:
        print(f"{len(found)} descriptor(s) made without close-on-exec")
        sys.exit(1)
    print("every descriptor is made close-on-exec")


if __name__ == "__main__":
    main()
