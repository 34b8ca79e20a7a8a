#pragma once
// The window's icon: one SVG source (app/resources/git-stravel.svg, compiled in) rendered to
// the PNG sizes window managers and task switchers ask for.
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace app::host {

inline constexpr int kWindowIconSizes[] = {16, 24, 32, 48, 64, 128, 256};

// The SVG source as compiled into the program.
std::string_view window_icon_svg();

struct WindowIconImage {
    int size = 0;
    std::string png;  // PNG bytes, size x size, RGBA
};

// Renders `svg` at each of `sizes` (square); the failure names the size and libvips's text.
std::expected<std::vector<WindowIconImage>, std::string> render_window_icons(std::string_view svg,
                                                                              std::span<const int> sizes);

}  // namespace app::host
