/*
 * Opens repositories behind a handle and hands out libgit2's last error as text, clearing it once
 * read.
 */
#include "git_logic/status/repo_handle.hpp"

#include <git2/sys/repository.h>

#include "git_logic/objects/object_readers.hpp"

namespace git_logic::status {

std::string last_git_message() {
    const git_error* err = git_error_last();
    std::string text = err && err->message ? err->message : "unknown error";
    git_error_clear();
    return text;
}

RepoHandle RepoHandle::open(const std::string& path) {
    git_repository* repo = nullptr;
    if (objects::open_repository_with_readers(&repo, path.c_str()) < 0) return {};
    RepoHandle handle(repo);
    // The repository gets an empty in-memory index in place of its own; it holds its own
    // reference, so ours is freed.
    git_index* empty = nullptr;
    if (git_index_new(&empty) == 0) {
        git_repository_set_index(repo, empty);
        git_index_free(empty);
    }
    return handle;
}

}  // namespace git_logic::status
