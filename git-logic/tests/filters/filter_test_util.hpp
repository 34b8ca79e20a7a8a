#pragma once
// What the filter tests share: a branch whose files a filter driver converts, the state of a
// repository to compare with git's or with itself before, and the processes a filter left.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include "../operations/commit_ops_test_support.hpp"

namespace filter_test {

// main with `files` (one line each, "line<n>"), "other" with every line changed and the
// attribute `<pattern> filter=p`; the driver configured afterwards.
inline void build_filtered_branch(const test_support::TempRepo& repo, const std::vector<std::string>& files,
                                  const std::string& pattern = "*.t") {
    repo.write_file("base.txt", "base\n");
    repo.commit_all("base");
    repo.branch("other");
    repo.checkout("other");
    repo.write_file(".gitattributes", pattern + " filter=p\n");
    for (std::size_t i = 0; i < files.size(); ++i) repo.write_file(files[i], "line" + std::to_string(i + 1) + "\n");
    repo.commit_all("filtered");
    repo.checkout("main");
}

inline std::string contents(const test_support::TempRepo& repo, const std::vector<std::string>& files) {
    std::string out;
    for (const std::string& file : files) out += file + ": " + repo.read_file(file);
    return out;
}

// The pids a test's filters wrote into `file`, each still there (running, or a zombie nobody reaped).
inline std::vector<std::string> left_running(const std::filesystem::path& file) {
    std::vector<std::string> left;
    std::ifstream in(file);
    for (std::string pid; std::getline(in, pid);)
        if (!pid.empty() && std::filesystem::exists(std::filesystem::path("/proc") / pid)) left.push_back(pid);
    return left;
}

inline std::vector<std::string> sorted_lines(const std::filesystem::path& file) {
    std::vector<std::string> lines;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    std::sort(lines.begin(), lines.end());
    return lines;
}

struct RepositoryState {
    std::string head, branch, index, status, files;
    RepositoryState(const test_support::TempRepo& repo, const std::vector<std::string>& paths)
        : head(repo.head()), branch(repo.git_result({"symbolic-ref", "-q", "HEAD"}).out), index(repo.git({"ls-files", "-s"})),
          status(repo.status_porcelain()), files(contents(repo, paths)) {}
    bool operator==(const RepositoryState&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const RepositoryState& s) {
    return out << s.head << " " << s.branch << "\n" << s.index << s.status << s.files;
}

}  // namespace filter_test
