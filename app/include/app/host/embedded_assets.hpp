#pragma once
// The page's files, compressed with Brotli into the executable at build time, and the
// handler of the page's own URI scheme that serves them.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "app/host/scheme_response.hpp"

namespace app::host {

struct EmbeddedFile {
    std::string_view key;           // "/" + path below the distribution folder
    const unsigned char* data;      // Brotli stream
    std::size_t compressed_size;
    std::size_t size;               // bytes once decompressed
};

struct PageScriptHashes {
    std::string_view key;                      // an HTML file's key
    std::span<const std::string_view> hashes;  // one per script element of that page
};

struct AssetTable {
    std::span<const EmbeddedFile> files;  // sorted by key
    std::span<const std::string_view> global_script_hashes;
    std::span<const PageScriptHashes> page_script_hashes;
};

// The table generated from the page build (linked into the executable).
const AssetTable& embedded_page_assets();

const EmbeddedFile* find_asset(const AssetTable& table, std::string_view key);
// The file's bytes, decompressed anew into a fresh buffer; nothing when the stream is damaged.
std::optional<std::string> decompress_asset(const EmbeddedFile& file);
std::string_view mime_type_for(std::string_view key);
// The base policy extended by a script-src of 'self', the global hashes and the page's own.
std::string page_content_security_policy(const AssetTable& table, std::string_view key);

// The page scheme: `path` is the request path ("/" names the entry page).
SchemeResponse handle_page_request(const AssetTable& table, std::string_view path);

}  // namespace app::host
