// libgit2 1.5 follows a pack entry's delta bases without looking back: an entry that is a delta
// of itself, or two that are deltas of each other, keep it reading forever (a header read in
// constant memory, a whole read until memory runs out), and nothing can stop it. This backend
// stands ahead of libgit2's pack reader: for an object found in a pack it follows the bases
// first, each entry once, and refuses a chain that comes back to an entry it has seen. A sound
// chain is passed on to libgit2 to read. What each pack's chains were found sound at is kept, so
// an entry is followed once however often it is read.
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include <git2/sys/odb_backend.h>

#include <fmt/format.h>

#include "git_logic/objects/loose_objects.hpp"
#include "git_logic/objects/pack_set.hpp"
#include "object_backends.hpp"
#include "pack_index.hpp"

namespace git_logic::objects {

namespace {

struct Pack {
    PackIndex index;
    std::optional<PackFile> file;         // opened at its first use
    std::string damage;                   // why it cannot be read, once found
    std::unordered_set<std::uint64_t> sound;  // entries whose chain ends at a stored object
};

struct DeltaChainCheck {
    git_odb_backend parent;
    std::string objects;  // ending in '/'
    std::mutex mutex;
    std::map<std::string, std::unique_ptr<Pack>> packs;  // by the index's path
    std::optional<timespec> listed;                     // the pack folder's mtime when listed
};

std::string hex_of(const git_oid& id) {
    char hex[GIT_OID_HEXSZ + 1] = {};
    git_oid_tostr(hex, sizeof hex, &id);
    return hex;
}

// Lists the pack folder again when it changed since it was last listed.
void refresh_packs(DeltaChainCheck& check) {
    const std::string folder = pack_folder_of(check.objects);
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0) {
        check.packs.clear();
        check.listed.reset();
        return;
    }
    if (check.listed && check.listed->tv_sec == st.st_mtim.tv_sec && check.listed->tv_nsec == st.st_mtim.tv_nsec) return;
    check.listed = st.st_mtim;
    const std::vector<std::string> listed = pack_index_paths(check.objects);
    const std::set<std::string> present(listed.begin(), listed.end());
    std::erase_if(check.packs, [&](const auto& kept) { return !present.contains(kept.first); });
    for (const std::string& path : present) {
        if (check.packs.contains(path)) continue;
        if (auto index = PackIndex::open(path)) check.packs.emplace(path, std::make_unique<Pack>(Pack{std::move(*index), {}, {}, {}}));
    }
}

// Follows the bases of the entry at `offset` of `pack`: nothing when the chain ends at a stored
// object (or leaves the pack, where libgit2 reads no further either), else what is wrong.
std::optional<std::string> check_chain(Pack& pack, const std::string& idx_path, std::uint64_t offset) {
    if (!pack.damage.empty()) return pack.damage;
    if (!pack.file) {
        auto file = open_pack_file(idx_path.substr(0, idx_path.size() - 4) + ".pack", pack.index);
        if (!file) return pack.damage = file.error();
        pack.file = std::move(*file);
    }
    std::vector<std::uint64_t> chain;
    std::unordered_set<std::uint64_t> seen;
    std::uint64_t at = offset;
    while (!pack.sound.contains(at)) {
        if (!seen.insert(at).second)
            return fmt::format("a delta cycle in {}: its chain of delta bases comes back to offset {}",
                               pack.file->name, at);
        chain.push_back(at);
        const auto header = read_entry_header(*pack.file, at);
        if (!header) return header.error();
        if (header->type == PackEntryType::OffsetDelta) {
            at = header->base_offset;
        } else if (header->type == PackEntryType::RefDelta) {
            const auto base = pack.index.find(header->base_id);
            if (!base) break;  // a base outside the pack
            if (!*base) return fmt::format("the base {} in {}: {}", hex_of(header->base_id), pack.file->name, base->error());
            at = **base;
        } else {
            break;
        }
    }
    pack.sound.insert(chain.begin(), chain.end());
    return std::nullopt;
}

bool stored_loose(const DeltaChainCheck& check, const git_oid& id) {
    return ::access(loose_object_path(check.objects, id).c_str(), F_OK) == 0;
}

int check_object(git_odb_backend* backend, const git_oid* id) {
    auto& check = *reinterpret_cast<DeltaChainCheck*>(backend);
    const std::lock_guard lock(check.mutex);
    refresh_packs(check);
    std::optional<std::string> wrong;
    for (auto& [path, pack] : check.packs) {
        const auto offset = pack->index.find(*id);
        if (!offset) continue;
        std::optional<std::string> why = *offset ? check_chain(*pack, path, **offset) : offset->error();
        if (!why) return GIT_PASSTHROUGH;  // sound here: libgit2 reads it
        if (!wrong) wrong = std::move(why);
    }
    // Not in a pack, or only in damaged ones: a sound copy elsewhere is read from there.
    if (!wrong || stored_loose(check, *id)) return GIT_ENOTFOUND;
    git_error_set_str(GIT_ERROR_ODB, fmt::format("the object {} cannot be read: {}", hex_of(*id), *wrong).c_str());
    return GIT_ERROR;
}

int read_object(void**, std::size_t*, git_object_t*, git_odb_backend* backend, const git_oid* id) {
    return check_object(backend, id);
}

int read_object_header(std::size_t*, git_object_t*, git_odb_backend* backend, const git_oid* id) {
    return check_object(backend, id);
}

void free_check(git_odb_backend* backend) { delete reinterpret_cast<DeltaChainCheck*>(backend); }

}  // namespace

git_odb_backend* new_delta_chain_check(std::string objects) {
    auto* check = new (std::nothrow) DeltaChainCheck{};
    if (check == nullptr) return nullptr;
    if (git_odb_init_backend(&check->parent, GIT_ODB_BACKEND_VERSION) < 0) {
        delete check;
        return nullptr;
    }
    check->objects = std::move(objects);
    check->parent.read = read_object;
    check->parent.read_header = read_object_header;
    check->parent.free = free_check;
    return &check->parent;
}

}  // namespace git_logic::objects
