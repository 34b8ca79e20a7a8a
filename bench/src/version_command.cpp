// `stravel-bench libgit2`: the libgit2 version the engine runs on, as JSON.
#include <git2.h>
#include <fmt/core.h>

#include "git_logic/repository/libgit2_runtime.hpp"
#include "subcommand.hpp"

namespace {

int run_libgit2(std::span<const std::string>) {
    git_logic::repository::ensure_libgit2();
    int major = 0, minor = 0, rev = 0;
    git_libgit2_version(&major, &minor, &rev);
    fmt::print("{{\"libgit2\":\"{}.{}.{}\"}}\n", major, minor, rev);
    return 0;
}

const bool registered = bench::register_subcommand({"libgit2", "libgit2", 0, 0, &run_libgit2});

}  // namespace
