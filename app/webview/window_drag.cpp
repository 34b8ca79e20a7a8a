#include "window_drag.hpp"

#include <spdlog/spdlog.h>

namespace app::webview {
namespace {

guint button_mask(int button) {
    switch (button) {
        case 1: return GDK_BUTTON1_MASK;
        case 2: return GDK_BUTTON2_MASK;
        case 3: return GDK_BUTTON3_MASK;
        default: return 0;
    }
}

gboolean on_button_press(GtkWidget*, GdkEventButton* event, gpointer data) {
    auto* state = static_cast<WebWindow::State*>(data);
    // The second and third presses of a multiple click come as GDK_BUTTON_PRESS too; the
    // GDK_2BUTTON_PRESS / GDK_3BUTTON_PRESS that follow them are no new press.
    if (event->type == GDK_BUTTON_PRESS) {
        state->have_press = true;
        state->button_held = true;
        state->move_armed = false;
        state->press_button = static_cast<int>(event->button);
        state->press_x = event->x;
        state->press_y = event->y;
        state->press_x_root = static_cast<int>(event->x_root);
        state->press_y_root = static_cast<int>(event->y_root);
        state->press_time = event->time;
    }
    return FALSE;  // the page gets the press as well
}

gboolean on_button_release(GtkWidget*, GdkEventButton* event, gpointer data) {
    auto* state = static_cast<WebWindow::State*>(data);
    if (static_cast<int>(event->button) == state->press_button) {
        state->button_held = false;
        state->move_armed = false;
    }
    return FALSE;
}

gboolean on_motion(GtkWidget* widget, GdkEventMotion* event, gpointer data) {
    auto* state = static_cast<WebWindow::State*>(data);
    if (!state->move_armed || state->window == nullptr) return FALSE;
    if ((event->state & button_mask(state->press_button)) == 0) {
        // The release went elsewhere (another grab took it): no move to start.
        state->move_armed = false;
        state->button_held = false;
        return FALSE;
    }
    if (!gtk_drag_check_threshold(widget, static_cast<gint>(state->press_x), static_cast<gint>(state->press_y),
                                  static_cast<gint>(event->x), static_cast<gint>(event->y))) {
        return FALSE;
    }
    state->move_armed = false;
    state->button_held = false;  // the window manager has the button from here on
    spdlog::info("Window move started");
    // From the press point, so the window keeps its place under the pointer; at the motion's
    // time, the latest the pointer grab is known to be ours.
    gtk_window_begin_move_drag(GTK_WINDOW(state->window), state->press_button, state->press_x_root,
                               state->press_y_root, event->time);
    return TRUE;
}

}  // namespace

void track_pointer_for_drags(WebWindow::State& state) {
    GtkWidget* view = GTK_WIDGET(state.view);
    gtk_widget_add_events(view, GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK | GDK_POINTER_MOTION_MASK);
    g_signal_connect(view, "button-press-event", G_CALLBACK(on_button_press), &state);
    g_signal_connect(view, "button-release-event", G_CALLBACK(on_button_release), &state);
    g_signal_connect(view, "motion-notify-event", G_CALLBACK(on_motion), &state);
}

bool arm_window_move(WebWindow::State& state) {
    if (!state.have_press) return false;
    // A press already released (a quick click, whose request arrives after its release) moves nothing.
    state.move_armed = state.button_held;
    return true;
}

}  // namespace app::webview
