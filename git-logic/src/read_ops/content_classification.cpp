/*
 * Decides how a path's content is to be treated, from up to three blob versions of it. The checks
 * run in a fixed order and the first match wins: submodule, then each present blob in turn, then
 * the file extension, with Text as what remains. A blob that cannot be looked up ends the
 * classification with an error instead of a guess.
 */
#include "git_logic/read_ops/content_classification.hpp"

#include <string>

#include "git_logic/read_ops/git_handles.hpp"
#include "git_logic/read_ops/read_ops_log.hpp"
#include "git_logic/read_ops/text_encoding.hpp"

namespace git_logic::read_ops {
namespace {

using shared_contracts::BackendError;

// Every lookup failure counts as "not a submodule", and the error is cleared so that it does not
// linger as libgit2's last error.
bool is_submodule_path(git_repository* repository, const std::string& path) {
    git_submodule* raw = nullptr;
    const int rc = git_submodule_lookup(&raw, repository, path.c_str());
    SubmoduleHandle submodule(raw);
    if (rc < 0) {
        git_error_clear();
        return false;
    }
    return true;
}

}  // namespace

std::string_view to_string(ContentKind kind) {
    switch (kind) {
        case ContentKind::Text: return "Text";
        case ContentKind::Binary: return "Binary";
        case ContentKind::LfsPointer: return "LfsPointer";
        case ContentKind::Submodule: return "Submodule";
    }
    // Reached only by a value outside the enumerators.
    return "Text";
}

shared_contracts::Result<ContentKind> classify_file_content(
    git_repository* repository, std::string_view path,
    const std::array<std::optional<shared_contracts::ObjectId>, 3>& ids) {
    const std::string path_text(path);
    if (is_submodule_path(repository, path_text)) return ContentKind::Submodule;

    // Order matters: with a binary first version and an LFS pointer second, the answer is Binary,
    // because the loop returns before it sees the pointer.
    for (const auto& id : ids) {
        if (!id) continue;
        const git_oid oid = id->to_git_oid();
        git_blob* raw = nullptr;
        if (const int rc = git_blob_lookup(&raw, repository, &oid); rc < 0)
            return std::unexpected(BackendError::from_git_error(rc));
        BlobHandle blob(raw);
        if (git_blob_is_binary(blob.get())) return ContentKind::Binary;
        const auto size = static_cast<std::size_t>(git_blob_rawsize(blob.get()));
        // Larger blobs are not checked for the version line.
        if (size <= kLfsPointerMaxSize) {
            const std::string_view content(static_cast<const char*>(git_blob_rawcontent(blob.get())), size);
            if (starts_with_lfs_version_line(content)) return ContentKind::LfsPointer;
        }
    }

    // Comes after the contents, so an LFS pointer stored under an extension listed as binary is
    // still LfsPointer. With no ids at all, this check alone chooses between Binary and Text.
    if (const auto extension = path_extension(path)) {
        if (const auto lowered = lowercase_extension(*extension);
            lowered && is_binary_extension(std::string_view(*lowered))) {
            read_ops_logger().error("File {} is a binary extension", to_utf8_lossy(path));
            return ContentKind::Binary;
        }
    }
    return ContentKind::Text;
}

}  // namespace git_logic::read_ops
