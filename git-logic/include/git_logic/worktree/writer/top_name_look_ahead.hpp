// The top-level names of a tree looked up in a new working tree's folder on a few threads of
// their own, ahead of the writer (a clone begins them beside its connectivity check, a checkout
// while it compares the trees and reads the index): the kernel then knows each name is free when
// the file is made, and the landing starts without waiting for the look-ups. Nothing is made and
// nothing followed (each name is looked at where it stands).
#pragma once

#include <git2.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "shared_contracts/unique_fd.hpp"

namespace git_logic::worktree {

// Looks the top-level `name` up in the folder `root`, never following it; a name no tree entry of
// git's holds (empty, ".", "..", with a slash, too long for a folder) is not looked at.
void look_up_top_name(int root, std::string_view name);

// Tests see each name the look-ahead looks up (called on the look-up threads).
std::function<void(std::string_view name)>& top_name_look_ahead_test_hook();

class TopNameLookAhead {
public:
    // Begins looking the entries of `tree` up in the folder `root` (with its own descriptor of the
    // folder and its own copy of the names). Nothing for a tree of fewer than 4,096 entries or
    // when not every thread could be started: the writer then looks the names up itself.
    static std::unique_ptr<TopNameLookAhead> start(int root, const git_tree* tree);
    // The same for the tree `tree_id` of `repository`, read as it is stored and let go at once:
    // only its names are held, in one run per thread, each freed as its thread is done (a tree of
    // a million entries is never held while the look-ups run). Nothing where the tree cannot be
    // read (the checkout then reads it and says why).
    static std::unique_ptr<TopNameLookAhead> start(int root, git_repository* repository, const git_oid& tree_id);

    TopNameLookAhead(const TopNameLookAhead&) = delete;
    TopNameLookAhead& operator=(const TopNameLookAhead&) = delete;
    // Stops the look-ups left (a cancelled or failed checkout does not wait for them).
    ~TopNameLookAhead();

    // The tree whose names are looked up.
    const git_oid& tree_id() const { return tree_id_; }
    // Waits until every name was looked up.
    void finish();

private:
    TopNameLookAhead(shared_contracts::UniqueFd root, const git_oid& tree_id)
        : root_(std::move(root)), tree_id_(tree_id) {}
    // `runs`: the names, each ending in a NUL, one run per thread.
    static std::unique_ptr<TopNameLookAhead> start_runs(int root, const git_oid& tree_id, std::vector<std::string> runs);

    shared_contracts::UniqueFd root_;
    git_oid tree_id_;
    std::vector<std::jthread> threads_;
};

}  // namespace git_logic::worktree
