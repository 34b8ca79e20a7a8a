#pragma once
// Hands work to the GTK main context from any thread, in the order it was posted.
// A poster never waits for the main thread.
#include <functional>

namespace app::webview {

void post_to_main(std::function<void()> task);

}  // namespace app::webview
