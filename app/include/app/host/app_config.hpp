#pragma once
// The application's build-time configuration: identity, the page's security policy,
// the URI schemes the window uses. Read-only; nothing here changes at run time.
#include <string>
#include <string_view>

namespace app::host {

inline constexpr std::string_view kProductName = "git-stravel";
inline constexpr std::string_view kAppVersion = "0.1.4";
inline constexpr std::string_view kMainWindowLabel = "main";
inline constexpr std::string_view kWindowTitle = "Git Stravel";
inline constexpr int kWindowWidth = 1440;
inline constexpr int kWindowHeight = 900;
// rgb(17, 24, 39): the window and the web view behind the page.
inline constexpr int kBackgroundRed = 17;
inline constexpr int kBackgroundGreen = 24;
inline constexpr int kBackgroundBlue = 39;

// The page's own scheme (serves the embedded files) and the two data schemes.
inline constexpr std::string_view kPageScheme = "stravel";
inline constexpr std::string_view kDiffScheme = "diff";
inline constexpr std::string_view kAssetScheme = "asset";
// The address the window opens.
inline constexpr std::string_view kEntryUrl = "stravel://localhost/index.html";
// Event name of the log records forwarded to the page.
inline constexpr std::string_view kLogEvent = "log://log";
// Event name of a change of the window's maximised state; payload { "maximized": bool }.
inline constexpr std::string_view kWindowStateEvent = "window://state";

// The base policy: default-src, connect-src, img-src and style-src, in that order.
std::string base_content_security_policy();

}  // namespace app::host
