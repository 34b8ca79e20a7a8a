#pragma once
// The packs of one objects folder, for every reader of ours (pack_set.cpp): listed when the
// folder is opened and again only when an object is not found and the pack folder changed (as
// git looks for new packs), each index mapped once, each pack opened, checked against its index
// and mapped once, at its first use. A reader takes the packs as last listed without a lock, and
// reads an index or a pack without a system call once it is open. What an index or a pack was
// refused for is kept: it is an error for every lookup that needs it. A failure that is only the
// system being short of something now (no file descriptor, no memory) is tried again at the next
// lookup.
#include <git2.h>

#include <atomic>
#include <cstdint>
#include <ctime>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "pack_index.hpp"

namespace git_logic::objects {

class Pack {
public:
    explicit Pack(std::string index_path);
    ~Pack();
    Pack(const Pack&) = delete;
    Pack& operator=(const Pack&) = delete;

    const std::string& index_path() const { return index_path_; }
    // The index, opened at the first call; the failure that refuses it.
    std::expected<const PackIndex*, OpenFailure> index();
    // The index when it is open already, else null (never opens it).
    const PackIndex* open_index() const {
        return index_state_.load(std::memory_order_acquire) == Open ? &*index_ : nullptr;
    }
    // The pack file and libgit2's reader of this one pack, opened at the first call once the
    // index is; the failure that refuses them.
    std::expected<const PackFile*, OpenFailure> file();
    // libgit2's reader of this pack alone; only once file() succeeded.
    git_odb_backend* reader() const { return reader_; }
    // Whether the chain of delta bases of the entry at `position` was found to end.
    bool chain_checked(std::uint32_t position) const;
    void set_chain_checked(std::uint32_t position);
    // Where a look-up of `id` goes first, loaded ahead (PackIndex::prefetch, and the mark of its
    // chain beside it); only once the index is open, never opening anything.
    void prefetch(const git_oid& id) const;

private:
    enum State : int { Unopened, Open, Refused };
    std::string index_path_;
    std::mutex opening_;  // only while opening: never once open
    std::atomic<int> index_state_{Unopened};
    std::atomic<int> file_state_{Unopened};
    std::optional<PackIndex> index_;
    std::optional<PackFile> file_;
    std::string refusal_;
    git_odb_backend* reader_ = nullptr;
    std::unique_ptr<std::atomic<std::uint8_t>[]> checked_;
};

class PackSet {
public:
    explicit PackSet(std::string objects_folder);
    ~PackSet();
    PackSet(const PackSet&) = delete;
    PackSet& operator=(const PackSet&) = delete;

    // The packs as last listed. They stay valid while the set lives.
    const std::vector<std::shared_ptr<Pack>>& packs() const { return current_.load(std::memory_order_acquire)->packs; }
    // Lists the pack folder again when it changed since it was last listed.
    void refresh();

private:
    struct Listing {
        std::vector<std::shared_ptr<Pack>> packs;
        std::optional<timespec> changed;  // the pack folder's mtime when listed
    };
    std::unique_ptr<Listing> list(const Listing* previous) const;

    std::string objects_;
    std::mutex listing_;                          // only while listing
    std::vector<std::unique_ptr<Listing>> kept_;  // every listing, for readers still holding one
    std::atomic<const Listing*> current_;
};

}  // namespace git_logic::objects
