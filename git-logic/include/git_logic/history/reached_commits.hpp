#pragma once
// The commits a history walk has reached. A commit the walk's reader places in a pack (a pack
// of the listing the reader was made with, and a position in its index, an answer that cannot
// change while the walk lives: whole_commits.hpp) is one bit of a bitmap per pack, a few hundred
// kilobytes for millions of objects that stay in the processor's caches; any other (loose, in a
// pack listed later, behind an index that could not be opened) is kept by its id in a hash set.
// An id is looked for in both: the reader may place an id it could not place before (an index
// that failed for want of file descriptors opens later), and never changes a place it gave.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <vector>

#include "git_logic/objects/whole_commits.hpp"
#include "shared_contracts/object_id.hpp"

namespace git_logic::history {

class ReachedCommits {
public:
    using Place = objects::WholeCommitReader::Place;

    // `place` is the reader's answer for `id`.
    bool contains(const std::optional<Place>& place, const shared_contracts::ObjectId& id) const {
        if (place && place->pack < bits_.size()) {
            const auto& words = bits_[place->pack];
            if (!words.empty() && (words[place->position >> 6] >> (place->position & 63) & 1) != 0) return true;
        }
        return ids_.contains(id);
    }
    // `objects` is the number of ids in the index of the pack `place` names.
    void insert(const std::optional<Place>& place, const shared_contracts::ObjectId& id, std::uint32_t objects) {
        if (!place) {
            ids_.insert(id);
            return;
        }
        if (place->pack >= bits_.size()) bits_.resize(place->pack + std::size_t{1});
        auto& words = bits_[place->pack];
        if (words.empty()) words.resize((std::size_t{objects} + 63) / 64);
        words[place->position >> 6] |= std::uint64_t{1} << (place->position & 63);
    }
    // Asks the processor to load where contains(place, id) looks, for a place guessed to within
    // a few positions, and in the set when it holds ids.
    void prefetch(const std::optional<Place>& guess, const shared_contracts::ObjectId& id) const {
        if (guess && guess->pack < bits_.size() && !bits_[guess->pack].empty())
            __builtin_prefetch(&bits_[guess->pack][guess->position >> 6]);
        ids_.prefetch(id);
    }

private:
    // Ids by open addressing; the all-zero id is kept apart as the empty mark.
    class IdSet {
    public:
        bool contains(const shared_contracts::ObjectId& id) const;
        void insert(const shared_contracts::ObjectId& id);  // an id not yet in the set
        void prefetch(const shared_contracts::ObjectId& id) const;

    private:
        struct Free {
            void operator()(shared_contracts::ObjectId* p) const { std::free(p); }
        };
        std::size_t slot_of(const shared_contracts::ObjectId& id) const;  // its slot, or the empty one for it
        void grow();
        // Zeroed memory from calloc (a large table is fresh, untouched pages, on huge pages).
        std::unique_ptr<shared_contracts::ObjectId[], Free> slots_;
        std::size_t slot_count_ = 0;
        std::size_t count_ = 0;
        bool zero_ = false;
    };

    std::vector<std::vector<std::uint64_t>> bits_;  // by the pack's number in the reader's listing
    IdSet ids_;
};

}  // namespace git_logic::history
