// git-stravel: process start-up.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "app/shell/shell.hpp"
#include "webview/host_app.hpp"

// Runs the process from its arguments to its exit code. `--version` prints and returns before the
// display check, so it works without a display; otherwise one non-empty display variable is
// enough. The host then gets callbacks that start, feed and stop one shared `Shell`, each holding
// its own reference to it. Once the host returns, the shell is stopped, its state files are
// closed, and `end_of_process` turns the host's code into the result.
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
    auto shell = std::make_shared<app::shell::Shell>();
    options.before_window = [shell] {
        if (auto started = shell->start(); !started) {
            // The start error is printed here because the host gets back nothing but `false`.
            std::fprintf(stderr, "%s\n", started.error().c_str());
            return false;
        }
        return true;
    };
    options.install_commands = [shell](app::host::CommandDispatcher& dispatcher, auto window) {
        shell->install(dispatcher, std::move(window));
    };
    options.diff_lookup = [shell](std::string_view id) { return shell->blob(id); };
    options.after_window = [shell] { shell->stop(); };
    options.on_exit_signal = [shell] { shell->cancel_running_work(); };
    const int code = app::webview::run_host(std::move(options));
    shell->stop();
    shell->close_state_files();
    return app::shell::end_of_process(code);
}
