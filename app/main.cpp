// git-stravel: process start-up.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/commands/commands_auth.hpp"
#include "app/commands/repository_commands.hpp"
#include "app/state_management/global_state.hpp"
#include "webview/host_app.hpp"

namespace {

// The application state, built once the host has set logging up and torn down after the window.
struct Backend {
    std::mutex mutex;
    app::state_management::GlobalAppStateHandle state;

    void start(app::host::CommandDispatcher& dispatcher) {
        auto [tx, rx] = app::state_management::make_state_signal_channel();
        auto services = app::state_management::create_app_services(std::move(tx), std::move(rx));
        if (!services) {
            std::fprintf(stderr, "Failed to initialize PersistenceService: %s\n", services.error().c_str());
            std::exit(1);
        }
        auto made = app::state_management::make_global_app_state(*services);
        app::commands::install_repository_commands(dispatcher, made);
        app::commands::install_auth_commands(dispatcher, made);
        std::scoped_lock lock(mutex);
        state = std::move(made);
    }

    std::optional<std::string> blob(std::string_view id) {
        app::state_management::GlobalAppStateHandle current;
        {
            std::scoped_lock lock(mutex);
            current = state;
        }
        if (!current) return std::nullopt;
        auto payload = current->services->blob_store->get(id);
        if (!payload) return std::nullopt;
        return std::string(*payload);
    }

    void stop() {
        std::scoped_lock lock(mutex);
        if (state) state->repository_manager->shutdown_all();
    }
};

}  // namespace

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
    auto backend = std::make_shared<Backend>();
    options.install_commands = [backend](app::host::CommandDispatcher& dispatcher, auto) { backend->start(dispatcher); };
    options.diff_lookup = [backend](std::string_view id) { return backend->blob(id); };
    const int code = app::webview::run_host(std::move(options));
    backend->stop();
    return code;
}
