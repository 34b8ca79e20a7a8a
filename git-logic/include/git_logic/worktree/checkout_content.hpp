#pragma once
// What a checkout puts in a file: the blob's bytes through the conversions git applies on the way
// to the working tree, in git's order: line endings and `$Id$` (as git streams them,
// streamed_conversion.hpp, where nothing else applies; else libgit2's own filters), then
// `working-tree-encoding`, then the filter driver's smudge. The attributes are those of the tree
// being written (a switch's target, a put-back's old tree, the index a discard restores), as git
// reads them for a checkout (filters/checkout_attributes.hpp).
//
// Where no attributes file can reach a path and core.autocrlf is off, the bytes are written as
// they are stored, and no attribute is looked up at all.
#include <git2.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "git_logic/filters/checkout_metadata.hpp"
#include "git_logic/filters/filter_output.hpp"
#include "git_logic/filters/smudge_drivers.hpp"
#include "git_logic/filters/checkout_attributes.hpp"
#include "git_logic/worktree/streamed_conversion.hpp"
#include "shared_contracts/error.hpp"

namespace git_logic::worktree {

using filters::is_attributes_file;
using filters::FilterOutput;

// A file's converted bytes read from the start, a chunk at a time (for the writer).
class FilterOutputStream : public ContentStream {
public:
    explicit FilterOutputStream(const FilterOutput& output);
    std::expected<std::size_t, std::string> read(std::span<char> buffer) override;

private:
    const FilterOutput& output_;
    std::uint64_t offset_ = 0;
};

class CheckoutContent {
public:
    // Attributes from `tree` (the tree being written).
    static CheckoutContent of_tree(git_repository* repository, const git_tree* tree);
    // Attributes from the `.gitattributes` entries `index` holds now (stage 0, else ours).
    static CheckoutContent of_index(git_repository* repository, git_index* index);
    // filters/checkout_attributes.hpp's of_merge: a conflicted attributes file read as written.
    static CheckoutContent of_merge(git_repository* repository, git_index* index,
                                    const std::map<std::string, std::string>& written_attributes);

    CheckoutContent(CheckoutContent&&) noexcept;
    CheckoutContent& operator=(CheckoutContent&&) noexcept;
    ~CheckoutContent();

    // The bytes to write at `path` for `blob` (a regular file's): nothing where they are the
    // blob's own. A filter driver's output too large for memory is kept in a temporary file of
    // the Git directory (filters/filter_output.hpp): the writer streams it from there. A required filter driver that fails fails it. With `delayed`, a filter process
    // may delay the file: `*delayed` is set, nothing is returned, and its bytes come through
    // finish_delayed.
    shared_contracts::Result<std::optional<FilterOutput>> content(std::string_view path, const git_blob* blob,
                                                                  bool* delayed = nullptr);
    // The files delayed so far, fetched as git fetches them once every other file was sent;
    // `arrived` is told the bytes to write at each (smudge_drivers.hpp).
    using Arrived = filters::SmudgeDrivers::Arrived;
    shared_contracts::Result<void> finish_delayed(const Arrived& arrived);
    // As `content`, for bytes whose line endings are converted already (a conflicted file libgit2
    // composed): working-tree-encoding and the smudge only.
    shared_contracts::Result<std::optional<FilterOutput>> after_line_endings(std::string_view path,
                                                                            std::string_view bytes);

    // What a filter process is told of the checkout the files belong to (by default nothing but
    // each file's blob).
    void describe_checkout(filters::CheckoutMetadata checkout);

    // Whether any attributes file, or core.autocrlf, can reach `path`: where none can, no
    // attribute is set for it and nothing needs to be looked up.
    bool may_set_attributes(std::string_view path);
    // Whether the content of `path` is converted on its way to the working tree (line endings
    // that become CRLF, `$Id$`, an encoding, a filter driver), from its attributes (one look-up:
    // for a few paths, not every file of a checkout). Where it cannot be told, it is.
    bool converts(std::string_view path);
    // How the content of `path` is converted where git streams it (`$Id$`, LF to CRLF, or
    // nothing at all); none where the conversion needs the whole content (an encoding, a filter
    // driver, text=auto with CRLF in the working tree) or the attributes cannot be read.
    std::optional<StreamedConversion> streamed_conversion(std::string_view path);

private:
    struct State;
    explicit CheckoutContent(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace git_logic::worktree
