#pragma once
// The working-tree writer's test hooks for one test's scope.
#include <utility>

#include "git_logic/worktree/writer/worktree_writer.hpp"

namespace writer_hooks_test {

struct ScopedHooks {
    explicit ScopedHooks(git_logic::worktree::WorktreeWriterTestHooks hooks) {
        git_logic::worktree::worktree_writer_test_hooks() = std::move(hooks);
    }
    ~ScopedHooks() { git_logic::worktree::worktree_writer_test_hooks() = {}; }
    ScopedHooks(const ScopedHooks&) = delete;
    ScopedHooks& operator=(const ScopedHooks&) = delete;
};

}  // namespace writer_hooks_test
