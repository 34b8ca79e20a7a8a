// The window icon renders from its compiled-in SVG at every size the window hands to GTK.
#include <gtest/gtest.h>
#include <vips/vips8>

#include "app/host/window_icon.hpp"

namespace {

TEST(WindowIcon, RendersEverySizeAsASquarePngWithVisibleAndTransparentPixels) {
    auto images = app::host::render_window_icons(app::host::window_icon_svg(), app::host::kWindowIconSizes);
    // Fatal, because the loop below dereferences the result, which a failed render does not have.
    ASSERT_TRUE(images) << images.error();
    ASSERT_EQ(images->size(), std::size(app::host::kWindowIconSizes));
    for (const auto& icon : *images) {
        SCOPED_TRACE(icon.size);
        vips::VImage png = vips::VImage::new_from_buffer(icon.png.data(), icon.png.size(), "");
        EXPECT_EQ(png.width(), icon.size);
        EXPECT_EQ(png.height(), icon.size);
        // Fatal too: band 3, the alpha channel read next, exists only when the image has four
        // bands.
        ASSERT_EQ(png.bands(), 4);
        vips::VImage alpha = png.extract_band(3);
        EXPECT_EQ(alpha.max(), 255.0) << "the icon has opaque pixels";
        EXPECT_EQ(alpha.min(), 0.0) << "the rounded corners stay transparent";
    }
}

// The unclosed tag cannot be parsed as SVG, and 32 is the only size asked for, so the error text
// has to carry "32 px".
TEST(WindowIcon, ABrokenSourceIsAnErrorNamingTheSize) {
    const int sizes[] = {32};
    auto images = app::host::render_window_icons("<svg", sizes);
    ASSERT_FALSE(images);
    EXPECT_NE(images.error().find("32 px"), std::string::npos) << images.error();
}

}  // namespace
