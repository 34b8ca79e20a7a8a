#include "git_logic/remotes/local_fetch_pack.hpp"

#include <cstdint>
#include <optional>
#include <vector>

#include "git_logic/oid_set.hpp"
#include "git_logic/repository/git_handles.hpp"

namespace git_logic::remotes {
namespace {

using repository::CommitHandle;
using repository::ObjectHandle;
using repository::OdbHandle;
using repository::RevwalkHandle;
using repository::TreeHandle;

// A commit the source may not have (the fetching repository's own, or one it got elsewhere)
// leaves nothing out; so does a reference naming something other than a commit or a tag of
// one (git's negotiation does not walk from those either).
int hide_if_known(git_revwalk* walk, const git_oid& id) {
    const int rc = git_revwalk_hide(walk, &id);
    if (rc == GIT_ENOTFOUND || rc == GIT_EINVALIDSPEC || rc == GIT_EPEEL) {
        git_error_clear();
        return 0;
    }
    return rc;
}

int hide_reference(git_reference* reference, void* payload) {
    int rc = 0;
    if (git_reference_type(reference) == GIT_REFERENCE_DIRECT)
        rc = hide_if_known(static_cast<git_revwalk*>(payload), *git_reference_target(reference));
    git_reference_free(reference);
    return rc;
}

class Selection {
public:
    Selection(FetchedObjects& out, git_repository* source, git_repository* receiver, git_odb* receiver_odb)
        : out_(out), source_(source), receiver_(receiver), receiver_odb_(receiver_odb) {}

    // A wanted object: tags alone down to what they name; commits wait for the walk; a tree
    // or blob the fetching repository lacks goes with all it holds.
    int want(git_oid id) {
        while (!receiver_has(id)) {
            git_object* raw = nullptr;
            if (const int rc = git_object_lookup(&raw, source_, &id, GIT_OBJECT_ANY); rc < 0) return rc;
            ObjectHandle object(raw);
            switch (git_object_type(object.get())) {
            case GIT_OBJECT_TAG:
                if (const int rc = insert(id); rc < 0) return rc;
                id = *git_tag_target_id(reinterpret_cast<git_tag*>(object.get()));
                continue;
            case GIT_OBJECT_COMMIT:
                tips_.push_back(id);
                return 0;
            case GIT_OBJECT_TREE:
                return insert_tree(id);
            default:
                return insert_blob(id);
            }
        }
        return 0;
    }

    // The commits of the wanted tips that no reference of the fetching repository reaches,
    // then each with its new trees and blobs.
    int add_commits() {
        if (tips_.empty()) return 0;
        if (const int rc = list_new_commits(); rc < 0) return rc;
        if (new_commits_.empty()) return 0;
        return insert_new_commits();
    }

    // A tag of the source that names (through any tags) what the fetching repository has or
    // is about to get: its tag objects that the fetching repository lacks.
    int follow(git_oid id) {
        std::vector<git_oid> chain;
        bool followed = false;
        while (true) {
            if (receiver_has(id)) {
                followed = true;
                break;
            }
            git_object* raw = nullptr;
            if (const int rc = git_object_lookup(&raw, source_, &id, GIT_OBJECT_ANY); rc < 0) return rc;
            ObjectHandle object(raw);
            if (git_object_type(object.get()) != GIT_OBJECT_TAG) {
                followed = new_commits_.contains(id);
                break;
            }
            chain.push_back(id);
            id = *git_tag_target_id(reinterpret_cast<git_tag*>(object.get()));
        }
        if (!followed) return 0;
        for (const git_oid& tag : chain)
            if (const int rc = insert(tag); rc < 0) return rc;
        return 0;
    }

private:
    bool receiver_has(const git_oid& id) const { return git_odb_exists(receiver_odb_, &id) == 1; }

    int list_new_commits() {
        git_revwalk* raw = nullptr;
        if (const int rc = git_revwalk_new(&raw, source_); rc < 0) return rc;
        RevwalkHandle walk(raw);
        for (const git_oid& tip : tips_)
            if (const int rc = git_revwalk_push(walk.get(), &tip); rc < 0) return rc;
        if (const int rc = git_reference_foreach(receiver_, hide_reference, walk.get()); rc < 0) return rc;
        git_oid id;
        int rc = 0;
        while ((rc = git_revwalk_next(&id, walk.get())) == 0) new_commits_.insert(id);
        return rc == GIT_ITEROVER ? 0 : rc;
    }

