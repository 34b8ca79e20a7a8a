#pragma once
// Moving the window from the page's drag region, as a desktop title bar does: a press arms the
// move and the window manager's move starts only once the pointer has passed GTK's drag
// threshold with the button held. A press that never moves is no move, so the second press of
// a double click reaches the page (which asks for the maximisation toggle) instead of the window
// manager's grab.
#include "web_window_state.hpp"

namespace app::webview {

// Follows the view's native presses, releases and motions (main thread).
void track_pointer_for_drags(WebWindow::State& state);

// The page asks for a move from the press now held: armed until the pointer passes the threshold
// or the button is released. False when there was no press at all.
bool arm_window_move(WebWindow::State& state);

}  // namespace app::webview
