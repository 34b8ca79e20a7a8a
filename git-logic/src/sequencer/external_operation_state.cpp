/*
 * Works out which Git operation is in progress from the repository state and the files Git keeps
 * for it, and returns the data that describes it, such as the original HEAD and the commit being
 * applied. Control starts from libgit2's state number; a sequencer folder can override it, and
 * rebases and sequences have parsers of their own. Files are read as UTF-8 text and ids are
 * trimmed and parsed, with the first failure returned to the caller. The two lookups at the end
 * treat any failure as no value instead.
 */
#include "git_logic/sequencer/external_operation_state.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "git_logic/commits/commit_message.hpp"
#include "git_logic/repository/git_handles.hpp"
#include "git_logic/repository/read_ops_log.hpp"
#include "shared_contracts/debug_format.hpp"
#include "shared_contracts/utf8.hpp"
#include "shared_contracts/unique_fd.hpp"

namespace git_logic::sequencer {

using repository::ReferenceHandle;
using repository::read_ops_logger;

using shared_contracts::BackendError;
using shared_contracts::ObjectId;
using shared_contracts::Result;
namespace es = external_state;

namespace {

std::filesystem::path git_dir(git_repository* repository) { return git_repository_path(repository); }

// The whole file as UTF-8 text; failures carry the file's read context.
Result<std::string> read_text(const std::filesystem::path& path, std::string_view context) {
    // The descriptor closes on every return path, and O_CLOEXEC keeps it out of child processes.
    const shared_contracts::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file) return std::unexpected(shared_contracts::with_context(
                     context, shared_contracts::io_error_text(std::error_code(errno, std::generic_category()))));
    std::string bytes;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(file.get(), buffer, sizeof buffer);
        // A read interrupted by a signal is retried; it must be told apart from a real error
        // before the count is used as a length.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const std::error_code ec(errno, std::generic_category());
            return std::unexpected(shared_contracts::with_context(context, shared_contracts::io_error_text(ec)));
        }
        if (n == 0) break;
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
    // The check runs on the whole text, since a character may be split across two 4096-byte reads.
    if (!shared_contracts::is_valid_utf8(bytes))
        return std::unexpected(shared_contracts::with_context(context, "stream did not contain valid UTF-8"));
    return bytes;
}

// `context` labels a failure to read the file, while `field` names the value when the text was
// read but is not a valid id.
Result<ObjectId> read_oid(const std::filesystem::path& path, std::string_view context, std::string_view field) {
    auto text = read_text(path, context);
    if (!text) return std::unexpected(text.error());
    const std::string_view trimmed = commits::trim_unicode_whitespace(*text);
    auto id = ObjectId::from_hex(trimmed);
    if (!id)
        return std::unexpected(
            shared_contracts::with_context(fmt::format("Failed to parse {}: {}", field, trimmed), id.error()));
    return *id;
}

// Fails on an unborn branch as well, because libgit2 then has no HEAD reference to return.
Result<ReferenceHandle> head_reference(git_repository* repository) {
    git_reference* raw = nullptr;
    if (const int rc = git_repository_head(&raw, repository); rc < 0)
        return std::unexpected(BackendError::from_git_error(rc));
    return ReferenceHandle(raw);
}

Result<ObjectId> head_target(git_repository* repository) {
    auto head = head_reference(repository);
    if (!head) return std::unexpected(head.error());
    const git_oid* target = git_reference_target(head->get());
    if (target == nullptr) return std::unexpected(BackendError::generic("HEAD does not point to a commit."));
    return ObjectId::from_git_oid(*target);
}

// Has two kinds of negative result: an error when HEAD can't be resolved, and an empty value when
// its name is not UTF-8. On a detached HEAD the name is "HEAD"; otherwise it is a full name such
// as "refs/heads/main".
Result<std::optional<std::string>> head_name(git_repository* repository) {
    auto head = head_reference(repository);
    if (!head) return std::unexpected(head.error());
    const char* name = git_reference_name(head->get());
    if (name == nullptr || !shared_contracts::is_valid_utf8(name)) return std::optional<std::string>();
    return std::optional<std::string>(name);
}

bool is_folder(const std::filesystem::path& path) {
    // The error_code overload turns a failed check into false instead of an exception.
    std::error_code ec;
    return std::filesystem::is_directory(path, ec);
}

// The folder of a rebase in progress: rebase-merge (merge backend and -i), else rebase-apply
// for the apply backend.
std::optional<std::filesystem::path> rebase_dir(git_repository* repository, int state) {
    const auto dir = git_dir(repository);
    if (is_folder(dir / "rebase-merge")) return dir / "rebase-merge";
    // `git am` also uses a rebase-apply folder, so that folder counts only when the state is a
    // plain rebase.
    if (state == GIT_REPOSITORY_STATE_REBASE && is_folder(dir / "rebase-apply")) return dir / "rebase-apply";
    return std::nullopt;
}

