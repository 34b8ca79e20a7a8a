// `stravel-bench files REPO OLD NEW`: the file list of a commit range as the command's reply JSON
// (renames paired). OLD "-" stands for the empty tree, as for a root commit.
#include <fmt/core.h>

#include "git_logic/diff/range_file_list.hpp"
#include "git_logic/repository/open_repository.hpp"
#include "revision_arg.hpp"
#include "shared_contracts/json_writer.hpp"
#include "subcommand.hpp"

namespace {

int run_files(std::span<const std::string> args) {
    std::optional<shared_contracts::ObjectId> old_id, new_id;
    {
        auto repository = git_logic::repository::open_repository(args[0]);
        if (!repository) {
            fmt::print(stderr, "cannot open {}: {}\n", args[0], repository.error().text());
            return 1;
        }
        if (args[1] != "-") {
            old_id = bench::resolve_commit(repository->get(), args[1]);
            if (!old_id) return 1;
        }
        new_id = bench::resolve_commit(repository->get(), args[2]);
        if (!new_id) return 1;
    }
    auto files = git_logic::diff::get_file_list_for_range(args[0], old_id, *new_id, true);
    if (!files) {
        fmt::print(stderr, "{}\n", files.error().display());
        return 1;
    }
    fmt::print("{}\n", shared_contracts::to_json(*files));
    return 0;
}

const bool registered = bench::register_subcommand({"files", "files REPO OLD|- NEW", 3, 3, &run_files});

}  // namespace
