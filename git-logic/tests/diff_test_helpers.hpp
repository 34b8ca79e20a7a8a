#pragma once
// Helpers shared by the diff and staging tests: libgit2 handles on repositories built with the
// git command line, blobs written with git, and git's own unified diff parsed into lines.
#include <gtest/gtest.h>

#include <git2.h>

#include <string>
#include <string_view>
#include <vector>

#include "git_logic/objects/object_readers.hpp"
#include "git_logic/repository/libgit2_runtime.hpp"
#include "git_logic/repository/git_handles.hpp"
#include "shared_contracts/object_id.hpp"
#include "test_support/temp_repo.hpp"

namespace diff_test {

inline git_logic::repository::RepositoryHandle open_repository(const test_support::TempRepo& repo) {
    git_logic::repository::ensure_libgit2();
    git_repository* raw = nullptr;
    EXPECT_EQ(git_logic::objects::open_repository_with_readers(&raw, repo.path().c_str()), 0);
    return git_logic::repository::RepositoryHandle(raw);
}

// Writes `content` as a blob with git and returns its id.
inline std::string write_blob(const test_support::TempRepo& repo, std::string_view content) {
    auto result = repo.git_result({"hash-object", "-w", "--stdin"}, content);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    std::string id = result.out;
    while (!id.empty() && (id.back() == '\n' || id.back() == '\r')) id.pop_back();
    return id;
}

inline git_logic::repository::BlobHandle lookup_blob(git_repository* repository, const std::string& hex) {
    git_oid oid;
    EXPECT_EQ(git_oid_fromstr(&oid, hex.c_str()), 0);
    git_blob* raw = nullptr;
    EXPECT_EQ(git_blob_lookup(&raw, repository, &oid), 0);
    return git_logic::repository::BlobHandle(raw);
}

// One line of git's unified diff.
struct GitDiffLine {
    char kind = ' ';  // ' ', '+', '-', or '@' for a hunk header
    int old_ln = 0;
    int new_ln = 0;
    std::string text;  // content without the line end (trailing "\r" removed too); the header's "@@ ... @@" part
};

inline std::string strip_line_end(std::string s) {
    while (!s.empty() && s.back() == '\n') s.pop_back();
    while (!s.empty() && s.back() == '\r') s.pop_back();
    return s;
}

// Parses the hunks of `git diff` output (one file), numbering the lines as git's headers do.
inline std::vector<GitDiffLine> parse_unified_diff(std::string_view output) {
    std::vector<GitDiffLine> lines;
    int old_ln = 0, new_ln = 0;
    bool in_hunks = false;
    std::size_t pos = 0;
    while (pos < output.size()) {
        std::size_t nl = output.find('\n', pos);
        if (nl == std::string_view::npos) nl = output.size();
        const std::string line(output.substr(pos, nl - pos));
        pos = nl + 1;
        if (line.starts_with("@@ ")) {
            in_hunks = true;
            // "@@ -start[,count] +start[,count] @@": a side with count 0 starts after `start`.
            const auto side = [&](char sign) {
                const std::size_t at = line.find(sign, 3);
                const int start_line = std::stoi(line.substr(at + 1));
                const std::size_t space = line.find(' ', at);
                const std::size_t comma = line.find(',', at);
                const bool has_count = comma != std::string::npos && comma < space;
                const int count = has_count ? std::stoi(line.substr(comma + 1)) : 1;
                return count == 0 ? start_line + 1 : start_line;
            };
            old_ln = side('-');
            new_ln = side('+');
            lines.push_back({'@', 0, 0, line.substr(0, line.find(" @@", 3) + 3)});
            continue;
        }
        if (!in_hunks || line.empty()) continue;
        const char kind = line[0];
        std::string text = strip_line_end(line.substr(1));
        if (kind == ' ') {
            lines.push_back({' ', old_ln++, new_ln++, text});
        } else if (kind == '-') {
            lines.push_back({'-', old_ln++, 0, text});
        } else if (kind == '+') {
            lines.push_back({'+', 0, new_ln++, text});
        }  // "\ No newline at end of file" adds nothing
    }
    return lines;
}

// `git diff` of two blobs with the pinned settings of the oracle.
inline std::string git_blob_diff(const test_support::TempRepo& repo, const std::string& old_id, const std::string& new_id,
                                 int context = 3) {
    // The oracle names an absent side by the empty blob, which our diff never writes.
    repo.git_result({"hash-object", "-w", "--stdin"}, "");
    auto result = repo.git_result({"-c", "core.quotePath=false", "diff", "-U" + std::to_string(context), "--no-ext-diff",
                                   "--no-textconv", "--no-color", "--diff-algorithm=myers", old_id, new_id});
    EXPECT_EQ(result.exit_code, 0) << result.err;
    return result.out;
}

inline constexpr const char* kEmptyBlob = "e69de29bb2d1d6434b8b29ae775ad8c2e48c5391";

}  // namespace diff_test
