/*
 * Builds the raw bytes of a commit object and stores them in the object database. The bytes
 * determine the commit's id, so field order, spacing and line breaks must stay exactly as git
 * defines them. Storing moves no reference; it only yields the id.
 */
#include "git_logic/commits/commit_object.hpp"

#include <fmt/format.h>

#include <cstdlib>

#include "git_logic/repository/write_ops_log.hpp"

namespace git_logic::commits {

using shared_contracts::ObjectId;
using shared_contracts::Result;

// `header` carries its own trailing space. An offset of -210 prints as "-0330": the sign is taken
// first and the parts come from 210. Offset 0 with sign '-' keeps "-0000", so such a signature is
// reproduced byte for byte.
std::string signature_line(std::string_view header, const git_signature& signature) {
    const int offset = signature.when.offset;
    const char sign = (offset < 0 || signature.when.sign == '-') ? '-' : '+';
    const int minutes = std::abs(offset);
    return fmt::format("{}{} <{}> {} {}{:02}{:02}\n", header, signature.name, signature.email,
                       static_cast<long long>(signature.when.time), sign, minutes / 60, minutes % 60);
}

std::string commit_object_bytes(const git_oid& tree, std::span<const git_oid> parents, const git_signature& author,
                                const git_signature& committer, const char* message_encoding, std::string_view message) {
    std::string out;
    // 48 bytes per parent is "parent " (7), 40 hex digits and a line break.
    out.reserve(128 + 48 * parents.size() + message.size());
    out += fmt::format("tree {}\n", git_oid_tostr_s(&tree));
    // Parents are written in the order given, and the first one is the line of history git follows
    // as the main one.
    for (const git_oid& parent : parents) out += fmt::format("parent {}\n", git_oid_tostr_s(&parent));
    out += signature_line("author ", author);
    out += signature_line("committer ", committer);
    if (message_encoding != nullptr) out += fmt::format("encoding {}\n", message_encoding);
    // The empty line ends the headers; the message follows unchanged, with no line break added.
    out += '\n';
    out += message;
    return out;
}

namespace {

// Whether the configuration asks for signed commits (commit.gpgsign).
bool signing_asked(git_repository* repository) {
    git_config* config = nullptr;
    if (git_repository_config_snapshot(&config, repository) < 0) {
        git_error_clear();
        return false;
    }
    int asked = 0;
    if (git_config_get_bool(&asked, config, "commit.gpgsign") < 0) git_error_clear();
    git_config_free(config);
    return asked != 0;
}

}  // namespace

Result<ObjectId> write_commit_object(git_repository* repository, std::string_view bytes,
                                     std::string_view error_context) {
    git_odb* odb = nullptr;
    int rc = git_repository_odb(&odb, repository);
    git_oid id{};
    // A failure to open the database skips the write and is reported by the same check below.
    if (rc >= 0) {
        rc = git_odb_write(&id, odb, bytes.data(), bytes.size(), GIT_OBJECT_COMMIT);
        git_odb_free(odb);
    }
    if (rc < 0)
        return std::unexpected(shared_contracts::with_context(error_context, shared_contracts::git_error_to_string(rc)));
    // No commit is ever signed: the signing program a configuration names (the repository's own
    // included) is never run. Where signing was asked for, the user is told, not left to find out.
    if (signing_asked(repository))
        repository::write_ops_logger().warn(
            "Commit {} is not signed although commit.gpgsign is set: commits are written unsigned, and no "
            "signing program (gpg.program) is run",
            git_oid_tostr_s(&id));
    return ObjectId::from_git_oid(id);
}

}  // namespace git_logic::commits
