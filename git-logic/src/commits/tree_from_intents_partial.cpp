/*
 * Builds a blob that holds only some of a file's changes. The base tree's content and the working
 * file in its Git form are diffed in memory, and the patch is then replayed over the base lines:
 * chosen additions go in, chosen deletions drop out and the other changes are ignored. The keys
 * that name the chosen lines come from a counter that is fed the patch lines in patch order. Only
 * the merged text is stored as a blob, and a file missing on either side counts as empty.
 */
#include "git_logic/commits/tree_from_intents_partial.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "git_logic/commits/tree_from_intents_workdir.hpp"
#include "git_logic/diff/content_classification.hpp"
#include "git_logic/diff/diff_canonical_index.hpp"
#include "git_logic/diff/diff_text.hpp"
#include "git_logic/repository/git_handles.hpp"
#include "git_logic/worktree/worktree_content.hpp"
#include "git_logic/worktree/worktree_file.hpp"
#include "git_logic/worktree/path_obstacles.hpp"

namespace git_logic::commits {
namespace {

using BlobPtr = repository::BlobHandle;
using TreeEntryPtr = repository::TreeEntryHandle;
using PatchPtr = repository::GitHandle<git_patch, git_patch_free>;
using shared_contracts::BackendError;
using shared_contracts::ObjectId;
using shared_contracts::Result;

// The content split after every "\n", each piece keeping its terminator; a last piece
// without terminator is a line too.
std::vector<std::string_view> split_lines(std::string_view content) {
    // The pieces are views into `content`, so they are valid only while it lives. "a\nb" gives
    // "a\n" and "b"; empty content gives no lines at all.
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start < content.size()) {
        const std::size_t nl = content.find('\n', start);
        const std::size_t end = nl == std::string_view::npos ? content.size() : nl + 1;
        lines.push_back(content.substr(start, end - start));
        start = end;
    }
    return lines;
}

BackendError git_failure(int rc, std::string_view context) {
    return shared_contracts::with_context(context, shared_contracts::git_error_to_string(rc));
}

// Collects the merged lines in one string. The line end is kept as a view, so its text must
// outlive the object; the string literals passed by apply_selected_lines do.
class MergedOutput {
public:
    MergedOutput(std::size_t capacity, std::string_view line_end) : line_end_(line_end) { out_.reserve(capacity); }

    // Appends one line; a line that would otherwise be glued to an unterminated last base
    // line gets that line's missing terminator first.
    void append(std::string_view piece) {
        if (piece.empty()) return;
        // Applies, for example, when a chosen addition follows a kept last line without newline:
        // after "a\nb", appending "c\n" gives "a\nb\nc\n" and not "a\nbc\n".
        if (!out_.empty() && out_.back() != '\n') out_.append(line_end_);
        out_.append(piece);
    }
    std::string take() && { return std::move(out_); }

private:
    std::string out_;
    std::string_view line_end_;
};

Result<void> read_base_content(git_repository* repository, const git_tree* base_tree, std::string_view path,
                               std::string& storage) {
    const std::string path_text(path);
    git_tree_entry* raw_entry = nullptr;
    // Without a tree, or when the path lookup fails, the base is empty and each working line
    // counts as an addition. The error is cleared so that it does not linger as the library's last
    // error.
    if (base_tree == nullptr || git_tree_entry_bypath(&raw_entry, base_tree, path_text.c_str()) < 0) {
        git_error_clear();
        storage.clear();
        return {};
    }
    TreeEntryPtr entry(raw_entry);
    git_blob* raw_blob = nullptr;
    if (const int rc = git_blob_lookup(&raw_blob, repository, git_tree_entry_id(entry.get())); rc < 0) {
        return std::unexpected(
            git_failure(rc, fmt::format("Failed to find base blob for '{}' in HEAD tree", path)));
    }
    BlobPtr blob(raw_blob);
    storage.assign(static_cast<const char*>(git_blob_rawcontent(blob.get())),
                   static_cast<std::size_t>(git_blob_rawsize(blob.get())));
    return {};
}

// The working-tree file in its Git form, read without following a symbolic link in a leading
// folder and without storing anything; empty when the file does not exist.
Result<std::string> read_working_content(git_repository* repository, std::string_view path,
                                         filters::CheckinAttributes& attributes) {
    auto root = worktree::open_worktree_root(repository);
    if (!root) return std::unexpected(std::move(root.error()));
    auto parent = worktree::open_path_parent(root->get(), path);
    if (!parent) {
        // Only a symbolic link among the leading folders is an error; any other stop there is
        // treated as a file that does not exist.
        if (parent.error().stop == worktree::LeadingStop::BeyondLink) return std::unexpected(beyond_symlink_error(path));
        return std::string();
    }
    const int dir = parent->dir.get();
    const char* name = parent->leaf.c_str();
    struct stat st {};
    // An empty working side turns each base line into a deletion, so single lines of a deleted
    // file can be chosen too.
    if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return std::string();
    const std::string context = fmt::format("Failed to create blob from working dir file '{}'", path);
    // Git stores a link as its target text, so the link itself is read and not the file it points
    // to.
    if (S_ISLNK(st.st_mode)) {
        auto target = worktree::read_link_at(dir, name);
        if (!target) return std::unexpected(BackendError::generic(context));
        return std::move(*target);
    }
    if (!S_ISREG(st.st_mode)) return std::unexpected(worktree::special_file_error(path));
    // The kind was checked by name, but the content is read through a descriptor opened
    // afterwards. If that open fails, the path is reported like a special file.
    const worktree::UniqueFd fd = worktree::open_regular_file_at(dir, name);
    if (!fd) return std::unexpected(worktree::special_file_error(path));
    auto content = worktree::read_git_form(attributes, fd.get(), path, std::numeric_limits<std::uint64_t>::max());
    if (!content) return std::unexpected(shared_contracts::with_context(context, content.error().display()));
    return std::move(**content);
}

}  // namespace

