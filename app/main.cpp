// git-stravel: process start-up.
#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--version") == 0) {
            std::printf("git-stravel %s\n", STRAVEL_VERSION);
            return 0;
        }
    }
    const char* display = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    if ((display == nullptr || *display == '\0') && (wayland == nullptr || *wayland == '\0')) {
        std::fprintf(stderr, "git-stravel: no display found (set DISPLAY or WAYLAND_DISPLAY); cannot open the window\n");
        return 1;
    }
    std::printf("git-stravel %s: the application window is not built yet\n", STRAVEL_VERSION);
    return 0;
}
