#pragma once
// A list of paths handed to libgit2 as a pathspec. Callers pair it with the
// DISABLE_PATHSPEC_MATCH flag of the call, so "file[1].txt" names that file only.
#include <git2.h>

#include <span>
#include <string>
#include <vector>

namespace git_logic::commits {

struct LiteralPathSpec {
    explicit LiteralPathSpec(std::span<const std::string> paths) {
        pointers.reserve(paths.size());
        for (const auto& p : paths) pointers.push_back(const_cast<char*>(p.c_str()));
        array = {pointers.data(), pointers.size()};
    }
    LiteralPathSpec(const LiteralPathSpec&) = delete;
    LiteralPathSpec& operator=(const LiteralPathSpec&) = delete;

    std::vector<char*> pointers;
    git_strarray array{};
};

}  // namespace git_logic::commits
