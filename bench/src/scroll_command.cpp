// `stravel-bench scroll REPO START PAGE_SIZE`: every history page from START to the end, in one
// process, each page asked with the token of the page before (as the history list scrolls), with
// the live walks kept between pages. Prints the page and commit counts, the total time (the
// process's start-up excluded), the first page's time and the slowest page in milliseconds.
// With a fourth argument `libgit2-readers`, the repository is opened without the engine's own
// object readers (libgit2's alone, same libgit2 settings): what the readers cost a scroll is the
// difference, measured in one build.
#include <fmt/core.h>

#include <chrono>
#include <optional>

#include <git2.h>

#include "git_logic/history/commit_cache.hpp"
#include "git_logic/history/history_page.hpp"
#include "git_logic/history/history_walk_cache.hpp"
#include "git_logic/repository/libgit2_runtime.hpp"
#include "git_logic/repository/open_repository.hpp"
#include "revision_arg.hpp"
#include "subcommand.hpp"

namespace {

// The repository opened as libgit2 opens it, with none of the engine's object readers.
std::optional<git_logic::repository::RepositoryHandle> open_libgit2_only(const std::string& path) {
    git_logic::repository::ensure_libgit2();
    git_repository* raw = nullptr;
    if (git_repository_open_ext(&raw, path.c_str(), 0, nullptr) < 0) {
        fmt::print(stderr, "cannot open {}: {}\n", path, git_error_last() ? git_error_last()->message : "");
        return std::nullopt;
    }
    return git_logic::repository::RepositoryHandle(raw);
}

int run_scroll(std::span<const std::string> args) {
    using Clock = std::chrono::steady_clock;
    const auto begin = Clock::now();
    if (args.size() == 4 && args[3] != "libgit2-readers") {
        fmt::print(stderr, "the fourth argument can only be libgit2-readers\n");
        return 2;
    }
    auto repository = args.size() == 4 ? open_libgit2_only(args[0]) : bench::open_or_report(args[0]);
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
    bench::register_subcommand({"scroll", "scroll REPO START PAGE_SIZE [libgit2-readers]", 3, 4, &run_scroll});

}  // namespace
