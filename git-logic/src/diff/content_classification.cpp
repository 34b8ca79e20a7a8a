/*
 * Decides how one file's diff is shown: as text, binary, Git LFS pointer or submodule. Both
 * classifiers rank the evidence alike: a submodule at the path wins, then the versions are tried
 * in order and the first one found binary or a pointer settles the kind, and the path's extension
 * is consulted when none does. One works on samples its caller already holds, while the other
 * reads blobs from the object database by id. Sizes are measured against a threshold that the
 * first is given and the second takes from the repository's configuration.
 */
#include "git_logic/diff/content_classification.hpp"

#include <algorithm>
#include <string>

#include "git_logic/config/config_values.hpp"
#include "git_logic/config/submodule_config.hpp"
#include "git_logic/repository/git_handles.hpp"
#include "git_logic/repository/object_lookup.hpp"
#include "git_logic/repository/read_ops_log.hpp"
#include "git_logic/repository/text_encoding.hpp"

namespace git_logic::diff {

using repository::BlobHandle;
using repository::ConfigHandle;
using repository::OdbHandle;
using config::config_int64;
using config::config_snapshot;
using config::find_submodule;
using repository::read_ops_logger;
using repository::to_utf8_lossy;

using filters::kLfsPointerMaxSize;
using filters::starts_with_lfs_version_line;
namespace {

using shared_contracts::BackendError;

bool is_submodule_path(git_repository* repository, const std::string& path) {
    return find_submodule(repository, path).has_value();
}

}  // namespace

std::string_view to_string(ContentKind kind) {
    switch (kind) {
        case ContentKind::Text: return "Text";
        case ContentKind::Binary: return "Binary";
        case ContentKind::LfsPointer: return "LfsPointer";
        case ContentKind::Submodule: return "Submodule";
    }
    // Reached only by a value outside the enumerators, since each case above returns.
    return "Text";
}

std::uint64_t big_file_threshold(git_repository* repository) {
    const ConfigHandle config = config_snapshot(repository);
    const auto value = config_int64(config.get(), "core.bigfilethreshold");
    // Zero and negative settings fall back to the default too, so the cast below never turns a
    // negative number into a huge threshold.
    if (!value || *value <= 0) return kDefaultBigFileThreshold;
    return static_cast<std::uint64_t>(*value);
}

// The head may hold just the first bytes of a larger content, so the full size travels beside it.
// Content exactly at the threshold is still probed; one byte more makes it binary unprobed.
bool is_binary_sample(const ContentSample& sample, std::uint64_t threshold) {
    if (sample.size > threshold) return true;
    // The smallest of the three bounds keeps the probe inside the head: with 10 bytes held of a
    // 5000-byte file, at most 10 are examined. The size is capped in 64 bits before the cast, so
    // it cannot wrap where size_t is narrower.
    const std::size_t probe = std::min({sample.head.size(), kBinaryProbeBytes,
                                        static_cast<std::size_t>(std::min<std::uint64_t>(sample.size, kBinaryProbeBytes))});
    return git_blob_data_is_binary(sample.head.data(), probe) != 0;
}

namespace {

// The kind one version decides on its own: binary, or a Git LFS pointer.
std::optional<ContentKind> sample_kind(const ContentSample& sample, std::uint64_t threshold) {
    if (is_binary_sample(sample, threshold)) return ContentKind::Binary;
    // Only the version line is checked here; the full parse comes when the pointer diff is built,
    // and may still give no oid.
    if (sample.size <= kLfsPointerMaxSize && starts_with_lfs_version_line(sample.head)) return ContentKind::LfsPointer;
    return std::nullopt;
}

ContentKind kind_by_extension(std::string_view path) {
    if (const auto extension = path_extension(path)) {
        if (const auto lowered = lowercase_extension(*extension);
            lowered && is_binary_extension(std::string_view(*lowered))) {
            read_ops_logger().error("File {} is a binary extension", to_utf8_lossy(path));
            return ContentKind::Binary;
        }
    }
    return ContentKind::Text;
}

}  // namespace

// An empty sample is a version that does not exist and has no say. Order matters: a pointer
// followed by binary content gives LfsPointer, the reverse gives Binary.
shared_contracts::Result<ContentKind> classify_content_samples(git_repository* repository, std::string_view path,
                                                               std::span<const std::optional<ContentSample>> samples,
                                                               std::uint64_t threshold) {
    const std::string path_text(path);
    if (is_submodule_path(repository, path_text)) return ContentKind::Submodule;
    for (const auto& sample : samples) {
        if (!sample) continue;
        if (auto kind = sample_kind(*sample, threshold)) return *kind;
    }
    return kind_by_extension(path);
}

shared_contracts::Result<ContentKind> classify_file_content(
    git_repository* repository, std::string_view path,
    const std::array<std::optional<shared_contracts::ObjectId>, 3>& ids) {
    const std::uint64_t threshold = big_file_threshold(repository);
    git_odb* raw_odb = nullptr;
    if (const int rc = git_repository_odb(&raw_odb, repository); rc < 0)
        return std::unexpected(BackendError::from_git_error(rc));
    OdbHandle odb(raw_odb);
    if (is_submodule_path(repository, std::string(path))) return ContentKind::Submodule;
    // In order, each version decided as soon as it is read; a later version is not read at all.
    for (const auto& id : ids) {
        if (!id) continue;
        const git_oid oid = id->to_git_oid();
        // The size first: a blob above the threshold is binary and never inflated.
        std::size_t size = 0;
        git_object_t type{};
        // A failed header read is not reported here, because the lookup below meets the same
        // object and returns its own error.
        if (git_odb_read_header(&size, &type, odb.get(), &oid) == 0 && size > threshold) return ContentKind::Binary;
        git_error_clear();
        auto blob = repository::lookup_blob(repository, oid);
        if (!blob) return std::unexpected(std::move(blob.error()));
        const git_blob* raw = blob->get();
        const auto blob_size = static_cast<std::uint64_t>(git_blob_rawsize(raw));
        // The sample only views the blob's memory, so the blob handle has to outlive it; both last
        // until the end of this iteration.
        const ContentSample sample{blob_size, std::string_view(static_cast<const char*>(git_blob_rawcontent(raw)),
                                                               static_cast<std::size_t>(blob_size))};
        if (auto kind = sample_kind(sample, threshold)) return *kind;
    }
    return kind_by_extension(path);
}

}  // namespace git_logic::diff
