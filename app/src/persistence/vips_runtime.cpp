#include "app/persistence/vips_runtime.hpp"

#include <vips/vips8>

namespace app::persistence {

bool vips_ready() {
    static const bool ready = [] {
        if (VIPS_INIT("git-stravel") != 0) return false;
        vips_cache_set_max(0);  // one picture at a time: nothing worth keeping between calls
        return true;
    }();
    return ready;
}

std::string vips_message() {
    std::string text = vips_error_buffer();
    vips_error_clear();
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text.empty() ? "unknown error" : text;
}

}  // namespace app::persistence
