/*
 * Builds the cached record of a parsed libgit2 commit, with its text brought to UTF-8.
 * build_cached_commit() passes the commit's declared encoding down to commit_text_utf8(), which
 * uses it for bytes that are not UTF-8 already. Text parts the commit lacks become empty strings,
 * except the body, which stays unset.
 */
#include "git_logic/history/cached_commit_record.hpp"

#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "git_logic/repository/text_encoding.hpp"
#include "shared_contracts/timestamp.hpp"

namespace git_logic::history {

using repository::decode_declared_encoding;
using repository::to_utf8_lossy;
using repository::is_valid_utf8;
namespace {

using shared_contracts::ObjectId;

// Nothing only for a part the commit does not have.
std::optional<std::string> commit_text(const char* bytes, const char* encoding) {
    if (bytes == nullptr) return std::nullopt;
    return commit_text_utf8(bytes, encoding);
}

shared_contracts::Author author_of(const git_signature* signature, const char* encoding) {
    if (signature == nullptr) return {};
    return {commit_text(signature->name, encoding).value_or(""), commit_text(signature->email, encoding).value_or("")};
}

shared_contracts::UtcTime commit_timestamp(git_time_t seconds) { return shared_contracts::utc_from_unix_seconds(seconds); }

}  // namespace

namespace {

// Whether every byte is below 0x80 (ASCII, so valid UTF-8): eight bytes at a time.
bool ascii(std::string_view bytes) {
    // High bits are gathered without an early exit. For 11 bytes, one word covers the first eight
    // and the last three are merged into the low byte, which the mask also tests.
    std::uint64_t high = 0;
    std::size_t i = 0;
    for (; i + 8 <= bytes.size(); i += 8) {
        std::uint64_t word = 0;
        // memcpy reads from an unaligned address without undefined behaviour; byte order does not
        // matter, as the mask is the same for each byte.
        std::memcpy(&word, bytes.data() + i, 8);
        high |= word;
    }
    for (; i < bytes.size(); ++i) high |= static_cast<unsigned char>(bytes[i]);
    return (high & 0x8080808080808080ULL) == 0;
}

}  // namespace

std::string commit_text_utf8(std::string_view bytes, const char* encoding) {
    // Valid UTF-8 is kept as it stands even if the commit declares another encoding; lossy
    // conversion is the last resort, when decoding by the declared name gives nothing.
    if (ascii(bytes) || is_valid_utf8(bytes)) return std::string(bytes);
    if (auto decoded = decode_declared_encoding(bytes, encoding)) return std::move(*decoded);
    return to_utf8_lossy(bytes);
}

shared_contracts::CachedCommit build_cached_commit(const ObjectId& id, git_commit* commit) {
    const char* encoding = git_commit_message_encoding(commit);
    shared_contracts::CachedCommit record;
    record.id = id;
    record.title = commit_text(git_commit_summary(commit), encoding).value_or("");
    record.body = commit_text(git_commit_body(commit), encoding);
    record.author = author_of(git_commit_author(commit), encoding);
    record.committer = author_of(git_commit_committer(commit), encoding);
    record.timestamp = commit_timestamp(git_commit_time(commit));
    const unsigned parents = git_commit_parentcount(commit);
    // An upper bound, as null parents are skipped below.
    record.parent_oids.reserve(parents);
    for (unsigned i = 0; i < parents; ++i) {
        // A parent line naming the null id (old tools wrote some) names no commit.
        const ObjectId parent = ObjectId::from_git_oid(*git_commit_parent_id(commit, i));
        if (!parent.is_zero()) record.parent_oids.push_back(parent);
    }
    record.tree_id = ObjectId::from_git_oid(*git_commit_tree_id(commit));
    return record;
}

}  // namespace git_logic::history
