#include "git_logic/objects/object_readers.hpp"

#include <string>

#include <git2/sys/odb_backend.h>

#include "object_backends.hpp"

namespace git_logic::objects {

namespace {

// libgit2 asks its backends in order of priority, highest first: its pack reader is 2 and its
// loose one 1. The chain check comes before any pack is read; the loose reader beside the pack
// reader, ahead of libgit2's loose one.
constexpr int kDeltaChainPriority = 3;
constexpr int kLooseReaderPriority = 2;

void add_backend(git_odb* odb, git_odb_backend* backend, int priority) {
    if (backend == nullptr) return;
    if (git_odb_add_backend(odb, backend, priority) < 0) {
        backend->free(backend);
        git_error_clear();
    }
}

void install_readers(git_repository* repository) {
    git_odb* odb = nullptr;
    if (git_repository_odb(&odb, repository) < 0) {
        git_error_clear();
        return;
    }
    const std::string objects = std::string(git_repository_commondir(repository)) + "objects/";
    add_backend(odb, new_delta_chain_check(objects), kDeltaChainPriority);
    add_backend(odb, new_loose_reader(objects), kLooseReaderPriority);
    git_odb_free(odb);
}

}  // namespace

int open_repository_with_readers(git_repository** out, const char* path, unsigned int flags, const char* ceiling_dirs) {
    const int rc = git_repository_open_ext(out, path, flags, ceiling_dirs);
    if (rc == 0 && out != nullptr && *out != nullptr) install_readers(*out);
    return rc;
}

}  // namespace git_logic::objects
