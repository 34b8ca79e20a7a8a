#pragma once
// The index entries of files the working-tree writer just landed. libgit2's git_index_add checks
// that each entry's object exists (a header read through the object database per entry) and
// inserts it; the object here is the blob the writer just read out, so an entry whose path the
// index already holds is brought up to date where it stands, and only a new path is added.
// libgit2's cached trees are kept true: a folder whose entries changed object or mode is
// invalidated once (one git_index_add of one of its entries), a folder whose entries only got
// new stat data stays as valid as it was.
#include <git2.h>

#include <string>
#include <unordered_map>

#include "shared_contracts/error.hpp"

namespace git_logic::worktree {

class LandedIndexEntries {
public:
    explicit LandedIndexEntries(git_index* index) : index_(index) {}
    LandedIndexEntries(const LandedIndexEntries&) = delete;
    LandedIndexEntries& operator=(const LandedIndexEntries&) = delete;
    // Whatever ended the write, no cached tree is left claiming a folder that changed.
    ~LandedIndexEntries();

    // The stage-0 entry of `entry.path` becomes `entry` (its object, mode and stat data), as
    // git_index_add would make it.
    shared_contracts::Result<void> add(const git_index_entry& entry);

    // Invalidates the cached trees of the folders whose entries changed in place. Before the
    // index is staged or its trees are read.
    shared_contracts::Result<void> finish();

private:
    git_index* index_;
    // A folder (its path, "" for the top) whose cached tree is not invalidated yet, and one of
    // its entries changed in place.
    std::unordered_map<std::string, std::string> stale_folders_;
};

// Reads `tree` into `index` (which holds no entry) in one go, each entry the tree's object and
// mode, without stat data: the entries the files then landed bring up to date. Where the tree
// holds what one git_index_add after the other would not leave standing (a path twice, a file
// where another entry has a folder), the index is left empty and false comes back: the entries
// then go in one by one as the files land, as libgit2 resolves them.
shared_contracts::Result<bool> read_tree_into_empty_index(git_index* index, const git_tree* tree);

}  // namespace git_logic::worktree
