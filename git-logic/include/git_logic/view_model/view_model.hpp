#pragma once
// One complete view of a repository: changed files, branches with their counts and the fast
// metadata, each computed on a thread of its own.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "git_logic/graph_cache/commit_graph.hpp"
#include "shared_contracts/error.hpp"
#include "shared_contracts/read_results.hpp"
#include "shared_contracts/state_payloads.hpp"

namespace git_logic::view_model {

// The working-tree status scan of the repository at `path` (its working directory, or the Git
// directory of a bare repository). A scan failure becomes Generic "Error from status: <debug>".
shared_contracts::Result<std::vector<shared_contracts::ChangedFile>> get_working_directory_status(std::string_view path);

// Files, branches and metadata on three threads joined in that order; the first failure in join
// order decides the error (a thrown exception becomes Generic "<Files|Branches|Fast metadata>
// thread panicked: Any { .. }"). Branch entries of `previous` whose tips have not moved are
// reused. A repository whose HEAD is unborn gives an empty history: no branches, its files
// as the scan reports them.
shared_contracts::Result<shared_contracts::ViewModelData> build_view_model(
    std::string_view path, const std::optional<shared_contracts::ViewModelData>& previous,
    graph_cache::SharedGraph graph);

}  // namespace git_logic::view_model
