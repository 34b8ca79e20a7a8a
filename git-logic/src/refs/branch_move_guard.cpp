#include "git_logic/refs/branch_move_guard.hpp"

#include <fmt/format.h>

#include <fstream>
#include <iterator>
#include <string>
#include <system_error>

#include "shared_contracts/object_id.hpp"

namespace git_logic::refs {

namespace fs = std::filesystem;
using shared_contracts::BackendError;
using shared_contracts::Result;

namespace {

constexpr std::string_view kLocalPrefix = "refs/heads/";

// The first line of a small state file, without its line end; empty when it cannot be read.
std::string first_line(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::string line;
    if (in) std::getline(in, line);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

// Whether the worktree whose own Git folder is `git_dir` has `branch_ref` checked out, or is
// rebasing or bisecting it (the states in which git keeps the branch for that worktree).
bool uses_branch(const fs::path& git_dir, std::string_view branch_ref) {
    if (first_line(git_dir / "HEAD") == fmt::format("ref: {}", branch_ref)) return true;
    for (const char* rebase : {"rebase-merge/head-name", "rebase-apply/head-name"})
        if (first_line(git_dir / rebase) == branch_ref) return true;
    const std::string bisected = first_line(git_dir / "BISECT_START");
    return !bisected.empty() && fmt::format("{}{}", kLocalPrefix, bisected) == branch_ref;
}

bool same_folder(const fs::path& a, const fs::path& b) {
    std::error_code ec;
    const bool same = fs::equivalent(a, b, ec);
    return !ec && same;
}

}  // namespace

std::optional<fs::path> worktree_using_branch(git_repository* repository, std::string_view branch_ref) {
    const fs::path own = git_repository_path(repository);
    const fs::path common = git_repository_commondir(repository);

    // The main worktree, unless the repository is bare or is the main worktree itself.
    if (!same_folder(own, common) && !git_repository_is_bare(repository)) {
        const fs::path main_git_dir = common.has_filename() ? common : common.parent_path();
        if (uses_branch(common, branch_ref)) return main_git_dir.parent_path();
    }

    git_strarray names{};
    if (git_worktree_list(&names, repository) < 0) {
        git_error_clear();
        return std::nullopt;
    }
    std::optional<fs::path> found;
    for (std::size_t i = 0; i < names.count && !found; ++i) {
        const fs::path git_dir = common / "worktrees" / names.strings[i];
        if (same_folder(own, git_dir) || !uses_branch(git_dir, branch_ref)) continue;
        git_worktree* worktree = nullptr;
        if (git_worktree_lookup(&worktree, repository, names.strings[i]) == 0) {
            found = fs::path(git_worktree_path(worktree));
            git_worktree_free(worktree);
        } else {
            // A worktree whose folder is gone still holds its branch until it is pruned.
            git_error_clear();
            found = fs::path(first_line(git_dir / "gitdir")).parent_path();
        }
    }
    git_strarray_dispose(&names);
    return found;
}

std::optional<fs::path> worktree_with_branch(git_repository* repository, std::string_view branch_ref) {
    if (!git_repository_is_bare(repository) && uses_branch(git_repository_path(repository), branch_ref)) {
        std::error_code ec;
        fs::path folder = fs::path(git_repository_workdir(repository)).parent_path();
        if (auto real = fs::canonical(folder, ec); !ec) folder = std::move(real);
        return folder;
    }
    return worktree_using_branch(repository, branch_ref);
}

Result<void> check_branch_may_move(git_repository* repository, std::string_view reference_name) {
    if (!shared_contracts::is_local_branch_ref(reference_name) || reference_name.size() == kLocalPrefix.size())
        return std::unexpected(BackendError::generic(fmt::format(
            "Cannot move '{}': only local branches (refs/heads/...) can be moved", reference_name)));
    // This worktree's own branch moves with its commits, resets and rewrites, as git moves it,
    // even while another worktree (added with --force) has it checked out too.
    if (uses_branch(git_repository_path(repository), reference_name)) return {};
    if (const auto elsewhere = worktree_using_branch(repository, reference_name))
        return std::unexpected(BackendError::refusal(
            fmt::format("cannot force update the branch '{}' checked out at '{}'",
                        shared_contracts::branch_short_name(reference_name), elsewhere->string())));
    return {};
}

}  // namespace git_logic::refs
