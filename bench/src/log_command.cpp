// `stravel-bench log REPO START N [TOKEN]`: one history page as the command's reply JSON.
#include <fmt/core.h>

#include "git_logic/history/commit_cache.hpp"
#include "git_logic/history/history_page.hpp"
#include "git_logic/repository/open_repository.hpp"
#include "revision_arg.hpp"
#include "shared_contracts/json_writer.hpp"
#include "subcommand.hpp"

namespace {

// Status 2 means the page size did not parse; a repository, revision or page failure gives 1. The
// helpers print their own reasons, so their failures return silently here.
int run_log(std::span<const std::string> args) {
    auto repository = bench::open_or_report(args[0]);
    if (!repository) return 1;
    const auto start = bench::resolve_commit(repository->get(), args[1]);
    if (!start) return 1;
    const auto page_size = bench::parse_page_size(args[2]);
    if (!page_size) return 2;
    std::optional<shared_contracts::ObjectId> token;
    // The count was checked against the 3 and 4 registered below, so only args[3] needs a test. It
    // goes through the same lookup as START, so a branch name works as well as an id; without it
    // the token stays empty.
    if (args.size() > 3) {
        token = bench::resolve_commit(repository->get(), args[3]);
        if (!token) return 1;
    }
    git_logic::history::CommitCache cache;
    auto page = git_logic::history::get_commit_history_page(repository->get(), cache, *start, *page_size, token);
    if (!page) {
        fmt::print(stderr, "{}\n", page.error().display());
        return 1;
    }
    fmt::print("{}\n", shared_contracts::to_json(*page));
    return 0;
}

const bool registered = bench::register_subcommand({"log", "log REPO START N [TOKEN]", 3, 4, &run_log});

}  // namespace
