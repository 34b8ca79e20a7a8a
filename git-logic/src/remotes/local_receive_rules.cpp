/*
 * Judges a push to a repository on this computer by that repository's own receive settings, and
 * words a refusal as git's push report would. The checks run in a fixed order, object checking,
 * checked-out branch, deletion, fast-forward and pack size, and the first refusal ends them; the
 * size comes last, as it means building a pack. An empty answer means that no check objected. The
 * push itself uses the same tip hiding and the same worktree test, so what is judged here matches
 * what is written there.
 */
#include "git_logic/remotes/local_receive_rules.hpp"

#include <fmt/format.h>

#include <cctype>
#include <filesystem>
#include <cstdint>

#include "git_logic/config/config_values.hpp"
#include "git_logic/refs/branch_move_guard.hpp"
#include "git_logic/repository/git_handles.hpp"
#include "git_logic/repository/open_repository.hpp"

namespace git_logic::remotes {

namespace {

using repository::RepositoryHandle;
using repository::RevwalkHandle;
using PackbuilderHandle = repository::GitHandle<git_packbuilder, git_packbuilder_free>;

// A reference as git's push report names it: a branch or tag by its short name.
std::string shown(std::string_view ref) {
    // The size test keeps a bare "refs/heads/" whole, where cutting the prefix would leave an
    // empty name.
    for (std::string_view prefix : {"refs/heads/", "refs/tags/"})
        if (ref.starts_with(prefix) && ref.size() > prefix.size()) return std::string(ref.substr(prefix.size()));
    return std::string(ref);
}

// A deletion has no source to show: removing refs/heads/old reads "[remote rejected] old
// (reason)", while an update reads "[remote rejected] main -> main (reason)".
std::string rejected(const LocalPushUpdate& update, std::string_view reason) {
    if (!update.new_id) return fmt::format("[remote rejected] {} ({})", shown(update.destination), reason);
    return fmt::format("[remote rejected] {} -> {} ({})", shown(update.source), shown(update.destination), reason);
}

// Empty for a name that is absent or does not resolve. The error is cleared because a missing
// reference is an expected answer, namely a push that creates it.
std::optional<git_oid> reference_id(git_repository* repository, const std::string& name) {
    git_oid id;
    if (git_reference_name_to_id(&id, repository, name.c_str()) == 0) return id;
    git_error_clear();
    return std::nullopt;
}

// Whether `new_id` descends from `old_id`, as the pushing repository knows them: a commit it
// lacks is no ancestor of anything it has.
bool fast_forward(git_repository& pushing, const git_oid& old_id, const git_oid& new_id) {
    // libgit2 does not count a commit as its own descendant, so equal ids are answered first.
    if (git_oid_equal(&old_id, &new_id)) return true;
    // Gives 1 for yes, 0 for no and a negative code on error; anything but 1 is taken as not a
    // fast-forward.
    const int rc = git_graph_descendant_of(&pushing, &new_id, &old_id);
    git_error_clear();
    return rc == 1;
}

// The pack builder calls this once for each piece of the pack, with the running total of pack_size
// as payload. Returning 0 lets it go on; another value would stop it.
int count_bytes(void*, size_t size, void* payload) {
    *static_cast<std::uint64_t*>(payload) += size;
    return 0;
}

// The size of the pack the push sends: the pushed commit's objects the receiving repository's
// references do not reach (as far as the pushing repository has them). Nothing when it cannot
// be built.
std::optional<std::uint64_t> pack_size(git_repository& pushing, git_repository* receiving, const git_oid& new_id) {
    // Mirrors the walk and builder of push_into_local_repository; a change to what one of them
    // includes has to be made in the other, or the size measured is not the size sent.
    git_revwalk* raw_walk = nullptr;
    if (git_revwalk_new(&raw_walk, &pushing) < 0) return std::nullopt;
    const RevwalkHandle walk(raw_walk);
    if (git_revwalk_push(raw_walk, &new_id) < 0) return std::nullopt;
    hide_receiving_tips(raw_walk, pushing, receiving);
    git_packbuilder* raw_pack = nullptr;
    if (git_packbuilder_new(&raw_pack, &pushing) < 0) return std::nullopt;
    const PackbuilderHandle pack(raw_pack);
    if (git_packbuilder_insert_walk(raw_pack, raw_walk) < 0) return std::nullopt;
    std::uint64_t size = 0;
    // Builds the pack but only counts its bytes, so nothing is stored in either repository.
    if (git_packbuilder_foreach(raw_pack, count_bytes, &size) < 0) return std::nullopt;
    return size;
}

// Whether `destination` is the branch the working tree of `receiving` itself has checked out.
bool updates_own_worktree(git_repository* receiving, const std::string& destination) {
    // The folder found may belong to a linked worktree, so it is compared with the repository's
    // own working directory. A repository without one answers no.
    const auto folder = refs::worktree_with_branch(receiving, destination);
    const char* own = git_repository_workdir(receiving);
    if (!folder || own == nullptr) return false;
    std::error_code ec;
    // Compares the directories themselves, not their spelling, so a path through a symbolic link
    // still matches. With the error code given, a failure yields false instead of throwing.
    return std::filesystem::equivalent(*folder, own, ec);
}

// receive.denyCurrentBranch: a push into the branch a worktree of a repository with a working
// tree has checked out is refused unless the setting lets it through (warn, ignore, false, or
// updateInstead, whose files the push then writes).
std::optional<std::string> current_branch_refusal(git_repository* receiving, git_config* settings,
                                                  const std::string& target, const LocalPushUpdate& update) {
    // Only a branch can be checked out, and only a repository with a working tree has files that
    // would fall out of step.
    if (git_repository_is_bare(receiving) || !update.destination.starts_with("refs/heads/")) return std::nullopt;
    if (!refs::worktree_with_branch(receiving, update.destination)) return std::nullopt;
    // Kept apart from the lowered mode because "not set" and "set to refuse" both refuse, but only
    // the first adds the long advice below.
    const std::optional<std::string> value = config::config_string(settings, "receive.denyCurrentBranch");
    std::string mode = value.value_or("");
    // Makes "updateInstead" and "UPDATEINSTEAD" equal. The cast to unsigned char is needed because
    // tolower is undefined for negative values.
    for (char& c : mode) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (mode == "warn" || mode == "ignore" || mode == "false" || mode == "no" || mode == "off" || mode == "0")
        return std::nullopt;
    if (mode == "updateinstead") {
        // Its files are written by the push (local_push_write.hpp) in that repository's own
        // working tree; another worktree's are not.
        if (updates_own_worktree(receiving, update.destination)) return std::nullopt;
        return fmt::format(
            "{}: the repository at {} updates the checked-out files of {} on a push (receive.denyCurrentBranch "
            "updateInstead), and it is checked out in another of its worktrees, whose files a push from here does "
            "not write. Push with git instead.",
            rejected(update, "branch is currently checked out"), target, update.destination);
    }
    // Reached when the setting is absent, is "refuse", or is a value not recognised above:
    // refusing is the default.
    std::string text = fmt::format("refusing to update checked out branch: {}", update.destination);
    if (!value)
        text +=
            ". By default, updating the current branch in a non-bare repository is denied, because it will make the "
            "index and work tree inconsistent with what you pushed, and will require 'git reset --hard' to match the "
            "work tree to HEAD. You can set the 'receive.denyCurrentBranch' configuration variable to 'ignore' or "
            "'warn' in the remote repository to allow pushing into its current branch; however, this is not "
            "recommended unless you arranged to update its work tree to match what you pushed in some other way. "
            "To squelch this message and still keep the default behaviour, set 'receive.denyCurrentBranch' "
            "configuration variable to 'refuse'";
    return fmt::format("{}: {} (the repository at {})", rejected(update, "branch is currently checked out"), text,
                       target);
}

}  // namespace

// Every commit a reference of `receiving` names (through tags) that `pushing` has, hidden from
// `walk`: the pack leaves out what they reach.
void hide_receiving_tips(git_revwalk* walk, git_repository& pushing, git_repository* receiving) {
    // Without the list of references the function returns with nothing hidden. That costs size
    // only, as the walk then keeps more objects.
    git_reference_iterator* raw_iter = nullptr;
    if (git_reference_iterator_new(&raw_iter, receiving) < 0) {
        git_error_clear();
        return;
    }
    const repository::ReferenceIteratorHandle iter(raw_iter);
    for (git_reference* ref = nullptr; git_reference_next(&ref, raw_iter) == 0;) {
        const repository::ReferenceHandle held(ref);
        git_object* peeled = nullptr;
        // A reference to a tree or a blob leads to no commit and is passed over.
        if (git_reference_peel(&peeled, ref, GIT_OBJECT_COMMIT) < 0) continue;
        const repository::ObjectHandle commit(peeled);
        // The walk runs over the pushing repository, so a tip can be hidden only if that
        // repository has it. With main at A, which we have, and topic at B, which we lack, A is
        // hidden and B skipped.
        git_commit* ours = nullptr;
        if (git_commit_lookup(&ours, &pushing, git_object_id(peeled)) < 0) continue;  // one we lack
        git_commit_free(ours);
        git_revwalk_hide(walk, git_object_id(peeled));
    }
    // Skipped references and the end of the iteration each leave an error behind that is no
    // failure here.
    git_error_clear();
}

// Must agree with current_branch_refusal: where that lets updateInstead through for the
// repository's own working tree, this answers true and the push writes the files. If the two
// drifted apart, a branch could move while its files stayed behind.
bool updates_checked_out_files(git_repository* receiving, const std::string& destination) {
    if (git_repository_is_bare(receiving) || !destination.starts_with("refs/heads/")) return false;
    const auto config = config::config_snapshot(receiving);
    std::string mode = config::config_string(config.get(), "receive.denyCurrentBranch").value_or("");
    for (char& c : mode) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return mode == "updateinstead" && updates_own_worktree(receiving, destination);
}

std::optional<std::string> local_receive_refusal(git_repository& pushing, const std::string& target,
                                                 const LocalPushUpdate& update) {
    auto opened = repository::open_repository(target);
    if (!opened) return std::nullopt;  // no repository there: the transfer says so in git's words
    git_repository* receiving = opened->get();
    // One snapshot answers the settings questions below. The raw pointer is borrowed from it, so
    // the snapshot has to live until the function returns.
    const auto config = config::config_snapshot(receiving);
    git_config* settings = config.get();

    // The receive setting wins whenever it is present, even as false; the transfer one counts only
    // in its absence. With receive false and transfer true, no check is demanded.
    const char* fsck = config::config_has(settings, "receive.fsckObjects") ? "receive.fsckObjects"
                                                                           : "transfer.fsckObjects";
    if (config::config_bool(settings, fsck, false))
        return fmt::format(
            "The repository at {} checks every object a push sends ({}), and a push to a repository on this computer "
            "is written without that check. Push with git instead, or through a server (ssh or http).",
            target, fsck);

    const bool branch = update.destination.starts_with("refs/heads/");
    if (auto refusal = current_branch_refusal(receiving, settings, target, update)) return refusal;
    // A deletion sends no objects and has no new commit, so it ends here; the code after this
    // block dereferences new_id without asking again.
    if (!update.new_id) {
        if (branch && config::config_bool(settings, "receive.denyDeletes", false))
            return fmt::format("{}: the repository at {} denies deleting branches (receive.denyDeletes)",
                               rejected(update, "deletion prohibited"), target);
        return std::nullopt;
    }
    // Empty when the push creates the reference, and a new branch cannot be a non-fast-forward. No
    // force flag is consulted, since this setting overrules forcing.
    const auto old_id = reference_id(receiving, update.destination);
    if (branch && old_id && config::config_bool(settings, "receive.denyNonFastForwards", false) &&
        !fast_forward(pushing, *old_id, *update.new_id))
        return fmt::format(
            "{}: the repository at {} denies updates of {} that are not fast-forwards, forced ones too "
            "(receive.denyNonFastForwards). Fetch and merge or rebase first.",
            rejected(update, "non-fast-forward"), target, update.destination);

    // An absent, zero or negative value means no limit, and the costly pack building is skipped.
    if (const auto limit = config::config_int64(settings, "receive.maxInputSize"); limit && *limit > 0) {
        const auto size = pack_size(pushing, receiving, *update.new_id);
        // A size that cannot be found is refused, as letting it pass would ignore the limit.
        if (!size)
            return fmt::format("{}: the size of the pack could not be counted against receive.maxInputSize ({} bytes) "
                               "of the repository at {}",
                               rejected(update, "unpacker error"), *limit, target);
        // The limit is known to be positive, so the cast keeps its value. With a limit of 1000, a
        // pack of 1000 bytes passes and one of 1001 is refused.
        if (*size > static_cast<std::uint64_t>(*limit))
            return fmt::format("{}: pack exceeds maximum allowed size ({} bytes, receive.maxInputSize of the "
                               "repository at {} is {})",
                               rejected(update, "unpacker error"), *size, target, *limit);
    }
    return std::nullopt;
}

}  // namespace git_logic::remotes
