#include "host_app.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>

#include "app/app_paths.hpp"
#include "app/host/app_config.hpp"
#include "app/host/page_log_sink.hpp"
#include "shared_contracts/log_line_cut.hpp"
#include "web_window.hpp"

namespace app::webview {
namespace {

std::mutex g_page_mutex;
std::weak_ptr<WebWindow> g_page;
// The options' on_exit_signal, for the signal sources (main loop only).
std::function<void()> g_on_exit_signal;

void configure_logging() {
    std::vector<spdlog::sink_ptr> sinks;
    sinks.push_back(std::make_shared<spdlog::sinks::stdout_sink_mt>());
    sinks.push_back(std::make_shared<host::PageLogSink>([](std::string event, boost::json::value payload) {
        std::shared_ptr<WebWindow> page;
        {
            std::scoped_lock lock(g_page_mutex);
            page = g_page.lock();
        }
        if (page) page->emit(std::move(event), std::move(payload));
    }));
    try {
        std::filesystem::create_directories(app::log_folder());
        sinks.push_back(std::make_shared<spdlog::sinks::rotating_file_sink_mt>(
            (app::log_folder() / "tandrel.log").string(), 40000, 1));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "git-stravel: log file not available: %s\n", e.what());
    }
    // Every target's logger shares these sinks: a long value is cut once, here, for all of them.
    auto logger = std::make_shared<spdlog::logger>("git_stravel", shared_contracts::cutting_long_lines(std::move(sinks)));
    logger->set_level(spdlog::level::trace);
    logger->flush_on(spdlog::level::info);
    spdlog::set_default_logger(logger);
}

}  // namespace

int run_host(HostOptions options) {
    if (!gtk_init_check(nullptr, nullptr)) {
        std::fprintf(stderr, "git-stravel: cannot open the display; the window cannot be shown\n");
        return 1;
    }
    configure_logging();
    // SIGTERM (a logout), SIGINT and SIGHUP end the application as a close of its window does:
    // the running operation is cancelled and puts back what it wrote, every lock is let go, and
    // the process ends within the exit bound. GLib's handler only notes the signal; it is acted
    // on here, on the main loop, also when it came while the back end was starting (a later
    // signal, while the shut-down runs, changes nothing).
    g_on_exit_signal = options.on_exit_signal;
    for (const int signal_number : {SIGTERM, SIGINT, SIGHUP}) {
        g_unix_signal_add(signal_number, +[](gpointer number) -> gboolean {
            const int received = GPOINTER_TO_INT(number);
            std::shared_ptr<WebWindow> page;
            {
                std::scoped_lock lock(g_page_mutex);
                page = g_page.lock();
            }
            spdlog::info("Signal {} received; closing the window", received);
            if (g_on_exit_signal) g_on_exit_signal();
            if (page) page->end(128 + received);
            return G_SOURCE_CONTINUE;
        }, GINT_TO_POINTER(signal_number));
    }
    if (options.before_window && !options.before_window()) {
        spdlog::default_logger()->flush();
        return 1;
    }

    host::CommandDispatcher dispatcher(4);
    WindowOptions window_options;
    window_options.automation = options.automation;
    window_options.argv = options.argv;
    window_options.diff_lookup = std::move(options.diff_lookup);
    window_options.initial_state_script = std::move(options.initial_state_script);

    // In automation mode the tests' blob map is asked first, then the diff payload store.
    host::DiffBlobLookup test_lookup;
    if (options.automation) {
        window_options.diff_lookup = [&test_lookup, store = std::move(window_options.diff_lookup)](
                                         std::string_view id) -> std::optional<std::string> {
            if (test_lookup) {
                if (auto hit = test_lookup(id)) return hit;
            }
            if (store) return store(id);
            return std::nullopt;
        };
    }
    auto window = WebWindow::create(dispatcher, std::move(window_options));
    {
        std::scoped_lock lock(g_page_mutex);
        g_page = window;
    }
    host::install_window_commands(dispatcher, window);
    if (options.install_commands) options.install_commands(dispatcher, window);
    if (options.automation) install_test_commands(dispatcher, window, test_lookup);

    spdlog::info("git-stravel {} starting{}", host::kAppVersion, options.automation ? " under automation" : "");
    const int code = window->run();
    {
        std::scoped_lock lock(g_page_mutex);
        g_page.reset();
    }
    if (options.after_window) options.after_window();
    dispatcher.join();
    spdlog::info("git-stravel exiting with status {}", code);
    spdlog::default_logger()->flush();
    return code;
}

}  // namespace app::webview
