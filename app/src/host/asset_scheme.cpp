/*
 * Serves PNG files from the avatars folder in answer to requests on a custom scheme. A request
 * passes checks of host, method, encoding, path, file and content in that order, and the first
 * failure decides the status. The path is judged as text before the open and again through the
 * open descriptor, so the bytes sent come from the file that was checked. For a 403 the reason
 * goes to the log and the requester gets only "Forbidden".
 */
#include "app/host/asset_scheme.hpp"
#include "shared_contracts/unique_fd.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <optional>
#include <string>

#include <spdlog/spdlog.h>

namespace app::host {
namespace {

namespace fs = std::filesystem;

// 16 << 20 is 16777216 bytes. The limit is tested before the buffer is allocated.
constexpr std::size_t kMaxImageBytes = 16u << 20;
constexpr std::string_view kPngSignature = "\x89PNG\r\n\x1a\n";

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// True when `path` is strictly below `folder` (both absolute and normal).
bool strictly_inside(const fs::path& path, const fs::path& folder) {
    // Whole components are compared, so "/a/avatars-old" is not below "/a/avatars".
    auto p = path.begin();
    for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
        if (f->empty()) continue;  // trailing separator of the folder
        if (p == path.end() || *p != *f) return false;
    }
    return p != path.end() && !p->empty();
}

bool has_png_extension(const fs::path& path) {
    std::string ext = path.extension().string();
    // tolower is undefined for negative values, which a plain char can hold; hence the cast.
    for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return ext == ".png";
}

using shared_contracts::UniqueFd;

SchemeResponse refuse(std::string_view why, std::string_view path) {
    spdlog::warn("asset:// refused '{}': {}", path, why);
    return text_response(403, "Forbidden");
}

}  // namespace

// Decodes once: "%2e" gives 2 * 16 + 14 = 46, a dot, while "%252e" gives "%2e". A cut-off or
// non-hex escape such as "%4" or "%zz" fails the whole text.
std::optional<std::string> percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        int hi = i + 1 < text.size() ? hex_value(text[i + 1]) : -1;
        int lo = i + 2 < text.size() ? hex_value(text[i + 2]) : -1;
        if (hi < 0 || lo < 0) return std::nullopt;
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    return out;
}

SchemeResponse handle_asset_request(std::string_view method, std::string_view host, std::string_view encoded_path,
                                    const fs::path& avatars_folder) {
    if (!is_own_scheme_host(host)) return text_response(404, "Not found");
    if (method != "GET") return text_response(405, "Method not allowed");
    std::string_view raw = encoded_path;
    // Only the slash after the host is removed, so the absolute path must bring its own:
    // "/%2Fa%2Fb.png" decodes to "/a/b.png", but "/a/b.png" becomes relative and is refused.
    if (raw.starts_with('/')) raw.remove_prefix(1);
    auto decoded = percent_decode(raw);
    // A NUL would end the name early in open(), which would then see another path than the checks
    // did.
    if (!decoded || decoded->empty() || decoded->find('\0') != std::string::npos) {
        return refuse("malformed path", raw);
    }
    const fs::path requested(*decoded);
    if (!requested.is_absolute()) return refuse("not an absolute path", *decoded);

    // The lexical path must name something below the avatars folder ("../" is resolved here),
    // and so must the real path of the file that was opened (a symbolic link is followed there).
    std::error_code ec;
    const fs::path lexical_folder = avatars_folder.lexically_normal();
    const fs::path real_folder = fs::canonical(avatars_folder, ec);
    if (ec) return text_response(404, "Not found");
    const fs::path lexical = requested.lexically_normal();
    // The folder may itself be reached through a symbolic link, so a request may use either its
    // configured or its real spelling.
    if (!strictly_inside(lexical, lexical_folder) && !strictly_inside(lexical, real_folder)) {
        return refuse("outside the avatars folder", *decoded);
    }
    if (!has_png_extension(lexical)) return refuse("not a PNG file", *decoded);

    // O_NONBLOCK keeps the open from waiting on a FIFO without a writer; the file type is known
    // only after fstat.
    const UniqueFd file(::open(lexical.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (file.get() < 0) {
        if (errno == ENOENT || errno == ENOTDIR) return text_response(404, "Not found");
        return refuse("cannot be opened", *decoded);
    }
    struct stat st {};
    if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return refuse("not a regular file", *decoded);
    // A hard link inside the folder to a file elsewhere passes the real-path check below.
    if (st.st_nlink > 1) return refuse("has more than one hard link", *decoded);
    // This link names the path the kernel resolved for the open file, whatever happens to the
    // requested name afterwards.
    const fs::path real = fs::read_symlink("/proc/self/fd/" + std::to_string(file.get()), ec);
    if (ec || !strictly_inside(real, real_folder)) return refuse("real path outside the avatars folder", *decoded);
    if (static_cast<std::size_t>(st.st_size) > kMaxImageBytes) return refuse("too large", *decoded);

    std::string bytes(static_cast<std::size_t>(st.st_size), '\0');
    std::size_t done = 0;
    // A read may return less than asked. If the file shrank after fstat, the loop ends early and
    // the buffer is cut to what was read.
    while (done < bytes.size()) {
        ssize_t n = ::read(file.get(), bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    bytes.resize(done);
    if (!bytes.starts_with(kPngSignature)) return refuse("not PNG data", *decoded);
    return SchemeResponse{200, {{"Content-Type", "image/png"}}, std::move(bytes)};
}

}  // namespace app::host