// Rebuilds the base with only the chosen changes. `base` must be the bytes the patch has as its
// old side, since the patch's line numbers index into it. With base lines a, b, c and working
// lines a, B, c, the patch lists a, the deletion of b, the addition of B, then c. Choosing only
// the addition gives a, b, B, c; choosing only the deletion gives a, c; choosing nothing gives the
// base back.
Result<std::string> apply_selected_lines(git_patch* patch, std::string_view base,
                                         const std::unordered_set<std::uint32_t>& staged_keys) {
    const std::vector<std::string_view> base_lines = split_lines(base);
    const std::size_t n = base_lines.size();
    // An unterminated last base line followed by a selected addition is ended the way the
    // line before it ends.
    const bool crlf = n >= 2 && base_lines[n - 2].ends_with("\r\n");
    // For a base of "a\r\nb" the line before the last ends in CRLF, so CRLF is used; a base of
    // fewer than two lines falls back to "\n".
    MergedOutput output(base.size(), crlf ? "\r\n" : "\n");

    // One counter serves the whole patch and is called for chosen and unchosen changes alike, so a
    // line's key does not depend on what else was chosen.
    diff::CanonicalLineCounter counter;
    // Index of the first base line that has been neither copied nor dropped yet; it carries over
    // from one hunk to the next.
    std::size_t cursor = 0;
    const std::size_t hunks = git_patch_num_hunks(patch);
    for (std::size_t h = 0; h < hunks; ++h) {
        const git_diff_hunk* hunk = nullptr;
        std::size_t lines_in_hunk = 0;
        if (const int rc = git_patch_get_hunk(&hunk, &lines_in_hunk, patch, h); rc < 0) {
            return std::unexpected(git_failure(rc, fmt::format("Failed to get hunk at index {}", h)));
        }
        // old_start counts from 1, so the lines before the hunk have indexes below old_start - 1:
        // with cursor 0 and old_start 5, indexes 0 to 3 are copied. A start of 0, as for an empty
        // base, has nothing before it.
        if (hunk->old_start > 0) {
            const auto old_start = static_cast<std::size_t>(hunk->old_start);
            for (std::size_t i = cursor; i + 1 < old_start && i < n; ++i) output.append(base_lines[i]);
        }
        for (std::size_t l = 0; l < lines_in_hunk; ++l) {
            const git_diff_line* line = nullptr;
            if (const int rc = git_patch_get_line_in_hunk(&line, patch, h, l); rc < 0) {
                return std::unexpected(git_failure(rc, fmt::format("Failed to get line {} in hunk {}", l, h)));
            }
            switch (line->origin) {
                case GIT_DIFF_LINE_ADDITION: {
                    const std::uint32_t key = counter.addition(line->new_lineno);
                    if (staged_keys.contains(key)) output.append(std::string_view(line->content, line->content_len));
                    break;
                }
                case GIT_DIFF_LINE_DELETION: {
                    const std::size_t k = line->old_lineno > 0 ? static_cast<std::size_t>(line->old_lineno) : 0;
                    // The key is taken before the exit for k == 0, so the counter sees this
                    // deletion in either case.
                    const std::uint32_t key = counter.deletion(line->old_lineno);
                    if (k == 0) break;
                    // An unchosen deletion keeps its base line. The cursor moves past the line
                    // either way, so neither the next hunk nor the final loop copies it again.
                    cursor = k - 1;
                    if (!staged_keys.contains(key) && cursor < n) output.append(base_lines[cursor]);
                    cursor += 1;
                    break;
                }
                case GIT_DIFF_LINE_CONTEXT: {
                    const int k = line->old_lineno;
                    // Context is copied from the base and not from the patch line; the check keeps
                    // the index within base_lines.
                    if (k >= 1 && static_cast<std::size_t>(k - 1) < n) {
                        output.append(base_lines[static_cast<std::size_t>(k - 1)]);
                        cursor = static_cast<std::size_t>(k);
                    }
                    break;
                }
                default:  // end-of-file markers, headers, binary notices
                    break;
            }
        }
    }
    // Copies what follows the last hunk. A patch without hunks, as for equal contents, yields the
    // whole base here.
    for (std::size_t i = cursor; i < n; ++i) output.append(base_lines[i]);
    return std::move(output).take();
}

