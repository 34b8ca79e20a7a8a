/*
 * Registers the command that shows the main window; the handler shares ownership, so the window
 * outlives every call.
 */
#include "app/host/host_window.hpp"

namespace app::host {

void install_window_commands(CommandDispatcher& dispatcher, std::shared_ptr<HostWindow> window) {
    dispatcher.set_handler("show_main_window", [window = std::move(window)](CommandCall call) {
        window->show();
        call.respond(CommandReply::success(nullptr));
    });
}

}  // namespace app::host