// All three files, head-name, orig-head and onto, must be readable; a partial result is never
// returned.
Result<ExternalOperationState> parse_rebase(git_repository* repository, int state) {
    const auto dir = rebase_dir(repository, state);
    if (!dir)
        return std::unexpected(BackendError::generic(
            "Could not find rebase state directory. The operation may be in an inconsistent state."));
    auto head_name_text = read_text(*dir / "head-name", "Failed to read rebase 'head-name' state file");
    if (!head_name_text) return std::unexpected(head_name_text.error());
    auto orig = read_oid(*dir / "orig-head", "Failed to read rebase 'orig-head' state file", "original_head_oid");
    if (!orig) return std::unexpected(orig.error());
    auto onto = read_oid(*dir / "onto", "Failed to read rebase 'onto' state file", "onto_oid");
    if (!onto) return std::unexpected(onto.error());
    std::string name(commits::trim_unicode_whitespace(*head_name_text));
    es::Rebase rebase;
    rebase.original_head_oid = *orig;
    // git writes "detached HEAD" when the rebase started without a branch.
    if (name != "detached HEAD") rebase.original_head_ref = std::move(name);
    rebase.onto_oid = *onto;
    return rebase;
}

bool is_file(const std::filesystem::path& path) {
    std::error_code ec;
    return std::filesystem::is_regular_file(path, ec);
}

// "revert" for a revert sequence (REVERT_HEAD, or a todo list of reverts), else "cherry-pick".
std::string sequence_operation(git_repository* repository, int state) {
    if (state == GIT_REPOSITORY_STATE_REVERT || state == GIT_REPOSITORY_STATE_REVERT_SEQUENCE) return "revert";
    if (state == GIT_REPOSITORY_STATE_NONE) {
        auto todo = read_text(git_dir(repository) / "sequencer" / "todo", "todo");
        if (todo && todo->starts_with("revert ")) return "revert";
    }
    return "cherry-pick";
}

// Handles sequences of both kinds, reverts included; `operation` tells them apart.
Result<ExternalOperationState> parse_cherry_pick_sequence(git_repository* repository, int state) {
    const auto dir = git_dir(repository) / "sequencer";
    if (!is_folder(dir))
        return std::unexpected(
            BackendError::generic("Could not find sequencer state directory for cherry-pick sequence."));
    // Git records here the commit HEAD was at when the sequence began, which later picks don't
    // change.
    auto head = read_oid(dir / "head", "Failed to read 'head' from sequencer directory.", "original_head_oid");
    if (!head) return std::unexpected(head.error());
    es::CherryPickSequence sequence;
    sequence.original_head_oid = *head;
    sequence.operation = sequence_operation(repository, state);
    std::error_code ec;
    // A recorded ref takes precedence over the current HEAD. If the file exists but can't be read,
    // that is an error and not a reason to fall back.
    if (std::filesystem::exists(dir / "original-head-ref", ec)) {
        auto ref = read_text(dir / "original-head-ref", "Failed to read 'original-head-ref' from sequencer directory.");
        if (!ref) return std::unexpected(ref.error());
        sequence.original_head_ref = std::string(commits::trim_unicode_whitespace(*ref));
    } else {
        auto name = head_name(repository);
        if (!name) return std::unexpected(name.error());
        sequence.original_head_ref = std::move(*name);
    }
    // A sequence started on a detached HEAD returns to a detached HEAD.
    if (sequence.original_head_ref == "HEAD") sequence.original_head_ref.reset();
    return sequence;
}

}  // namespace

// The names go into the log and into the error for unsupported states; a number outside the list
// gives "Unknown".
std::string_view repository_state_name(int state) {
    switch (state) {
        case GIT_REPOSITORY_STATE_NONE: return "Clean";
        case GIT_REPOSITORY_STATE_MERGE: return "Merge";
        case GIT_REPOSITORY_STATE_REVERT: return "Revert";
        case GIT_REPOSITORY_STATE_REVERT_SEQUENCE: return "RevertSequence";
        case GIT_REPOSITORY_STATE_CHERRYPICK: return "CherryPick";
        case GIT_REPOSITORY_STATE_CHERRYPICK_SEQUENCE: return "CherryPickSequence";
        case GIT_REPOSITORY_STATE_BISECT: return "Bisect";
        case GIT_REPOSITORY_STATE_REBASE: return "Rebase";
        case GIT_REPOSITORY_STATE_REBASE_INTERACTIVE: return "RebaseInteractive";
        case GIT_REPOSITORY_STATE_REBASE_MERGE: return "RebaseMerge";
        case GIT_REPOSITORY_STATE_APPLY_MAILBOX: return "ApplyMailbox";
        case GIT_REPOSITORY_STATE_APPLY_MAILBOX_OR_REBASE: return "ApplyMailboxOrRebase";
        default: return "Unknown";
    }
}