// Reads both sides, diffs them, merges the chosen lines and stores the result. The indexes are
// keys as diff::CanonicalLineCounter gives them; they go into a set, so their order and duplicates
// do not matter, and a key that matches no line has no effect.
Result<ObjectId> create_partially_staged_blob(git_repository* repository, const git_tree* base_tree, std::string_view path,
                                              std::span<const std::uint32_t> staged_canonical_indexes,
                                              filters::CheckinAttributes& attributes) {
    std::string base_storage;
    if (auto base = read_base_content(repository, base_tree, path, base_storage); !base) {
        return std::unexpected(std::move(base.error()));
    }
    auto working = read_working_content(repository, path, attributes);
    if (!working) return std::unexpected(std::move(working.error()));

    const std::unordered_set<std::uint32_t> staged_keys(staged_canonical_indexes.begin(), staged_canonical_indexes.end());
    const std::string path_text(path);
    // The same size limit as the diff the lines were chosen from.
    git_diff_options options;
    git_diff_options_init(&options, GIT_DIFF_OPTIONS_VERSION);
    options.max_size = diff::diff_max_size(diff::big_file_threshold(repository));
    git_patch* raw_patch = nullptr;
    // `base_storage` and `working` are declared before the patch and so outlive it, which matters
    // because patch lines may point into these buffers.
    if (const int rc = git_patch_from_buffers(&raw_patch, base_storage.data(), base_storage.size(), path_text.c_str(),
                                              working->data(), working->size(), path_text.c_str(), &options);
        rc < 0) {
        return std::unexpected(git_failure(rc, fmt::format("Failed to generate patch for '{}'", path)));
    }
    PatchPtr patch(raw_patch);
    // A binary pair has no lines: committing "the chosen lines" would silently commit the base.
    if (diff::is_binary_patch(patch.get())) {
        return std::unexpected(BackendError::generic(
            fmt::format("Cannot commit single lines of '{}': it is a binary file. Commit the whole file instead.", path)));
    }

    auto merged = apply_selected_lines(patch.get(), base_storage, staged_keys);
    if (!merged) return std::unexpected(std::move(merged.error()));
    git_oid id;
    // The merged text is stored as it is: the working side was already read in its Git form, so no
    // check-in conversion is applied a second time.
    if (const int rc = git_blob_create_from_buffer(&id, repository, merged->data(), merged->size()); rc < 0) {
        return std::unexpected(
            git_failure(rc, fmt::format("Failed to create final blob for '{}'", path)));
    }
    return ObjectId::from_git_oid(id);
}

}  // namespace git_logic::commits
