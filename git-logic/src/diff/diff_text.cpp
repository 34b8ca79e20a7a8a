/*
 * Turns two versions of a file into a text diff, or into an empty result where libgit2 judges the
 * patch binary. Blobs or raw buffers become one git_patch, whose printing feeds each line through
 * a callback into a TextDiffBuilder. The callback keeps its failures in a PrintState shared with
 * the printing call, and these are turned into a Result once libgit2 has returned.
 */
#include "git_logic/diff/diff_text.hpp"

#include <algorithm>
#include <exception>
#include <limits>
#include <memory>
#include <string>

#include "git_logic/diff/content_classification.hpp"
#include "git_logic/diff/diff_text_builder.hpp"
#include "git_logic/repository/git_handles.hpp"

namespace git_logic::diff {

using repository::GitHandle;
namespace {

using PatchPtr = GitHandle<git_patch, git_patch_free>;

using shared_contracts::BackendError;
using shared_contracts::Result;

struct PrintState {
    TextDiffBuilder builder;
    bool unknown_origin = false;
    std::exception_ptr failure;
};

int on_diff_line(const git_diff_delta*, const git_diff_hunk*, const git_diff_line* line, void* payload) {
    auto* state = static_cast<PrintState*>(payload);
    // libgit2's C frames lie between this callback and the caller of git_patch_print, so no
    // exception may leave it: it is kept in the state, and -1 stops the printing.
    try {
        if (!state->builder.on_line(line->origin, std::string_view(line->content, line->content_len),
                                    line->old_lineno, line->new_lineno)) {
            state->unknown_origin = true;
            return -1;
        }
        return 0;
    } catch (...) {
        state->failure = std::current_exception();
        return -1;
    }
}

Result<TextDiffOrBinary> finish_print(PrintState& state, int rc) {
    // The recorded causes are checked before rc: a callback that returned -1 makes the print fail
    // too, and rc alone would hide why. libgit2's own error is cleared because it is not the one
    // reported.
    if (state.unknown_origin) {
        git_error_clear();
        return std::unexpected(BackendError::internal("Unknown git diff line type"));
    }
    if (state.failure) {
        git_error_clear();
        try {
            std::rethrow_exception(state.failure);
        } catch (const std::exception& e) {
            return std::unexpected(BackendError::internal(e.what()));
        } catch (...) {
            return std::unexpected(BackendError::internal("Failed to process diff for text output"));
        }
    }
    if (rc < 0) {
        return std::unexpected(shared_contracts::with_context("Failed to process diff for text output", shared_contracts::git_error_to_string(rc)));
    }
    // finish() consumes the builder, so a state can be finished only once.
    return std::move(state.builder).finish();
}

}  // namespace

Result<TextDiffOrBinary> compute_text_diff_of(std::string_view old_content, std::string_view new_content,
                                              std::string_view path, std::uint64_t max_size) {
    const std::string path_text(path);
    // The pathspec holds a bare pointer into path_text, so path_text has to live until the patch
    // is built; the char* type in libgit2's struct forces the const_cast.
    char* pathspec_items[] = {const_cast<char*>(path_text.c_str())};
    git_diff_options options;
    git_diff_options_init(&options, GIT_DIFF_OPTIONS_VERSION);
    options.pathspec = {pathspec_items, 1};
    options.max_size = diff_max_size(max_size);

    // Never a null buffer: an absent side is empty content, as an empty blob would be.
    static constexpr char kEmpty[] = "";
    git_patch* raw_patch = nullptr;
    if (const int rc = git_patch_from_buffers(&raw_patch, old_content.empty() ? kEmpty : old_content.data(),
                                              old_content.size(), path_text.c_str(),
                                              new_content.empty() ? kEmpty : new_content.data(), new_content.size(),
                                              path_text.c_str(), &options);
        rc < 0) {
        return std::unexpected(BackendError::from_git_error(rc));
    }
    PatchPtr patch(raw_patch);
    // The lines are read from the patch itself, each with its length: a line may hold a NUL byte
    // (only the first bytes decide binary content), so no step may treat it as a C string.
    return text_diff_from_patch(patch.get());
}

Result<TextDiffOrBinary> compute_text_diff(git_repository* repository, const git_blob* old_blob,
                                           const git_blob* new_blob, std::string_view path) {
    auto content = [](const git_blob* blob) {
        // A missing blob, as for an added or deleted file, becomes an empty view. The other views
        // point into the blob's own memory, so both blobs must outlive the call.
        if (blob == nullptr) return std::string_view();
        return std::string_view(static_cast<const char*>(git_blob_rawcontent(blob)),
                                static_cast<std::size_t>(git_blob_rawsize(blob)));
    };
    return compute_text_diff_of(content(old_blob), content(new_blob), path, big_file_threshold(repository));
}

git_off_t diff_max_size(std::uint64_t max_size) {
    // Clamped rather than just cast: UINT64_MAX would turn into -1, and libgit2 takes a negative
    // max_size as no limit at all.
    return static_cast<git_off_t>(std::min<std::uint64_t>(max_size, std::numeric_limits<git_off_t>::max()));
}

bool is_binary_patch(git_patch* patch) {
    const git_diff_delta* delta = git_patch_get_delta(patch);
    return delta != nullptr && (delta->flags & GIT_DIFF_FLAG_BINARY) != 0;
}

Result<TextDiffOrBinary> text_diff_from_patch(git_patch* patch) {
    // A binary patch prints one "Binary files differ" line and no hunks: no text to show.
    if (is_binary_patch(patch)) return TextDiffOrBinary();
    PrintState state;
    // Printing is synchronous, so the state the callback writes to may sit in this stack frame.
    const int rc = git_patch_print(patch, &on_diff_line, &state);
    return finish_print(state, rc);
}

}  // namespace git_logic::diff
