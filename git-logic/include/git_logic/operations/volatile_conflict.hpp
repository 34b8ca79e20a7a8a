#pragma once
// The in-memory conflict of the operation that is paused on it, published for the conflict
// diff command. One cache per open repository: the runner replaces its content when a pass
// pauses on an in-memory conflict; the command processor empties it when the operation ends
// or the processor locks itself; the conflict diff command reads it.
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "git_logic/sequencer/conflict_file_record.hpp"
#include "shared_contracts/object_id.hpp"

namespace git_logic::operations {

struct VolatileConflict {
    std::string op_key;
    std::vector<sequencer::ConflictFileRecord> changed_files;
    shared_contracts::ObjectId commit_being_applied_oid;
    shared_contracts::ObjectId original_parent_oid;
    friend bool operator==(const VolatileConflict&, const VolatileConflict&) = default;
};

class VolatileConflictCache {
public:
    // Replaces whatever the cache holds. `while_locked` runs with the write lock still held.
    template <class F>
    void replace(VolatileConflict entry, F&& while_locked) {
        std::optional<VolatileConflict> previous;
        {
            std::unique_lock lock(mutex_);
            previous = std::exchange(entry_, std::move(entry));
            while_locked();
        }
        // `previous` is released here, outside the lock.
    }
    void replace(VolatileConflict entry) {
        replace(std::move(entry), [] {});
    }

    void clear() {
        std::optional<VolatileConflict> previous;
        std::unique_lock lock(mutex_);
        previous.swap(entry_);
    }

    // `read(const std::optional<VolatileConflict>&)` under the read lock.
    template <class F>
    decltype(auto) read(F&& read) const {
        std::shared_lock lock(mutex_);
        return read(entry_);
    }

    std::optional<VolatileConflict> snapshot() const {
        std::shared_lock lock(mutex_);
        return entry_;
    }

private:
    mutable std::shared_mutex mutex_;
    std::optional<VolatileConflict> entry_;
};

using VolatileConflictCacheHandle = std::shared_ptr<VolatileConflictCache>;

}  // namespace git_logic::operations
