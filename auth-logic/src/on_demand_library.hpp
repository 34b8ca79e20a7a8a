#pragma once
// A shared library opened the first time one of its functions is called, not when the process
// starts. libcurl and libsecret each bring a dozen libraries of their own; the engine's short
// commands (a status, a page of history) never touch them, and loading them at start cost
// those commands most of their time.
#include <dlfcn.h>

#include <expected>
#include <mutex>
#include <string>

namespace auth_logic {

class OnDemandLibrary {
public:
    // `soname`: the runtime name the package installs, e.g. "libsecret-1.so.0".
    explicit OnDemandLibrary(const char* soname) : soname_(soname) {}

    // The function `name`, typed as its declaration `F` in the library's header:
    //   auto f = lib.function<decltype(::curl_url)>("curl_url");
    template <class F>
    std::expected<F*, std::string> function(const char* name) {
        auto symbol = find(name);
        if (!symbol) return std::unexpected(symbol.error());
        return reinterpret_cast<F*>(*symbol);
    }

private:
    std::expected<void*, std::string> find(const char* name);

    const char* soname_;
    std::once_flag opened_;
    void* handle_ = nullptr;
    std::string open_error_;
};

}  // namespace auth_logic
