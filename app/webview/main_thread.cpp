/*
 * Queues tasks from any thread and runs them one after another on GLib's default main context. A
 * post appends under the mutex and attaches an idle source only when none is pending; that source
 * then empties the queue, including tasks added meanwhile, and removes itself.
 */
#include "main_thread.hpp"

#include <glib.h>
#include <spdlog/spdlog.h>

#include <deque>
#include <exception>
#include <mutex>

namespace app::webview {
namespace {

std::mutex g_mutex;
std::deque<std::function<void()>> g_tasks;
bool g_scheduled = false;

gboolean drain(gpointer) {
    for (;;) {
        std::function<void()> task;
        {
            std::scoped_lock lock(g_mutex);
            if (g_tasks.empty()) {
                // Cleared under the same lock as the empty check, so a post that comes right after
                // it attaches a new source instead of being stranded.
                g_scheduled = false;
                return G_SOURCE_REMOVE;
            }
            task = std::move(g_tasks.front());
            g_tasks.pop_front();
        }
        // No exception may cross the GLib callback.
        try {
            // The lock is no longer held here, so a task may itself call post_to_main.
            task();
        } catch (const std::exception& e) {
            spdlog::error("main-thread task failed: {}", e.what());
        } catch (...) {
            spdlog::error("main-thread task failed with an unknown exception");
        }
    }
}

}  // namespace

void post_to_main(std::function<void()> task) {
    bool schedule = false;
    {
        std::scoped_lock lock(g_mutex);
        g_tasks.push_back(std::move(task));
        if (!g_scheduled) g_scheduled = schedule = true;
    }
    if (schedule) {
        // Always deferred, also when posted from the main thread itself.
        GSource* source = g_idle_source_new();
        g_source_set_priority(source, G_PRIORITY_DEFAULT);
        g_source_set_callback(source, drain, nullptr, nullptr);
        g_source_attach(source, g_main_context_default());
        g_source_unref(source);
    }
}

}  // namespace app::webview
