#pragma once
// Git LFS pointer files: recognising the version line and reading the object id and size.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace git_logic::filters {

// The first line of every pointer file of the Git LFS pointer format version 1 (42 bytes).
inline constexpr std::string_view kLfsPointerVersionLine = "version https://git-lfs.github.com/spec/v1";

// Blobs larger than this are never taken for pointer files by the content classification.
inline constexpr std::size_t kLfsPointerMaxSize = 200;

struct LfsPointerInfo {
    std::string oid;
    std::uint64_t size = 0;
    bool operator==(const LfsPointerInfo&) const = default;
};

// True when the content, read as text with invalid UTF-8 replaced, starts with the version line.
bool starts_with_lfs_version_line(std::string_view content);

// The pointer's oid and size, or nothing when the content is not a complete pointer
// (no version line, no "oid sha256:" line, or a size that is not an unsigned 64-bit decimal).
std::optional<LfsPointerInfo> parse_lfs_pointer(std::string_view content);

}  // namespace git_logic::filters