    // Walked again from the tips with only the commits just below the new ones hidden: the
    // pack builder leaves out what those commits' trees hold, and no more trees need reading.
    int insert_new_commits() {
        git_revwalk* raw = nullptr;
        if (const int rc = git_revwalk_new(&raw, source_); rc < 0) return rc;
        RevwalkHandle walk(raw);
        git_revwalk_sorting(walk.get(), GIT_SORT_TIME);
        OidSet edges;
        for (const git_oid& id : new_commits_) {
            git_commit* commit_raw = nullptr;
            if (const int rc = git_commit_lookup(&commit_raw, source_, &id); rc < 0) return rc;
            CommitHandle commit(commit_raw);
            for (unsigned i = 0; i < git_commit_parentcount(commit.get()); ++i) {
                const git_oid& parent = *git_commit_parent_id(commit.get(), i);
                if (!new_commits_.contains(parent) && edges.insert(parent).second)
                    if (const int rc = hide_if_known(walk.get(), parent); rc < 0) return rc;
            }
        }
        for (const git_oid& tip : tips_)
            if (new_commits_.contains(tip))
                if (const int rc = git_revwalk_push(walk.get(), &tip); rc < 0) return rc;
        // What the trees of the commits just below hold is not sent again.
        for (const git_oid& edge : edges) {
            git_commit* commit_raw = nullptr;
            if (git_commit_lookup(&commit_raw, source_, &edge) < 0) {
                git_error_clear();  // the fetching repository's own commit: the source has nothing of it
                continue;
            }
            CommitHandle commit(commit_raw);
            if (const int rc = mark_known(*git_commit_tree_id(commit.get())); rc < 0) return rc;
        }
        git_oid id;
        int rc = 0;
        while ((rc = git_revwalk_next(&id, walk.get())) == 0) {
            if (const int inserted = insert(id); inserted < 0) return inserted;
            git_commit* commit_raw = nullptr;
            if (const int looked = git_commit_lookup(&commit_raw, source_, &id); looked < 0) return looked;
            CommitHandle commit(commit_raw);
            if (const int inserted = insert_tree(*git_commit_tree_id(commit.get())); inserted < 0) return inserted;
        }
        return rc == GIT_ITEROVER ? 0 : rc;
    }

    // Every tree and blob below `id` is one the fetching repository has.
    int mark_known(const git_oid& id) {
        if (!seen_.insert(id).second) return 0;
        git_tree* raw = nullptr;
        if (const int rc = git_tree_lookup(&raw, source_, &id); rc < 0) return rc;
        TreeHandle tree(raw);
        for (size_t i = 0; i < git_tree_entrycount(tree.get()); ++i) {
            const git_tree_entry* entry = git_tree_entry_byindex(tree.get(), i);
            if (git_tree_entry_type(entry) == GIT_OBJECT_TREE) {
                if (const int rc = mark_known(*git_tree_entry_id(entry)); rc < 0) return rc;
            } else if (git_tree_entry_type(entry) == GIT_OBJECT_BLOB) {
                seen_.insert(*git_tree_entry_id(entry));
            }
        }
        return 0;
    }

    // A tree with every tree and blob below it not yet chosen or known.
    int insert_tree(const git_oid& id) {
        if (!seen_.insert(id).second) return 0;
        if (const int rc = insert(id); rc < 0) return rc;
        git_tree* raw = nullptr;
        if (const int rc = git_tree_lookup(&raw, source_, &id); rc < 0) return rc;
        TreeHandle tree(raw);
        for (size_t i = 0; i < git_tree_entrycount(tree.get()); ++i) {
            const git_tree_entry* entry = git_tree_entry_byindex(tree.get(), i);
            const git_object_t type = git_tree_entry_type(entry);
            int rc = 0;
            if (type == GIT_OBJECT_TREE) rc = insert_tree(*git_tree_entry_id(entry));
            else if (type == GIT_OBJECT_BLOB && seen_.insert(*git_tree_entry_id(entry)).second)
                rc = insert_blob(*git_tree_entry_id(entry));
            if (rc < 0) return rc;
        }
        return 0;
    }

    // A blob goes as the source stores it, however large (reused_pack.hpp).
    int insert_blob(const git_oid& id) { return insert(id); }

    int insert(const git_oid& id) {
        if (inserted_.insert(id).second) out_.objects.push_back(id);
        return 0;
    }

    FetchedObjects& out_;
    git_repository* source_;
    git_repository* receiver_;
    git_odb* receiver_odb_;
    OidSet inserted_;
    OidSet seen_;  // trees and blobs chosen, or known to the fetching repository
    std::vector<git_oid> tips_;
    OidSet new_commits_;
};

}  // namespace

int add_fetched_objects(FetchedObjects& out, git_repository* source, git_repository* receiver,
                        const LocalFetchRequest& request) {
    git_odb* raw_odb = nullptr;
    if (const int rc = git_repository_odb(&raw_odb, receiver); rc < 0) return rc;
    OdbHandle receiver_odb(raw_odb);
    Selection selection(out, source, receiver, receiver_odb.get());
    for (const git_oid& id : request.wants)
        if (const int rc = selection.want(id); rc < 0) return rc;
    if (const int rc = selection.add_commits(); rc < 0) return rc;
    for (const git_oid& id : request.followed_tags)
        if (const int rc = selection.follow(id); rc < 0) return rc;
    return 0;
}

}  // namespace git_logic::remotes
