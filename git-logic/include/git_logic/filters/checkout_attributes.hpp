#pragma once
// The attributes of a tree being written, as git reads them for a checkout: each folder's
// `.gitattributes` in that tree (a switch's target, a put-back's old tree, the index a discard
// restores) for every path whatever the order of the writes, never the files the working tree
// still holds from before (only, in a folder where the tree has none, the one standing there
// untracked, as git reads it). Files outside any tree (`info/attributes`, `core.attributesFile`,
// the system file) and core.autocrlf apply as ever.
//
// The attributes are looked up through a handle on the same Git directory without a working tree
// (rules/attributes_stand_in.hpp), made when the first path needs it; where no attributes file
// can reach a path and core.autocrlf is off, no attribute is looked up at all.
#include <git2.h>

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "shared_contracts/error.hpp"

namespace git_logic::filters {

// Whether `path` names an attributes file (".gitattributes" in any folder).
bool is_attributes_file(std::string_view path);

// What the configuration says of text files whatever their attributes.
struct LineEndingSettings {
    bool autocrlf = false;  // core.autocrlf=true: text files get CRLF
    bool eol_crlf = false;  // core.eol=crlf
    bool autocrlf_input = false;  // core.autocrlf=input: text files get LF, whatever core.eol says
};

class CheckoutAttributes {
public:
    // Attributes from `tree` (the tree being written).
    static CheckoutAttributes of_tree(git_repository* repository, const git_tree* tree);
    // Attributes from the `.gitattributes` entries `index` holds now (stage 0, else ours).
    static CheckoutAttributes of_index(git_repository* repository, git_index* index);
    // As above for a merge checked out with its conflicts: a conflicted attributes file is read
    // as the text written for it (`written`: its path -> the text with the markers), as git reads
    // the merged tree it checks out, not the side of HEAD.
    static CheckoutAttributes of_merge(git_repository* repository, git_index* index,
                                       const std::map<std::string, std::string>& written);

    CheckoutAttributes(CheckoutAttributes&&) noexcept;
    CheckoutAttributes& operator=(CheckoutAttributes&&) noexcept;
    ~CheckoutAttributes();

    // Whether any attributes file, or core.autocrlf, can reach `path`.
    bool may_set_attributes(std::string_view path);
    // Whether `path` may have attributes; when it may, `lookup()` is ready for it.
    shared_contracts::Result<bool> ready_for(std::string_view path);
    // The handle libgit2 reads the attributes (and the filters) through; null before the first
    // `ready_for` that answered true.
    git_repository* lookup() const;
    const LineEndingSettings& line_endings() const;

private:
    struct State;
    explicit CheckoutAttributes(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace git_logic::filters
