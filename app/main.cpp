// git-stravel: process start-up.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "webview/host_app.hpp"

int main(int argc, char** argv) {
    app::webview::HostOptions options;
    for (int i = 0; i < argc; ++i) options.argv.emplace_back(argv[i]);
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--version") == 0) {
            std::printf("git-stravel %s\n", STRAVEL_VERSION);
            return 0;
        }
        if (std::strcmp(argv[i], "--automation") == 0) options.automation = true;
    }
    const char* display = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    if ((display == nullptr || *display == '\0') && (wayland == nullptr || *wayland == '\0')) {
        std::fprintf(stderr, "git-stravel: no display found (set DISPLAY or WAYLAND_DISPLAY); cannot open the window\n");
        return 1;
    }
    return app::webview::run_host(std::move(options));
}
