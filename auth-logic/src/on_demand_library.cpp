/*
 * Turns a function name into an address through one library handle per object, which this class
 * never closes, so addresses already returned stay valid.
 */
#include "on_demand_library.hpp"

namespace auth_logic {

std::expected<void*, std::string> OnDemandLibrary::find(const char* name) {
    // A failed load also uses up the flag, so later calls get the stored error without retrying.
    std::call_once(opened_, [this] {
        handle_ = ::dlopen(soname_, RTLD_NOW | RTLD_LOCAL);
        if (!handle_) {
            // Read once, because dlerror clears its message when called.
            const char* why = ::dlerror();
            open_error_ = std::string("cannot load ") + soname_ + ": " + (why ? why : "unknown error");
        }
    });
    if (!handle_) return std::unexpected(open_error_);
    void* symbol = ::dlsym(handle_, name);
    if (!symbol) return std::unexpected(std::string("cannot find ") + name + " in " + soname_);
    return symbol;
}

}  // namespace auth_logic
