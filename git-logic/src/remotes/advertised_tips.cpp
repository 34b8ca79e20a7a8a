#include "git_logic/remotes/advertised_tips.hpp"

#include <cstring>

#include "git_logic/repository/git_handles.hpp"

namespace git_logic::remotes {

namespace {

// Whether libgit2 can read the tip `id` as the push will: nothing to read when the repository
// lacks it, else the commit it is (or peels to) parsed whole.
bool readable_tip(git_repository* repo, const git_oid& id) {
    git_odb* raw_odb = nullptr;
    if (git_repository_odb(&raw_odb, repo) < 0) {
        git_error_clear();
        return true;
    }
    const repository::OdbHandle odb(raw_odb);
    if (!git_odb_exists(raw_odb, &id)) return true;
    git_object* raw = nullptr;
    if (git_object_lookup(&raw, repo, &id, GIT_OBJECT_ANY) < 0) {
        git_error_clear();
        return false;
    }
    const repository::ObjectHandle object(raw);
    if (git_object_type(raw) != GIT_OBJECT_COMMIT && git_object_type(raw) != GIT_OBJECT_TAG) return true;
    git_object* raw_commit = nullptr;
    if (const int rc = git_object_peel(&raw_commit, raw, GIT_OBJECT_COMMIT); rc < 0) {
        git_error_clear();
        return rc == GIT_EPEEL || rc == GIT_ENOTFOUND;  // a tag of a tree or blob: never walked
    }
    git_object_free(raw_commit);
    return true;
}

}  // namespace

std::size_t set_aside_unreadable_tips(git_remote* remote) {
    git_repository* repo = remote ? git_remote_owner(remote) : nullptr;
    const git_remote_head** heads = nullptr;
    size_t count = 0;
    if (!repo || git_remote_ls(&heads, &count, remote) < 0) {
        git_error_clear();
        return 0;
    }
    std::size_t set_aside = 0;
    for (size_t i = 0; i < count; ++i) {
        // The listing belongs to the connection, which the push reads again for its pack.
        auto* head = const_cast<git_remote_head*>(heads[i]);
        if (git_oid_is_zero(&head->oid) || readable_tip(repo, head->oid)) continue;
        std::memset(&head->oid, 0, sizeof head->oid);
        ++set_aside;
    }
    return set_aside;
}

}  // namespace git_logic::remotes
