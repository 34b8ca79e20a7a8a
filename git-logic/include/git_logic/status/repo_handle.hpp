#pragma once
// Small owners of the libgit2 objects the status scan opens per thread.
#include <git2.h>

#include <memory>
#include <string>

namespace git_logic::status {

// libgit2's last error message of this thread (cleared), or "unknown error".
std::string last_git_message();

class RepoHandle {
public:
    RepoHandle() = default;
    explicit RepoHandle(git_repository* r) : repo_(r, &git_repository_free) {}
    // Opens the repository at a working or Git directory without searching upward. Each scan thread opens
    // its own: libgit2 handles are not shared between threads. The handle's index is replaced
    // by an empty in-memory one, so attribute lookups never load the (possibly large) index
    // file once per thread.
    static RepoHandle open(const std::string& path);
    git_repository* get() const { return repo_.get(); }
    explicit operator bool() const { return static_cast<bool>(repo_); }

private:
    std::unique_ptr<git_repository, void (*)(git_repository*)> repo_{nullptr, &git_repository_free};
};

}  // namespace git_logic::status
