/*
 * Renders one SVG to a PNG for each requested size, in the order given. The result is all or
 * nothing: the first size that fails drops the images already made and returns an error.
 */
#include "app/host/window_icon.hpp"

#include <fmt/format.h>
#include <vips/vips8>

#include <memory>

#include "app/persistence/vips_runtime.hpp"

namespace app::host {

std::expected<std::vector<WindowIconImage>, std::string> render_window_icons(std::string_view svg,
                                                                              std::span<const int> sizes) {
    if (!persistence::vips_ready())
        return std::unexpected("libvips did not start: " + persistence::vips_message());
    std::vector<WindowIconImage> images;
    for (int size : sizes) {
        try {
            // thumbnail renders the vector source at the target size (no scaling of a raster).
            std::unique_ptr<VipsBlob, decltype([](VipsBlob* b) { vips_area_unref(VIPS_AREA(b)); })> blob(
                vips_blob_copy(svg.data(), svg.size()));
            // Forcing equal width and height gives exactly size x size, so a source that is not
            // square is stretched.
            vips::VImage image = vips::VImage::thumbnail_buffer(
                blob.get(), size, vips::VImage::option()->set("height", size)->set("size", VIPS_SIZE_FORCE));
            // Three bands mean no alpha, so an opaque one is added.
            if (image.bands() == 3) image = image.bandjoin_const({255});
            void* buffer = nullptr;
            size_t length = 0;
            image.write_to_buffer(".png", &buffer, &length);
            // The string copies the PNG, so the buffer from libvips can be freed next.
            images.push_back({size, std::string(static_cast<const char*>(buffer), length)});
            g_free(buffer);
        } catch (const vips::VError& error) {
            // libvips collects messages in a shared buffer; left there, this text would turn up in
            // a later error.
            vips_error_clear();
            return std::unexpected(fmt::format("Failed to render the window icon at {} px: {}", size, error.what()));
        }
    }
    return images;
}

}  // namespace app::host
