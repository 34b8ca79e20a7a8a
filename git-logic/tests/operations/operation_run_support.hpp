#pragma once
// Running one repository command through the real runner on a TempRepo, and comparing the
// result with what git leaves on a twin copy.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "../write_ops_test_util.hpp"
#include "git_logic/history/commit_cache.hpp"
#include "git_logic/operations/bindings.hpp"
#include "git_logic/repository/read_ops_log.hpp"
#include "git_logic/repository/write_ops_log.hpp"
#include "runner_test_support.hpp"

namespace operation_run {

using namespace runner_test;
using write_ops_test::repository_view;
using write_ops_test::worktree_listing;
using write_ops_test::error_text;
namespace rc = shared_contracts::repository_command;

struct CommandRun {
    Result<RunOutcome> result;
    std::string op_key;
    std::vector<std::string> lines;            // "<level> <message>" of the captured loggers
    std::vector<sc::ProcessorStatus> statuses;  // every status the run sent
};

// Runs the command to its end with the runner's, write_ops' and read_ops' lines captured,
// plus those of `loggers`.
inline CommandRun run_command(Harness& h, sc::RepositoryCommand command, std::vector<spdlog::logger*> loggers = {}) {
    write_ops_test::isolate_libgit2_config();
    loggers.push_back(&runner_logger());
    loggers.push_back(&git_logic::repository::write_ops_logger());
    loggers.push_back(&git_logic::repository::read_ops_logger());
    ScopedLogCapture log(loggers);
    // Fresh channels: one harness may run several commands in a row.
    std::tie(h.status_tx, h.status_rx) = cc::bounded_queue<sc::ProcessorStatus>(kStatusChannelCapacity);
    std::tie(h.action_tx, h.action_rx) = cc::bounded_queue<sc::UserAction>(kUserActionChannelCapacity);
    std::tie(h.cancel_tx, h.cancel_rx) = cc::one_shot();
    h.metadata = make_operation_metadata(sc::operation_type_of(command));
    auto setup = h.setup();
    setup.commit_cache = git_logic::history::make_commit_cache();
    auto task = spawn_operation(std::move(command), std::move(setup));
    auto joined = task.join();
    EXPECT_TRUE(joined.has_value());
    CommandRun run{joined ? std::move(*joined) : Result<RunOutcome>(RunOutcome::Completed), h.metadata.op_key,
                   log->lines(), {}};
    run.statuses = h.drain_statuses();
    return run;
}

inline Result<RunOutcome> failure(std::string text) {
    return Result<RunOutcome>(std::unexpected(sc::BackendError::generic(std::move(text))));
}

// The labels of the Message progress steps, in order.
inline std::vector<std::string> message_labels(const std::vector<sc::ProcessorStatus>& statuses) {
    std::vector<std::string> labels;
    for (const auto& s : statuses) {
        const auto* busy = std::get_if<sc::processor_status::Busy>(&s);
        if (busy == nullptr || !busy->progress) continue;
        if (const auto* m = std::get_if<sc::progress_step::Message>(&busy->progress->step)) labels.push_back(m->label);
    }
    return labels;
}

inline bool has_line(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// The in-progress state files git keeps in the Git directory.
inline std::string state_files(const test_support::TempRepo& repo) {
    std::string out;
    for (const char* name : {"MERGE_HEAD", "MERGE_MSG", "REVERT_HEAD", "CHERRY_PICK_HEAD", "REBASE_HEAD", "sequencer",
                             "rebase-merge", "rebase-apply"}) {
        if (std::filesystem::exists(repo.git_dir() / name)) out += std::string(name) + "\n";
    }
    return out;
}

inline std::string raw_index(const test_support::TempRepo& repo) {
    return write_ops_test::file_bytes(repo.git_dir() / "index");
}

}  // namespace operation_run
