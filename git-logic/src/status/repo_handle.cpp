#include "git_logic/status/repo_handle.hpp"

#include <git2/sys/repository.h>

#include "git_logic/objects/loose_objects.hpp"

namespace git_logic::status {

std::string last_git_message() {
    const git_error* err = git_error_last();
    std::string text = err && err->message ? err->message : "unknown error";
    git_error_clear();
    return text;
}

RepoHandle RepoHandle::open(const std::string& path) {
    git_repository* repo = nullptr;
    if (git_repository_open_ext(&repo, path.c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr) < 0) return {};
    RepoHandle handle(repo);
    objects::guard_loose_object_reads(repo);
    git_index* empty = nullptr;
    if (git_index_new(&empty) == 0) {
        git_repository_set_index(repo, empty);
        git_index_free(empty);
    }
    return handle;
}

}  // namespace git_logic::status
