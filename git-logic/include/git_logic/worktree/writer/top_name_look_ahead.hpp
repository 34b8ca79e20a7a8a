// The top-level names of a tree looked up in a new working tree's folder on a few threads of
// their own, while the checkout still compares the trees and reads the index: the kernel then
// knows each name is free when the file is made, and the landing starts without waiting for the
// look-ups. Nothing is made and nothing followed (each name is looked at where it stands).
#pragma once

#include <git2.h>

#include <functional>
#include <memory>
#include <string_view>
#include <thread>
#include <vector>

#include "shared_contracts/unique_fd.hpp"

namespace git_logic::worktree {

// Tests see each name looked up (called on the look-up threads).
std::function<void(std::string_view name)>& top_name_look_ahead_test_hook();

class TopNameLookAhead {
public:
    // Begins looking the entries of `tree` up in the folder `root` (each holds its own descriptor
    // of the folder and reference to the tree). Nothing for a tree of fewer than 4,096 entries
    // or when not every thread could be started: the writer then looks the names up itself.
    static std::unique_ptr<TopNameLookAhead> start(int root, const git_tree* tree);

    TopNameLookAhead(const TopNameLookAhead&) = delete;
    TopNameLookAhead& operator=(const TopNameLookAhead&) = delete;
    // Stops the look-ups left (a cancelled or failed checkout does not wait for them).
    ~TopNameLookAhead();

    // Waits until every name was looked up; the tree's reference is let go.
    void finish();

private:
    TopNameLookAhead(shared_contracts::UniqueFd root, git_tree* tree) : root_(std::move(root)), tree_(tree) {}

    shared_contracts::UniqueFd root_;
    git_tree* tree_;
    std::vector<std::jthread> threads_;
};

}  // namespace git_logic::worktree
