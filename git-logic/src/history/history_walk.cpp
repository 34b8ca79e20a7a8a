#include "git_logic/history/history_walk.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <new>
#include <string>
#include <type_traits>
#include <utility>

#include "git_logic/history/plain_commit.hpp"
#include "git_logic/huge_pages.hpp"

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

// The probes of the table, inlined: a probe is one load of a slot that is most likely not in the
// cache, and the comparisons stay on the bytes already loaded (no out-of-line calls per slot).
bool empty_slot(const ObjectId& slot) {
    const auto& b = slot.bytes();
    std::uint64_t head = 0, middle = 0;
    std::uint32_t tail = 0;
    std::memcpy(&head, b.data(), 8);
    std::memcpy(&middle, b.data() + 8, 8);
    std::memcpy(&tail, b.data() + 16, 4);
    return (head | middle | tail) == 0;
}

bool same_id(const ObjectId& a, const ObjectId& b) { return std::memcmp(a.bytes().data(), b.bytes().data(), ObjectId::kSize) == 0; }

}  // namespace

std::size_t HistoryWalk::ReachedSet::slot_of(const ObjectId& id) const {
    const std::size_t mask = slot_count_ - 1;
    std::size_t i = std::hash<ObjectId>{}(id) & mask;
    while (!empty_slot(slots_[i]) && !same_id(slots_[i], id)) i = (i + 1) & mask;
    return i;
}

bool HistoryWalk::ReachedSet::contains(const ObjectId& id) const {
    if (empty_slot(id)) return zero_;
    return slot_count_ != 0 && same_id(slots_[slot_of(id)], id);
}

void HistoryWalk::ReachedSet::insert(const ObjectId& id) {
    if (empty_slot(id)) {
        zero_ = true;
        return;
    }
    // At most two thirds full.
    if (3 * (count_ + 1) > 2 * slot_count_) grow();
    slots_[slot_of(id)] = id;
    ++count_;
}

void HistoryWalk::ReachedSet::prefetch(const ObjectId& id) const {
    if (slot_count_ != 0) __builtin_prefetch(&slots_[std::hash<ObjectId>{}(id) & (slot_count_ - 1)]);
}

ObjectId* HistoryWalk::ReachedSet::slot_for_new(const ObjectId& id) {
    if (3 * (count_ + 1) > 2 * slot_count_) grow();
    ObjectId& slot = slots_[slot_of(id)];
    return empty_slot(slot) ? &slot : nullptr;
}

void HistoryWalk::ReachedSet::grow() {
    // ObjectId is plain bytes and all-zero is the empty mark, so calloc's zeroed memory is an
    // empty table; deep in a long history this is tens of megabytes, faulted in 2 MiB at a time.
    static_assert(std::is_trivially_copyable_v<ObjectId>);
    const std::size_t count = std::max<std::size_t>(1024, slot_count_ * 2);
    auto* raw = static_cast<ObjectId*>(std::calloc(count, sizeof(ObjectId)));
    if (!raw) throw std::bad_alloc();
    advise_huge_pages(raw, count * sizeof(ObjectId));
    std::unique_ptr<ObjectId[], Free> old(raw);
    old.swap(slots_);
    const std::size_t old_count = std::exchange(slot_count_, count);
    for (std::size_t i = 0; i < old_count; ++i)
        if (!empty_slot(old[i])) slots_[slot_of(old[i])] = old[i];
}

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
                walk.seen_.insert(start);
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
    walk.seen_.insert(id);
    const std::int64_t time = git_commit_time(commit.get());
    walk.wait(id, time, std::move(commit), nullptr);
    return walk;
}

void HistoryWalk::wait(const ObjectId& id, std::int64_t time, CommitHandle commit,
                       std::shared_ptr<const shared_contracts::CachedCommit> record) {
    waiting_.push_back(Waiting{time, reached_++, id, std::move(commit), std::move(record)});
    std::push_heap(waiting_.begin(), waiting_.end(), later_first);
}

bool HistoryWalk::reach(const ObjectId& id, int* error) {
    const git_oid raw = id.to_git_oid();
    // The common case: a commit stored whole in a sound pack, in the form git writes.
    // Each parent is looked up right after this commit is read: what that lookup touches is
    // fetched while the rest of this commit is read.
    const ParentSeen seen{[](void* walk, const ObjectId& parent) {
                              auto& self = *static_cast<HistoryWalk*>(walk);
                              self.seen_.prefetch(parent);
                              self.reader_.prefetch(parent.to_git_oid());
                          },
                          this};
    if (const auto bytes = reader_.read(raw))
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
        ObjectId* const slot = seen_.slot_for_new(parent);
        if (slot == nullptr) continue;
        int rc = 0;
        if (!reach(parent, &rc)) return Step{StepKind::Error, top.id, nullptr, rc, nullptr};
        seen_.fill(slot, parent);
    }
    return Step{StepKind::Commit, top.id, std::move(top.commit), 0, std::move(top.record)};
}

}  // namespace git_logic::history
