/*
 * Turns command-line text into a commit id, an open repository or a page size, printing the reason
 * on standard error and returning an empty optional on failure, so callers only choose an exit
 * status.
 */
#include "revision_arg.hpp"

#include <fmt/core.h>

#include <charconv>

#include "git_logic/repository/open_repository.hpp"
#include "shared_contracts/error.hpp"

namespace bench {

std::optional<shared_contracts::ObjectId> resolve_commit(git_repository* repository, const std::string& revision) {
    git_object* object = nullptr;
    int rc = git_revparse_single(&object, repository, revision.c_str());
    if (rc == 0) {
        git_object* commit = nullptr;
        // An annotated tag first resolves to the tag object; peeling follows it to its commit. A
        // blob or tree fails here, and rc carries that error to the message below.
        rc = git_object_peel(&commit, object, GIT_OBJECT_COMMIT);
        git_object_free(object);
        if (rc == 0) {
            // Read the id before the free: git_object_id points into the commit object.
            const auto id = shared_contracts::ObjectId::from_git_oid(*git_object_id(commit));
            git_object_free(commit);
            return id;
        }
    }
    fmt::print(stderr, "cannot resolve '{}': {}\n", revision, shared_contracts::git_error_to_string(rc));
    return std::nullopt;
}

std::optional<git_logic::repository::RepositoryHandle> open_or_report(const std::string& path) {
    auto repository = git_logic::repository::open_repository(path);
    if (repository) return std::move(*repository);
    fmt::print(stderr, "cannot open {}: {}\n", path, repository.error().text());
    return std::nullopt;
}

std::optional<std::uint64_t> parse_page_size(const std::string& text) {
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars stops at the first non-digit, so "50x" yields 50 with no error and only the end
    // check rejects it. "0" is accepted.
    if (ec == std::errc{} && end == text.data() + text.size()) return value;
    fmt::print(stderr, "page size must be a whole number: {}\n", text);
    return std::nullopt;
}

}  // namespace bench
