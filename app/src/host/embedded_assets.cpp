/*
 * Serves page files out of a table of Brotli-compressed assets. The request path becomes a key,
 * the key is looked up by binary search, and the bytes are unpacked anew for each request. The
 * key's extension picks the content type, and HTML also gets a security policy built from the
 * script hashes in the same table.
 */
#include "app/host/embedded_assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <utility>

#include "app/host/app_config.hpp"

namespace app::host {

// The files must be sorted by key in ascending order, or the search misses entries. lower_bound
// stops at the first key not less than the wanted one, so the equality test is what detects a
// miss. The result points into the table's files and must not outlive them.
const EmbeddedFile* find_asset(const AssetTable& table, std::string_view key) {
    auto it = std::ranges::lower_bound(table.files, key, {}, &EmbeddedFile::key);
    if (it == table.files.end() || it->key != key) return nullptr;
    return &*it;
}

// The recorded size must be the exact unpacked size: output that is longer or shorter counts as
// damage and gives nothing.
std::optional<std::string> decompress_asset(const EmbeddedFile& file) {
    std::string out(file.size, '\0');
    std::size_t decoded = file.size;
    auto result = BrotliDecoderDecompress(file.compressed_size, file.data, &decoded,
                                          reinterpret_cast<std::uint8_t*>(out.data()));
    if (result != BROTLI_DECODER_RESULT_SUCCESS || decoded != file.size) return std::nullopt;
    return out;
}

std::string_view mime_type_for(std::string_view key) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 12> kTypes{{
        {".html", "text/html"},
        {".js", "text/javascript"},
        {".mjs", "text/javascript"},
        {".css", "text/css"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".ico", "image/x-icon"},
        {".json", "application/json"},
        {".woff2", "font/woff2"},
        {".woff", "font/woff"},
        {".txt", "text/plain"},
        {".wasm", "application/wasm"},
    }};
    // Extensions compare with regard to case, so "/a.JS" falls through to the binary type.
    for (const auto& [ext, type] : kTypes) {
        if (key.ends_with(ext)) return type;
    }
    return "application/octet-stream";
}

std::string page_content_security_policy(const AssetTable& table, std::string_view key) {
    std::string policy = base_content_security_policy();
    // Browsers honour only the first script-src of a policy, so the base policy must not bring its
    // own.
    policy += "; script-src 'self'";
    for (auto hash : table.global_script_hashes) {
        policy += ' ';
        policy += hash;
    }
    for (const auto& page : table.page_script_hashes) {
        if (page.key != key) continue;
        for (auto hash : page.hashes) {
            policy += ' ';
            policy += hash;
        }
    }
    return policy;
}

SchemeResponse handle_page_request(const AssetTable& table, std::string_view path) {
    // The empty path has to be replaced first, since front() needs a character. "app.js" then
    // becomes "/app.js", the form the table's keys use.
    std::string key(path.empty() || path == "/" ? std::string_view("/index.html") : path);
    if (key.front() != '/') key.insert(key.begin(), '/');
    const EmbeddedFile* file = find_asset(table, key);
    if (file == nullptr) return text_response(404, "Not found: " + key);
    auto bytes = decompress_asset(*file);
    if (!bytes) return text_response(500, "Damaged page file: " + key);
    SchemeResponse response;
    response.status = 200;
    auto type = mime_type_for(key);
    response.headers.emplace_back("Content-Type", std::string(type));
    if (type == "text/html") {
        response.headers.emplace_back("Content-Security-Policy", page_content_security_policy(table, key));
    }
    response.body = std::move(*bytes);
    return response;
}

}  // namespace app::host
