// `stravel-bench scroll REPO START PAGE_SIZE`: every history page from START to the end, in one
// process, each page asked with the token of the page before (as the history list scrolls), with
// the live walks kept between pages. Prints the page and commit counts, the total time (the
// process's start-up excluded), the first page's time and the slowest page in milliseconds.
#include <fmt/core.h>

#include <chrono>

#include "git_logic/history/commit_cache.hpp"
#include "git_logic/history/history_page.hpp"
#include "git_logic/history/history_walk_cache.hpp"
#include "git_logic/repository/open_repository.hpp"
#include "revision_arg.hpp"
#include "subcommand.hpp"

namespace {

int run_scroll(std::span<const std::string> args) {
    using Clock = std::chrono::steady_clock;
    const auto begin = Clock::now();
    auto repository = bench::open_or_report(args[0]);
    if (!repository) return 1;
    const auto start = bench::resolve_commit(repository->get(), args[1]);
    if (!start) return 1;
    const auto page_size = bench::parse_page_size(args[2]);
    if (!page_size) return 2;
    if (*page_size == 0) {
        fmt::print(stderr, "page size must be above 0\n");
        return 2;
    }
    git_logic::history::CommitCache cache;
    git_logic::history::HistoryWalkCache walks;
    std::optional<shared_contracts::ObjectId> token;
    std::uint64_t pages = 0, commits = 0, slowest_page = 0;
    double slowest_ms = 0, first_ms = 0;
    const auto ms = [](auto d) { return std::chrono::duration<double, std::milli>(d).count(); };
    do {
        const auto t0 = Clock::now();
        auto page = git_logic::history::get_commit_history_page(repository->get(), cache, &walks, *start, *page_size, token);
        const double took = ms(Clock::now() - t0);
        if (!page) {
            fmt::print(stderr, "{}\n", page.error().display());
            return 1;
        }
        if (pages == 0) first_ms = took;
        if (took > slowest_ms) slowest_ms = took, slowest_page = pages;
        ++pages;
        commits += page->commit_ids.size();
        token = page->next_page_token;
    } while (token);
    fmt::print(
        "{{\"pages\": {}, \"commits\": {}, \"total_ms\": {:.1f}, \"first_page_ms\": {:.2f}, \"slowest_page\": {}, "
        "\"slowest_page_ms\": {:.2f}}}\n",
        pages, commits, ms(Clock::now() - begin), first_ms, slowest_page, slowest_ms);
    return 0;
}

const bool registered =
    bench::register_subcommand({"scroll", "scroll REPO START PAGE_SIZE", 3, 3, &run_scroll});

}  // namespace
