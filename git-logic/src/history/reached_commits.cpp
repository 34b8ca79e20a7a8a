#include "git_logic/history/reached_commits.hpp"

#include <algorithm>
#include <cstring>
#include <functional>
#include <new>
#include <type_traits>
#include <utility>

#include "git_logic/huge_pages.hpp"

namespace git_logic::history {

using shared_contracts::ObjectId;

namespace {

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

std::size_t ReachedCommits::IdSet::slot_of(const ObjectId& id) const {
    const std::size_t mask = slot_count_ - 1;
    std::size_t i = std::hash<ObjectId>{}(id) & mask;
    while (!empty_slot(slots_[i]) && !same_id(slots_[i], id)) i = (i + 1) & mask;
    return i;
}

bool ReachedCommits::IdSet::contains(const ObjectId& id) const {
    if (count_ == 0) return zero_ && empty_slot(id);
    if (empty_slot(id)) return zero_;
    return same_id(slots_[slot_of(id)], id);
}

void ReachedCommits::IdSet::insert(const ObjectId& id) {
    if (empty_slot(id)) {
        zero_ = true;
        return;
    }
    // At most two thirds full.
    if (3 * (count_ + 1) > 2 * slot_count_) grow();
    slots_[slot_of(id)] = id;
    ++count_;
}

void ReachedCommits::IdSet::prefetch(const ObjectId& id) const {
    if (count_ != 0) __builtin_prefetch(&slots_[std::hash<ObjectId>{}(id) & (slot_count_ - 1)]);
}

void ReachedCommits::IdSet::grow() {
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

}  // namespace git_logic::history
