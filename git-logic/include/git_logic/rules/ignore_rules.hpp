#pragma once
// Git's ignore rules for the untracked part of the status walk, matched by the walk itself
// instead of one libgit2 query per path.
//
// Sources, highest precedence first: the ".gitignore" of the path's own directory, then of each
// parent directory up to the top of the working tree, then $GIT_DIR/info/exclude, then the file
// named by core.excludesFile (default $XDG_CONFIG_HOME/git/ignore, or ~/.config/git/ignore).
// Within a file the last matching line decides; the first source with a matching line decides
// ("!" lines re-include). Everything below an excluded directory is excluded, and the
// ".gitignore" files there are not read. Lines: "#" comments, trailing blanks dropped unless
// escaped with "\", "!" negation, a trailing "/" matches directories only, a "/" at the start or
// in the middle anchors the pattern to its file's directory (else it matches the last path
// component at any depth), "*", "?", "[...]", "**" as in git's wildmatch, "\" escapes.
#include <git2.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace git_logic::rules {

struct IgnorePattern {
    std::string text;  // without a leading "!" and a trailing "/"
    std::size_t literal_prefix = 0;  // length of the leading part without wildcards
    bool negative = false;
    bool directory_only = false;
    bool basename_only = false;  // no "/" in the pattern: matched against the last component
    bool ends_with = false;      // "*literal": a suffix test
};

struct IgnoreList {
    std::string base;  // the directory of the file, relative, with a trailing "/"; "" at the top
    std::vector<IgnorePattern> patterns;
};

// The lines of one ignore file (a UTF-8 byte order mark at the start is skipped).
IgnoreList parse_ignore_list(std::string_view text, std::string base);

// The rules in force in one directory: its own ".gitignore" on top of its parent's frame.
struct IgnoreFrame {
    std::shared_ptr<const IgnoreFrame> parent;
    IgnoreList list;
    bool excluded = false;  // the directory itself is excluded, so everything below it is
};
using IgnoreFramePtr = std::shared_ptr<const IgnoreFrame>;

class IgnoreRules {
public:
    // The repository-wide sources (info/exclude, core.excludesFile, core.ignorecase).
    static IgnoreRules load(git_repository* repository);
    IgnoreRules() = default;
    IgnoreRules(IgnoreList info_exclude, IgnoreList excludes_file, bool ignore_case);

    // The frame of a directory about to be listed through `dirfd`: its ".gitignore" (not
    // followed when it is a symbolic link, as git does) on top of `parent` (null at the top).
    IgnoreFramePtr enter(const IgnoreFramePtr& parent, int dirfd, std::string_view rel_dir) const;
    // The frame handed to a subdirectory of a directory whose frame is `frame`.
    IgnoreFramePtr frame_for_subdirectory(const IgnoreFramePtr& frame, std::string_view rel_dir) const;
    // Whether `path` (relative, no trailing "/") in the directory of `frame` is excluded.
    bool is_excluded(const IgnoreFrame* frame, std::string_view path, bool is_directory) const;

private:
    const IgnorePattern* last_match(const IgnoreList& list, std::string_view path, std::string_view basename,
                                    bool is_directory) const;

    IgnoreList info_exclude_;
    IgnoreList excludes_file_;
    bool ignore_case_ = false;
    IgnoreFramePtr excluded_frame_ = std::make_shared<const IgnoreFrame>(IgnoreFrame{nullptr, {}, true});
};

// The same rules asked of paths one at a time (the one walk for a single path: the operations
// that ask libgit2 for their paths, which reads a ".gitignore" through a link where git does not,
// and the check of a folder about to be replaced). Each directory's ".gitignore" is read once,
// entered from the top of the working tree without following a link. As git: a folder that is
// missing, or reached through a link, has no ".gitignore" of its own, and the walk goes on below
// it (a folder the rules exclude still excludes everything below it).
class IgnoreLookup {
public:
    static IgnoreLookup load(git_repository* repository);
    // `rules` over the working tree at `workdir`.
    IgnoreLookup(IgnoreRules rules, std::string workdir);

    // Whether the working tree's `path` (relative, no trailing "/") is excluded.
    bool excluded(std::string_view path, bool is_directory);

private:
    IgnoreLookup() = default;
    IgnoreFramePtr frame_of(const std::string& dir);

    IgnoreRules rules_;
    std::string workdir_;
    std::unordered_map<std::string, IgnoreFramePtr> frames_;  // by directory, "" the top
};

}  // namespace git_logic::rules
