/*
 * Checks which environment variable decides the application and log folders, setting the variables
 * for the length of a scope and putting them back afterwards.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include "app/app_paths.hpp"

namespace {

// A null value unsets the variable. The old value is copied, since setenv may change the text
// getenv pointed to.
struct ScopedEnv {
    std::string name;
    std::optional<std::string> old;
    ScopedEnv(std::string n, const char* value) : name(std::move(n)) {
        if (const char* v = getenv(name.c_str())) old = v;
        if (value) setenv(name.c_str(), value, 1); else unsetenv(name.c_str());
    }
    ~ScopedEnv() { if (old) setenv(name.c_str(), old->c_str(), 1); else unsetenv(name.c_str()); }
};

}  // namespace

TEST(AppPaths, FolderChoiceFollowsEnvironment) {
    struct Case { const char* appdata; const char* xdg; const char* home; const char* expected; };
    // APPDATA wins, then XDG_CONFIG_HOME, then HOME; the last row shows an empty or relative value
    // being passed over.
    const Case cases[] = {
        {"/data/roaming", "/x", "/home/u", "/data/roaming/io.gitstravel.app"},
        {nullptr, "/cfg", "/home/u", "/cfg/io.gitstravel.app"},
        {nullptr, nullptr, "/home/u", "/home/u/.config/io.gitstravel.app"},
        {"", "relative/path", "/home/u", "/home/u/.config/io.gitstravel.app"},
    };
    for (const auto& c : cases) {
        ScopedEnv a("APPDATA", c.appdata), x("XDG_CONFIG_HOME", c.xdg), h("HOME", c.home);
        EXPECT_EQ(app::application_folder().string(), c.expected);
    }
    ScopedEnv s("XDG_STATE_HOME", nullptr), h("HOME", "/home/u");
    EXPECT_EQ(app::log_folder().string(), "/home/u/.local/state/io.gitstravel.app/logs");
}
