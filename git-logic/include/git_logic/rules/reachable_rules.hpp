#pragma once
// The rules of an attributes file that can reach a path of the tree (or index) being written.
// libgit2 matches every rule of every attributes file against every path it is asked about, as
// git does; a file of a million rules makes each look-up a walk over all of them. A rule whose
// pattern holds a slash before its end is matched against the whole path below the file's folder,
// a slash in it matching only a slash: its fixed leading folders ("vendor/lib/" of
// "vendor/lib/*.so") must be folders of the tree for it to match anything there. The rules whose
// leading folders the tree does not hold are left out; every other line (a pattern of one
// name, with a wildcard or an escape before its first slash, a negated one, a macro) is kept as
// it is, in its place. What the rules say of every path of the tree is the same with or without
// those left out, as long as only paths of that tree are looked up.
#include <git2.h>

#include <memory>
#include <string>
#include <string_view>

namespace git_logic::rules {

// The folders of a tree or an index, found when first asked about.
class TreeFolders {
public:
    static TreeFolders of_tree(git_repository* repository, const git_tree* tree);
    static TreeFolders of_index(const git_index* index);
    TreeFolders(TreeFolders&&) noexcept;
    TreeFolders& operator=(TreeFolders&&) noexcept;
    ~TreeFolders();

    // Whether `folder` (a path without a trailing slash, "" for the top) is a folder of it.
    bool has(std::string_view folder) const;

private:
    struct State;
    explicit TreeFolders(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

// `rules` (as attributes_as_git_reads gives them: a rule a line) of the attributes file in
// `folder` ("" for the top), without the rules that can reach no path of `folders`.
std::string rules_reaching(std::string_view rules, std::string_view folder, const TreeFolders& folders);

}  // namespace git_logic::rules
