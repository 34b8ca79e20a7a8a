// `stravel-bench libgit2-status REPO`: libgit2's own status (git_status_list_new, untracked files
// listed one by one), the second peer of the status benchmark. Prints the entry count as JSON.
#include <git2.h>
#include <fmt/core.h>

#include "git_logic/objects/object_readers.hpp"
#include "git_logic/repository/libgit2_runtime.hpp"
#include "subcommand.hpp"

namespace {

int run_libgit2_status(std::span<const std::string> args) {
    git_logic::repository::ensure_libgit2();
    git_repository* repo = nullptr;
    if (git_logic::objects::open_repository_with_readers(&repo, args[0].c_str()) < 0) {
        fmt::print(stderr, "{}\n", git_error_last() ? git_error_last()->message : "cannot open repository");
        return 1;
    }
    git_status_options opts;
    git_status_options_init(&opts, GIT_STATUS_OPTIONS_VERSION);
    opts.show = GIT_STATUS_SHOW_INDEX_AND_WORKDIR;
    opts.flags = GIT_STATUS_OPT_INCLUDE_UNTRACKED | GIT_STATUS_OPT_RECURSE_UNTRACKED_DIRS;
    git_status_list* list = nullptr;
    int rc = git_status_list_new(&list, repo, &opts);
    if (rc < 0) {
        fmt::print(stderr, "{}\n", git_error_last() ? git_error_last()->message : "status failed");
        git_repository_free(repo);
        return 1;
    }
    fmt::print("{{\"entries\":{}}}\n", git_status_list_entrycount(list));
    git_status_list_free(list);
    git_repository_free(repo);
    return 0;
}

const bool registered =
    bench::register_subcommand({"libgit2-status", "libgit2-status REPO", 1, 1, &run_libgit2_status});

}  // namespace
