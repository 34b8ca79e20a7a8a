#include "git_logic/diff/binary_extensions.hpp"


#include <algorithm>
#include <array>

#include "git_logic/repository/read_ops_log.hpp"
#include "git_logic/repository/text_encoding.hpp"

namespace git_logic::diff {

using shared_contracts::is_valid_utf8;

using repository::read_ops_logger;
namespace {

constexpr std::array<std::string_view, 115> kBinaryExtensions = {
    "png",  "jpg",   "jpeg",  "gif",   "bmp",  "tiff",  "tif",     "webp", "ico",  "svg",  "psd",     "raw",
    "heic", "heif",  "exr",   "hdr",   "dds",  "ktx",   "astc",    "mp4",  "avi",  "mkv",  "mov",     "wmv",
    "flv",  "webm",  "m4v",   "3gp",   "ogv",  "mts",   "vob",     "mp3",  "wav",  "flac", "aac",     "ogg",
    "wma",  "m4a",   "opus",  "ape",   "aiff", "au",    "ra",      "zip",  "rar",  "7z",   "tar",     "gz",
    "bz2",  "xz",    "lzma",  "z",     "lz4",  "zst",   "cab",     "iso",  "dmg",  "exe",  "dll",     "so",
    "dylib", "app",  "deb",   "rpm",   "msi",  "pkg",   "bin",     "run",  "com",  "scr",  "doc",     "docx",
    "xls",  "xlsx",  "ppt",   "pptx",  "odt",  "ods",   "odp",     "pages", "numbers", "keynote", "fbx", "obj",
    "dae",  "3ds",   "max",   "blend", "ma",   "mb",    "c4d",     "lwo",  "lws",  "x3d",  "ply",     "stl",
    "collada", "gltf", "glb", "pdf",   "swf",  "fla",   "pdb",     "class", "jar", "pyc",  "pyo",     "o",
    "a",    "lib",   "db",    "sqlite", "sqlite3", "mdb", "accdb",
};

}  // namespace

bool is_binary_extension(std::optional<std::string_view> extension) {
    if (!extension) return false;
    const bool found = std::ranges::find(kBinaryExtensions, *extension) != kBinaryExtensions.end();
    if (found) read_ops_logger().error("File with extension {} is a binary extension", *extension);
    return found;
}

std::optional<std::string_view> path_extension(std::string_view path) {
    const auto slash = path.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    return name.substr(dot + 1);
}

std::optional<std::string> lowercase_extension(std::string_view extension) {
    if (!is_valid_utf8(extension)) return std::nullopt;
    // Every listed extension is ASCII. Under full Unicode lower-casing the only non-ASCII
    // character whose lower case is ASCII is the Kelvin sign (U+212A -> "k"); every other
    // non-ASCII character stays non-ASCII and so can never produce a match. Mapping ASCII
    // letters and the Kelvin sign therefore decides membership exactly as full mapping would.
    std::string lowered;
    lowered.reserve(extension.size());
    for (std::size_t i = 0; i < extension.size(); ++i) {
        const char c = extension[i];
        if (extension.substr(i).starts_with("\xE2\x84\xAA")) {
            lowered.push_back('k');
            i += 2;
        } else if (c >= 'A' && c <= 'Z') {
            lowered.push_back(static_cast<char>(c - 'A' + 'a'));
        } else {
            lowered.push_back(c);
        }
    }
    return lowered;
}

}  // namespace git_logic::diff
