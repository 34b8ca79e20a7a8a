#include "git_logic/history/history_walk.hpp"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <utility>

#include "git_logic/history/plain_commit.hpp"

namespace git_logic::history {

using repository::CommitHandle;
using repository::ObjectHandle;

using shared_contracts::BackendError;
using shared_contracts::ObjectId;

namespace {

// The ids listed in "shallow" in the git folder: commits whose parents a shallow clone left out.
std::vector<ObjectId> shallow_boundary(git_repository* repository) {
    std::vector<ObjectId> ids;
    std::ifstream file(std::filesystem::path(git_repository_commondir(repository)) / "shallow");
    for (std::string line; std::getline(file, line);)
        if (auto id = ObjectId::from_hex(line)) ids.push_back(*id);
    std::sort(ids.begin(), ids.end());
    return ids;
}

}  // namespace

shared_contracts::Result<HistoryWalk> HistoryWalk::start(git_repository* repository, const ObjectId& start,
                                                         git_repository* folder) {
    const git_oid raw = start.to_git_oid();
    git_object* found = nullptr;
    if (const int rc = git_object_lookup(&found, repository, &raw, GIT_OBJECT_ANY); rc < 0) {
        BackendError error = BackendError::from_git_error(rc);
        if (rc != GIT_ENOTFOUND)
            if (auto lenient = read_lenient_commit(repository, start)) {
                // The start commit itself is one libgit2 cannot parse.
                HistoryWalk walk(repository);
                walk.mark_reached(start);
                walk.wait(start, lenient->time, nullptr, std::move(lenient->record));
                return walk;
            }
        return std::unexpected(std::move(error));
    }
    const ObjectHandle object(found);
    git_object* peeled = nullptr;
    if (const int rc = git_object_peel(&peeled, object.get(), GIT_OBJECT_COMMIT); rc < 0) {
        if (rc == GIT_ENOTFOUND || rc == GIT_EINVALIDSPEC || rc == GIT_EPEEL)
            git_error_set_str(GIT_ERROR_INVALID, "object is not a committish");
        return std::unexpected(BackendError::from_git_error(rc));
    }
    HistoryWalk walk(repository);
    if (!folder) folder = repository;
    if (git_repository_is_shallow(folder) == 1) walk.cut_ = shallow_boundary(folder);
    CommitHandle commit(reinterpret_cast<git_commit*>(peeled));
    const ObjectId id = ObjectId::from_git_oid(*git_commit_id(commit.get()));
    walk.mark_reached(id);
    const std::int64_t time = git_commit_time(commit.get());
    walk.wait(id, time, std::move(commit), nullptr);
    return walk;
}

void HistoryWalk::wait(const ObjectId& id, std::int64_t time, CommitHandle commit,
                       std::shared_ptr<const shared_contracts::CachedCommit> record) {
    waiting_.push_back(Waiting{time, reached_++, id, std::move(commit), std::move(record)});
    std::push_heap(waiting_.begin(), waiting_.end(), later_first);
}

void HistoryWalk::mark_reached(const ObjectId& id) {
    const auto place = reader_.place_of(id.to_git_oid());
    seen_.insert(place, id, place ? reader_.objects_in(*place) : 0);
}

bool HistoryWalk::reach(const ObjectId& id, const std::optional<objects::WholeCommitReader::Place>& place, int* error) {
    const git_oid raw = id.to_git_oid();
    // The common case: a commit stored whole in a sound pack, in the form git writes.
    // Each parent is looked up right after this commit is read: what that lookup touches is
    // fetched while the rest of this commit is read.
    const ParentSeen seen{[](void* walk, const ObjectId& parent) {
                              auto& self = *static_cast<HistoryWalk*>(walk);
                              self.seen_.prefetch(self.reader_.prefetch(parent.to_git_oid()), parent);
                          },
                          this};
    if (const auto bytes = reader_.read(raw, place))
        if (auto plain = parse_plain_commit(id, *bytes, seen)) {
            wait(id, plain->time, nullptr, std::move(plain->record));
            return true;
        }
    git_commit* read = nullptr;
    if (const int rc = git_commit_lookup(&read, repository_, &raw); rc < 0) {
        // A parent that is missing stays unreached: a later child of it fails the same way.
        // One that is there but that libgit2 cannot parse is read as git reads it.
        std::optional<LenientCommit> lenient;
        if (rc != GIT_ENOTFOUND) {
            // Kept for the error step should the raw object be no better.
            const shared_contracts::GitError error = shared_contracts::GitError::last(rc);
            lenient = read_lenient_commit(repository_, id);
            if (!lenient) git_error_set_str(error.klass, error.message.c_str());
        }
        if (!lenient) {
            *error = rc;
            return false;
        }
        wait(id, lenient->time, nullptr, std::move(lenient->record));
        return true;
    }
    CommitHandle commit(read);
    const std::int64_t time = git_commit_time(commit.get());
    wait(id, time, std::move(commit), nullptr);
    return true;
}

HistoryWalk::Step HistoryWalk::next() {
    if (waiting_.empty()) return {};
    std::pop_heap(waiting_.begin(), waiting_.end(), later_first);
    Waiting top = std::move(waiting_.back());
    waiting_.pop_back();
    const bool cut = !cut_.empty() && std::binary_search(cut_.begin(), cut_.end(), top.id);
    const unsigned parents = cut ? 0
                             : top.commit ? git_commit_parentcount(top.commit.get())
                                          : static_cast<unsigned>(top.record->parent_oids.size());
    for (unsigned i = 0; i < parents; ++i) {
        const ObjectId parent =
            top.commit ? ObjectId::from_git_oid(*git_commit_parent_id(top.commit.get(), i)) : top.record->parent_oids[i];
        // The null id names nothing to read.
        if (parent.is_zero()) continue;
        const auto place = reader_.place_of(parent.to_git_oid());
        if (seen_.contains(place, parent)) continue;
        int rc = 0;
        if (!reach(parent, place, &rc)) return Step{StepKind::Error, top.id, nullptr, rc, nullptr};
        seen_.insert(place, parent, place ? reader_.objects_in(*place) : 0);
    }
    return Step{StepKind::Commit, top.id, std::move(top.commit), 0, std::move(top.record)};
}

}  // namespace git_logic::history
