#include "git_logic/write_ops/sequencer_state.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <system_error>

#include "git_logic/write_ops/write_ops_log.hpp"

namespace git_logic::write_ops {

using shared_contracts::BackendError;
using shared_contracts::Result;
namespace fs = std::filesystem;

namespace {

std::string_view first_line(std::string_view text) {
    const auto nl = text.find('\n');
    return nl == std::string_view::npos ? text : text.substr(0, nl);
}

// Creates or truncates the file and writes the bytes whole; the two contexts name a failure
// to create the file and a failure to write it.
Result<void> write_whole(const fs::path& file, std::string_view bytes, std::string_view context,
                         std::string_view create_context = {}) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    if (!out) {
        const std::error_code ec(errno ? errno : EIO, std::generic_category());
        return std::unexpected(shared_contracts::with_context(create_context.empty() ? context : create_context,
                                                              shared_contracts::io_error_text(ec)));
    }
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.flush();
    if (!out) {
        const std::error_code ec(errno ? errno : EIO, std::generic_category());
        return std::unexpected(shared_contracts::with_context(context, shared_contracts::io_error_text(ec)));
    }
    return {};
}

}  // namespace

std::string sequencer_todo_text(std::span<const shared_contracts::CachedCommit> remaining_commits) {
    std::string text;
    for (const auto& commit : remaining_commits)
        text.append(fmt::format("pick {} {}\n", commit.id.to_hex(), first_line(commit.title)));
    return text;
}

Result<void> write_sequence_files(git_repository* repository,
                                  std::span<const shared_contracts::CachedCommit> remaining_commits,
                                  const shared_contracts::CachedCommit& current_tip,
                                  const shared_contracts::ObjectId& original_head, std::string_view original_head_ref) {
    const fs::path git_dir = git_repository_path(repository);
    const fs::path sequencer = git_dir / "sequencer";
    std::error_code ec;
    fs::create_directories(sequencer, ec);
    if (ec)
        return std::unexpected(shared_contracts::with_context("Failed to create .git/sequencer directory",
                                                              shared_contracts::io_error_text(ec)));
    write_ops_logger().info("Writing sequencer state for {} operation with {} remaining commits", "CherryPick",
                            remaining_commits.size());

    if (auto r = write_whole(sequencer / "todo", sequencer_todo_text(remaining_commits),
                             "Failed to write to .git/sequencer/todo file", "Failed to create .git/sequencer/todo file");
        !r)
        return r;
    write_ops_logger().debug("Wrote {} commits to sequencer/todo", remaining_commits.size());

    const std::string head = original_head.to_hex();
    if (auto r = write_whole(sequencer / "head", head + "\n", "Failed to write .git/sequencer/head file"); !r) return r;
    write_ops_logger().debug("Wrote sequencer/head: {}", head);

    const std::string safety = current_tip.id.to_hex();
    if (auto r = write_whole(sequencer / "abort-safety", safety + "\n", "Failed to write .git/sequencer/abort-safety file");
        !r)
        return r;
    write_ops_logger().debug("Wrote sequencer/abort-safety: {}", safety);

    if (auto r = write_whole(sequencer / "opts", kSequencerOpts, "Failed to write .git/sequencer/opts file"); !r) return r;
    write_ops_logger().debug("Wrote sequencer/opts file");

    if (auto r = write_whole(sequencer / "original-head-ref", std::string(original_head_ref) + "\n",
                             "Failed to write .git/sequencer/original-head-ref file");
        !r)
        return r;
    write_ops_logger().debug("Wrote sequencer/original-head-ref: {}", original_head_ref);
    return {};
}

Result<void> write_pick_files(git_repository* repository,
                              std::span<const shared_contracts::CachedCommit> remaining_commits,
                              std::string_view merge_message) {
    const fs::path git_dir = git_repository_path(repository);
    if (!remaining_commits.empty()) {
        const std::string pick = remaining_commits.front().id.to_hex();
        if (auto r = write_whole(git_dir / "CHERRY_PICK_HEAD", pick + "\n", "Failed to write CHERRY_PICK_HEAD file"); !r)
            return r;
        write_ops_logger().debug("Wrote CHERRY_PICK_HEAD: {}", pick);
        if (auto r = write_whole(git_dir / "MERGE_MSG", merge_message, "Failed to write MERGE_MSG file"); !r) return r;
        write_ops_logger().debug("Wrote commit message to MERGE_MSG");
    }
    write_ops_logger().info("Successfully wrote sequencer state to disk");
    return {};
}

Result<void> write_sequencer_state(git_repository* repository,
                                   std::span<const shared_contracts::CachedCommit> remaining_commits,
                                   const shared_contracts::CachedCommit& current_tip,
                                   const shared_contracts::ObjectId& original_head, std::string_view original_head_ref,
                                   std::string_view merge_message) {
    if (auto r = write_sequence_files(repository, remaining_commits, current_tip, original_head, original_head_ref); !r)
        return r;
    return write_pick_files(repository, remaining_commits, merge_message);
}

}  // namespace git_logic::write_ops
