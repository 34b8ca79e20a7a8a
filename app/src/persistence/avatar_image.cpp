/*
 * Turns raw picture bytes into a small square PNG in the avatar cache. decode picks one of the
 * permitted loaders and brings the pixels into memory, resize forces the size, and
 * write_through_rename puts the encoded file in place. Exceptions from libvips are caught here,
 * their message is copied and the library's error buffer is cleared, so callers only see an error
 * string.
 */
#include "app/persistence/avatar_image.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <vips/vips8>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>

#include "app/logging.hpp"
#include "app/persistence/vips_runtime.hpp"
#include "shared_contracts/random_id.hpp"
#include "shared_contracts/utf8.hpp"

namespace app::persistence {
namespace fs = std::filesystem;
namespace {

spdlog::logger& log() { return target_logger(kPersistenceLogTarget); }

// Accepts null as empty. libvips ends its messages with a newline, which would break up the
// combined error texts.
std::string trimmed(const char* text) {
    std::string s = text ? text : "";
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
}

// The loader for the picture's leading bytes, or nothing for a format other than PNG, JPEG, GIF.
const char* loader_for(std::string_view data) {
    // The format is judged from the content. A failed search leaves a message in the error buffer,
    // hence the clearing before the result is even tested.
    const char* found = vips_foreign_find_load_buffer(data.data(), data.size());
    vips_error_clear();
    if (found == nullptr) return nullptr;
    for (const char* allowed : {"VipsForeignLoadPngBuffer", "VipsForeignLoadJpegBuffer", "VipsForeignLoadNsgifBuffer",
                                "VipsForeignLoadGifBuffer"}) {
        if (std::strcmp(found, allowed) == 0) return allowed;
    }
    return nullptr;
}

// The image returned holds its own pixels, so the caller's data need not outlive this call.
std::expected<vips::VImage, std::string> decode(std::string_view data) {
    if (!vips_ready()) return std::unexpected("the image library could not start: " + vips_message());
    const char* loader = loader_for(data);
    if (loader == nullptr) return std::unexpected(std::string("unsupported image format"));
    try {
        struct BlobUnref {
            void operator()(VipsBlob* b) const { vips_area_unref(VIPS_AREA(b)); }
        };
        // With no free function the blob only borrows the data, which therefore has to stay alive
        // until copy_memory has run.
        std::unique_ptr<VipsBlob, BlobUnref> blob(vips_blob_new(nullptr, data.data(), data.size()));
        vips::VImage image;
        // Makes a truncated or damaged picture an error instead of a partly filled image.
        auto options = vips::VImage::option()->set("buffer", blob.get())->set("fail_on", VIPS_FAIL_ON_ERROR);
        // The loader reads only the header here; the pixels come with copy_memory below.
        vips::VImage::call(loader, options->set("out", &image));
        // Has to come before copy_memory: a tiny file can declare huge sides, and here that has
        // not yet cost the memory for its pixels.
        if (image.width() > kMaxAvatarSourceSide || image.height() > kMaxAvatarSourceSide)
            return std::unexpected(fmt::format("the picture measures {} x {}, more than {} x {}", image.width(),
                                               image.height(), kMaxAvatarSourceSide, kMaxAvatarSourceSide));
        // PNG cannot store CMYK, so the colours are converted before encoding.
        if (image.interpretation() == VIPS_INTERPRETATION_CMYK) image = image.colourspace(VIPS_INTERPRETATION_sRGB);
        // The pixels are decoded here, so damage past the header throws at this point; keep it
        // inside the try.
        return image.copy_memory();
    } catch (const vips::VError& e) {
        vips_error_clear();
        return std::unexpected(trimmed(e.what()));
    }
}

// Exactly 64 x 64, Lanczos3 on each axis on its own.
vips::VImage resize(const vips::VImage& image) {
    if (image.width() == kAvatarSide && image.height() == kAvatarSide) return image;
    // Each axis has its own scale, so the picture is stretched rather than cropped: 128 x 32 gets
    // 0.5 and 2.0.
    const double hscale = static_cast<double>(kAvatarSide) / image.width();
    const double vscale = static_cast<double>(kAvatarSide) / image.height();
    // A gap of 0 leaves out the box shrink libvips would otherwise do first on large reductions,
    // so Lanczos3 does all the work.
    vips::VImage out = image.resize(
        hscale, vips::VImage::option()->set("vscale", vscale)->set("kernel", VIPS_KERNEL_LANCZOS3)->set("gap", 0.0));
    // Rounding of the scales may leave a pixel more or less.
    if (out.width() != kAvatarSide || out.height() != kAvatarSide)
        out = out.embed(0, 0, kAvatarSide, kAvatarSide, vips::VImage::option()->set("extend", VIPS_EXTEND_COPY));
    return out.cast(image.format());
}

std::string errno_text(int error) { return std::error_code(error, std::generic_category()).message(); }

// Writes `bytes` under a temporary name beside `path`, then renames it over `path`.
std::expected<void, std::string> write_through_rename(const fs::path& path, const void* bytes, std::size_t size) {
    // Being in the same directory keeps the rename on one file system, where it replaces the
    // target in one step: a reader finds the old file or the new one, never half of one. The
    // random suffix and O_EXCL keep concurrent writers apart.
    const fs::path temporary = path.string() + ".tmp-" + shared_contracts::random_id();
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return std::unexpected(errno_text(errno));
    const auto* p = static_cast<const char*>(bytes);
    std::size_t left = size;
    // Holds the first failure, since the later close and unlink calls may overwrite errno.
    int error = 0;
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        // A signal arrived before any byte was written, so the same range is tried again.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A write of 0 bytes sets no errno; EIO stands in for it, and leaving the loop avoids
            // spinning forever.
            error = n < 0 ? errno : EIO;
            break;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    // close can report a write error that was held back, so it is checked before the rename makes
    // the file visible.
    if (::close(fd) != 0 && error == 0) error = errno;
    if (error == 0 && ::rename(temporary.c_str(), path.c_str()) != 0) error = errno;
    if (error != 0) {
        ::unlink(temporary.c_str());
        return std::unexpected(errno_text(error));
    }
    return {};
}

}  // namespace

std::expected<std::string, std::string> process_avatar_image(std::string_view avatar_url, std::string_view image_data,
                                                             const PersistenceService& persistence) {
    auto image = decode(image_data);
    if (!image) return std::unexpected("Failed to decode image: " + image.error());

    void* png = nullptr;
    std::size_t png_size = 0;
    try {
        // libvips works lazily: the resize is computed while the PNG is being written, so its
        // errors also surface in this call.
        resize(*image).write_to_buffer(".png", &png, &png_size);
    } catch (const vips::VError& e) {
        vips_error_clear();
        return std::unexpected("Failed to encode resized image as PNG: " + trimmed(e.what()));
    }
    // The buffer comes from GLib's allocator, so g_free must release it; from here every return
    // does so.
    std::unique_ptr<void, decltype(&g_free)> owned(png, &g_free);

    const fs::path path = persistence.avatar_cache_path(avatar_url);
    if (auto written = write_through_rename(path, png, png_size); !written)
        return std::unexpected(fmt::format("Failed to write avatar to cache {}: {}", path.string(), written.error()));
    log().debug("Processed and cached avatar for URL hash");
    // File names may hold any bytes, so the path is repaired to valid UTF-8 before it is returned
    // as text.
    return shared_contracts::utf8_lossy(path.string());
}

}  // namespace app::persistence