Result<ExternalOperationState> parse_external_operation_state(git_repository* repository) {
    const int state = git_repository_state(repository);
    read_ops_logger().info("Repository state: {}", repository_state_name(state));
    const auto dir = git_dir(repository);
    // The sequencer's head file is checked first because the state alone can hide a running
    // sequence. After a conflicted pick is committed by hand, the state can be NONE while picks
    // remain, and without this check that would come back as Clean.
    switch (state) {
        case GIT_REPOSITORY_STATE_NONE:
        case GIT_REPOSITORY_STATE_REVERT:
        case GIT_REPOSITORY_STATE_REVERT_SEQUENCE:
        case GIT_REPOSITORY_STATE_CHERRYPICK:
            if (is_file(dir / "sequencer" / "head")) return parse_cherry_pick_sequence(repository, state);
            break;
        default:
            break;
    }
    // Reached with no sequencer head file for the four states above, so these cases describe
    // single operations or a clean repository.
    switch (state) {
        case GIT_REPOSITORY_STATE_NONE:
            return es::Clean{};
        case GIT_REPOSITORY_STATE_MERGE: {
            auto merge_head = read_oid(dir / "MERGE_HEAD", "Failed to read MERGE_HEAD state file", "merge_head_oid");
            if (!merge_head) return std::unexpected(merge_head.error());
            auto message = read_text(dir / "MERGE_MSG", "Failed to read MERGE_MSG state file");
            if (!message) return std::unexpected(message.error());
            // Without a newline, find gives npos and substr takes the whole message.
            std::string first_line = message->substr(0, message->find('\n'));
            // A carriage return is dropped only if more text follows it: "Merge x\r\n" becomes
            // "Merge x", while "Merge x\r" with no newline keeps it.
            if (!first_line.empty() && first_line.back() == '\r' && first_line.size() < message->size())
                first_line.pop_back();
            auto head = head_target(repository);
            if (!head) return std::unexpected(head.error());
            return es::Merge{*head, *merge_head, std::move(first_line)};
        }
        case GIT_REPOSITORY_STATE_REVERT:
        // The sequence state lands here too when the sequencer has no head file, and is then
        // treated as one revert.
        case GIT_REPOSITORY_STATE_REVERT_SEQUENCE: {
            auto revert_head = read_oid(dir / "REVERT_HEAD", "Failed to read REVERT_HEAD state file", "revert_head_oid");
            if (!revert_head) return std::unexpected(revert_head.error());
            auto head = head_target(repository);
            if (!head) return std::unexpected(head.error());
            return es::Revert{*head, *revert_head};
        }
        case GIT_REPOSITORY_STATE_CHERRYPICK: {
            auto pick_head = read_oid(dir / "CHERRY_PICK_HEAD", "Failed to read CHERRY_PICK_HEAD state file",
                                      "cherry_pick_head_oid");
            if (!pick_head) return std::unexpected(pick_head.error());
            auto name = head_name(repository);
            if (!name) return std::unexpected(name.error());
            // A single cherry-pick requires a HEAD name, unlike a sequence, where the ref may stay
            // empty.
            if (!*name) return std::unexpected(BackendError::generic("Failed to get repository HEAD"));
            auto head = head_target(repository);
            if (!head) return std::unexpected(head.error());
            return es::CherryPick{*head, *pick_head, std::move(**name)};
        }
        case GIT_REPOSITORY_STATE_CHERRYPICK_SEQUENCE:
            // This state skips the check for the head file, so a missing sequencer folder is
            // reported as an error.
            return parse_cherry_pick_sequence(repository, state);
        case GIT_REPOSITORY_STATE_REBASE:
        case GIT_REPOSITORY_STATE_REBASE_INTERACTIVE:
        case GIT_REPOSITORY_STATE_REBASE_MERGE:
            return parse_rebase(repository, state);
        default:
            // Bisect and mailbox states end up here, as does any state number not listed.
            return std::unexpected(BackendError::generic(
                fmt::format("The repository is in an unsupported state ({}) that cannot be automatically aborted.",
                            repository_state_name(state))));
    }
}

// Gives the id of the changes Git stashed before the rebase. Most rebases have no such file, so a
// failed read is taken as no autostash; call it while the rebase folder still exists.
std::optional<ObjectId> rebase_autostash(git_repository* repository) {
    const auto dir = rebase_dir(repository, git_repository_state(repository));
    if (!dir) return std::nullopt;
    auto id = read_oid(*dir / "autostash", "autostash", "autostash");
    if (!id) return std::nullopt;
    return *id;
}

// Git keeps in this file the HEAD it last left behind, which lets an abort notice that HEAD has
// moved since. No value covers both a missing file and one that doesn't parse.
std::optional<ObjectId> sequencer_abort_safety(git_repository* repository) {
    auto id = read_oid(git_dir(repository) / "sequencer" / "abort-safety", "abort-safety", "abort-safety");
    if (!id) return std::nullopt;
    return *id;
}

}  // namespace git_logic::sequencer
