/*
 * Lists the index files of a pack folder and opens each pack on demand. A `PackSet` publishes its
 * current listing through an atomic pointer and carries `Pack` objects over from one listing to
 * the next by path, so what is already open stays open. A `Pack` opens its index, then its file,
 * under a lock, and publishes each through an atomic state that later calls read without locking.
 */
#include "git_logic/objects/pack_set.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>

#include <git2/sys/odb_backend.h>

#include <fmt/format.h>

#include "packs.hpp"

namespace git_logic::objects {

namespace {

std::optional<timespec> changed_at(const std::string& folder) {
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0) return std::nullopt;
    return st.st_mtim;
}

// Two absent times count as equal, so a folder that is still missing is not listed again; one
// absent and one present differ, so its appearing or vanishing is noticed.
bool same_time(const std::optional<timespec>& a, const std::optional<timespec>& b) {
    if (!a || !b) return !a && !b;
    return a->tv_sec == b->tv_sec && a->tv_nsec == b->tv_nsec;
}

}  // namespace

std::string pack_folder_of(std::string_view objects_folder) {
    std::string folder(objects_folder);
    if (folder.empty() || folder.back() != '/') folder += '/';
    return folder + "pack";
}

std::vector<std::string> pack_index_paths(std::string_view objects_folder) {
    const std::string folder = pack_folder_of(objects_folder);
    std::vector<std::string> paths;
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) return paths;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name(entry->d_name);
        // A bare ".idx" is left out: a name must have something before the four characters that
        // Pack::file() cuts off.
        if (name.size() > 4 && name.ends_with(".idx")) paths.push_back(folder + "/" + std::string(name));
    }
    ::closedir(dir);
    // readdir() promises no order; sorting makes it depend on the names alone.
    std::sort(paths.begin(), paths.end());
    return paths;
}

Pack::Pack(std::string index_path) : index_path_(std::move(index_path)) {}

Pack::~Pack() {
    if (reader_ != nullptr) reader_->free(reader_);
}

std::expected<const PackIndex*, OpenFailure> Pack::index() {
    int state = index_state_.load(std::memory_order_acquire);
    if (state == Unopened) {
        const std::lock_guard lock(opening_);
        // Another thread may have finished opening while this one waited for the lock, which
        // already orders the two, so a relaxed load is enough.
        state = index_state_.load(std::memory_order_relaxed);
        if (state == Unopened) {
            auto opened = PackIndex::open(index_path_);
            if (!opened) {
                // The state stays Unopened, so the next call tries again.
                if (opened.error().transient) return std::unexpected(opened.error());
                refusal_ = opened.error().why;
                state = Refused;
            } else {
                index_.emplace(std::move(*opened));
                // The marks start at zero. They must exist before the state says Open, since they
                // are read without the lock from then on.
                checked_ = std::make_unique<std::atomic<std::uint8_t>[]>(index_->object_count() + std::size_t{1});
                state = Open;
            }
            // Pairs with the acquire loads: a thread that sees Open or Refused also sees the
            // members filled in above.
            index_state_.store(state, std::memory_order_release);
        }
    }
    if (state == Refused) return std::unexpected(OpenFailure{refusal_, false});
    return &*index_;
}

std::expected<const PackFile*, OpenFailure> Pack::file() {
    int state = file_state_.load(std::memory_order_acquire);
    if (state == Unopened) {
        // Called before the lock is taken, because index() locks the same `opening_`, which is not
        // recursive.
        const auto index = this->index();
        if (!index) return std::unexpected(index.error());
        const std::lock_guard lock(opening_);
        state = file_state_.load(std::memory_order_relaxed);
        if (state == Unopened) {
            const std::string pack_path = index_path_.substr(0, index_path_.size() - 4) + ".pack";
            auto opened = open_pack_file(pack_path, **index);
            if (!opened) {
                if (opened.error().transient) return std::unexpected(opened.error());
                // Shares `refusal_` with index() without a clash: this point is reached only with
                // the index open, so the text is written at most once.
                refusal_ = opened.error().why;
                state = Refused;
            } else {
                // libgit2 reads this pack alone, once we found it sound; it opens the pack itself.
                git_odb_backend* reader = nullptr;
                // On failure nothing has been stored yet: the mapped pack is dropped with
                // `opened`, the state stays Unopened, and a later call starts over.
                if (git_odb_backend_one_pack(&reader, index_path_.c_str()) < 0) {
                    const git_error* error = git_error_last();
                    OpenFailure failure{fmt::format("the pack {} cannot be opened: {}", opened->name,
                                                    error != nullptr ? error->message : "no reason given"),
                                        true};
                    git_error_clear();
                    return std::unexpected(std::move(failure));
                }
                reader_ = reader;
                file_.emplace(std::move(*opened));
                state = Open;
            }
            file_state_.store(state, std::memory_order_release);
        }
    }
    if (state == Refused) return std::unexpected(OpenFailure{refusal_, false});
    return &*file_;
}

// Needs index() to have succeeded, as the marks are made there. Relaxed order is enough because a
// mark publishes no other data.
bool Pack::chain_checked(std::uint32_t position) const { return checked_[position].load(std::memory_order_relaxed) != 0; }

void Pack::set_chain_checked(std::uint32_t position) { checked_[position].store(1, std::memory_order_relaxed); }

void Pack::prefetch(const git_oid& id) const {
    const PackIndex* index = open_index();
    if (index == nullptr) return;
    const std::uint32_t guess = index->prefetch(id);
    // The marks are made with the index (before it is told open), one more than its objects.
    if (guess < index->object_count()) __builtin_prefetch(&checked_[guess]);
}

// Lists at once, so `current_` is set before packs() or refresh() dereferences it unchecked.
PackSet::PackSet(std::string objects_folder) : objects_(std::move(objects_folder)) {
    kept_.push_back(list(nullptr));
    current_.store(kept_.back().get(), std::memory_order_release);
}

PackSet::~PackSet() = default;

std::unique_ptr<PackSet::Listing> PackSet::list(const Listing* previous) const {
    auto listing = std::make_unique<Listing>();
    // The time is taken before the folder is read. A pack added in between leaves an older time
    // here, so the next refresh() lists again; taken afterwards, the time could hide that pack.
    listing->changed = changed_at(pack_folder_of(objects_));
    std::map<std::string, std::shared_ptr<Pack>> known;
    if (previous != nullptr)
        for (const auto& pack : previous->packs) known.emplace(pack->index_path(), pack);
    for (std::string& path : pack_index_paths(objects_)) {
        const auto kept = known.find(path);
        listing->packs.push_back(kept != known.end() ? kept->second : std::make_shared<Pack>(std::move(path)));
    }
    return listing;
}

void PackSet::refresh() {
    // The folder's time is read outside the lock: nothing is listed while it has not changed.
    const Listing* current = current_.load(std::memory_order_acquire);
    if (same_time(changed_at(pack_folder_of(objects_)), current->changed)) return;
    const std::lock_guard lock(listing_);
    // Loaded again under the lock: another thread may have listed meanwhile, and its `Pack`
    // objects must be carried over rather than made twice.
    current = current_.load(std::memory_order_acquire);
    // Growing the vector moves the owning pointers, not the listings, so references that readers
    // hold stay valid.
    kept_.push_back(list(current));
    current_.store(kept_.back().get(), std::memory_order_release);
}

}  // namespace git_logic::objects
