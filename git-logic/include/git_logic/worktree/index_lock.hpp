#pragma once
// The repository's index lock, taken as git takes it: `<index>.lock` created exclusively. While
// it is held no other program (git included) writes the index, and every change this program
// makes to the index goes through the lock's file and one rename onto the index.
#include <git2.h>

#include <string>
#include <string_view>

#include "shared_contracts/error.hpp"

namespace git_logic::worktree {

class IndexLock {
public:
    // Takes the lock, then makes the in-memory index the one the lock protects: read again from
    // disk unless it still holds exactly that file's entries (stat data settled in memory stay
    // over the file they were settled on). Fails with "Unable to create '<lock path>': File
    // exists." when another program holds the lock; nothing is changed then.
    static shared_contracts::Result<IndexLock> acquire(git_repository* repository);

    IndexLock(IndexLock&& other) noexcept;
    IndexLock& operator=(IndexLock&&) = delete;
    IndexLock(const IndexLock&) = delete;
    IndexLock& operator=(const IndexLock&) = delete;
    // A lock that was not installed is released and the in-memory index re-read from disk.
    ~IndexLock();

    // The repository's own index object (the one `git_repository_index` gives).
    git_index* index() const { return index_; }

    // Writes the in-memory index into the lock file (the lock stays held), with `cached_trees`
    // (`cached_trees_of` the tree it holds) where given and the index is one written here (not
    // a version 4 one). Fails on a full disk or an unwritable folder; the index on disk is
    // unchanged then.
    shared_contracts::Result<void> stage(std::string_view cached_trees = {});

    // Renames the staged lock file onto the index: the index is written and the lock released.
    shared_contracts::Result<void> install();

    // Releases the lock without writing; the in-memory index is read back from disk.
    void release();

    const std::string& lock_path() const { return lock_path_; }

private:
    IndexLock(git_index* index, std::string index_path);

    git_index* index_ = nullptr;
    std::string index_path_;
    std::string lock_path_;
    bool held_ = false;
    bool staged_ = false;
};

// The failure of a write whose reference already moved (`landed` says what stands) when its
// index could not be installed after it, with git's mend: the index is the old one, and
// `git restore --staged :/` brings it to the new HEAD.
shared_contracts::BackendError index_not_installed(std::string_view landed, const shared_contracts::BackendError& cause);

}  // namespace git_logic::worktree
