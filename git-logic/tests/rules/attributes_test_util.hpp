#pragma once
// What the attributes tests ask of a repository as the page would: the paths the status names
// (ours and git's, one a line, sorted) and every changed line of a file's diff, chosen.
#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "../operations/commit_ops_test_support.hpp"
#include "git_logic/diff/diff_file.hpp"
#include "git_logic/repository/open_repository.hpp"
#include "git_logic/status/working_tree_status.hpp"

namespace attributes_test {

inline std::string sorted_lines(std::vector<std::string> paths) {
    std::sort(paths.begin(), paths.end());
    std::string out;
    for (const auto& path : paths) out += path + "\n";
    return out;
}

// The paths `git status` names.
inline std::string git_status_paths(const test_support::TempRepo& repo) {
    std::istringstream lines(repo.status_porcelain());
    std::vector<std::string> paths;
    for (std::string line; std::getline(lines, line);) paths.push_back(line.substr(3));
    return sorted_lines(std::move(paths));
}

// The paths our status names.
inline std::string our_status_paths(const test_support::TempRepo& repo) {
    auto status = git_logic::status::compute_working_tree_status(repo.path().string(), {});
    if (!status) return status.error().display();
    std::vector<std::string> paths;
    for (const auto& file : *status) paths.push_back(file.path);
    return sorted_lines(std::move(paths));
}

// Every changed line of the working tree's `path` in the page's diff, chosen.
inline std::vector<commit_ops_test::sc::StagedLineInfo> every_changed_line(const test_support::TempRepo& repo,
                                                                           const std::string& path) {
    namespace sc = commit_ops_test::sc;
    std::vector<sc::StagedLineInfo> chosen;
    auto handle = git_logic::repository::open_repository(repo.path().string());
    if (!handle) return chosen;
    auto diff = git_logic::diff::compute_file_diff(handle->get(), git_logic::diff::file_diff_request::Workspace{path});
    if (!diff) return chosen;
    if (const auto* text = std::get_if<git_logic::diff::file_diff::Text>(&*diff))
        for (const auto& m : text->diff.line_metas)
            if (m.l_type == sc::LineType::Addition || m.l_type == sc::LineType::Deletion)
                chosen.push_back({m.c_idx, m.old_ln, m.new_ln});
    return chosen;
}

}  // namespace attributes_test
