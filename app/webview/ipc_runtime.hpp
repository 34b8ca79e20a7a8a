#pragma once
// The page runtime injected at document start, before any page script: the IPC entry point
// `window.__STRAVEL_IPC__` (invoke, events, per-call channels) and the window drag regions.
#include <string_view>

namespace app::webview {

std::string_view ipc_runtime_script();

}  // namespace app::webview
