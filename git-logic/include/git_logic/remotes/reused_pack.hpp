#pragma once
// The pack a fetch from a repository on this computer sends, made as git's upload-pack makes it:
// each object goes as the source stores it in its packs, compressed bytes copied, a delta kept as
// a delta wherever its base goes in the same pack (before it); only an object stored loose, or a
// delta whose base does not go, is written whole. libgit2's pack builder instead reads every
// object whole and searches deltas anew: a blob at the end of a 10,000-deep delta chain is
// rebuilt through the whole chain, for each blob of it.
#include <git2.h>
#include <git2/sys/odb_backend.h>

#include <cstdint>
#include <functional>
#include <string>
#include <memory>
#include <optional>
#include <vector>

namespace git_logic::remotes {

// Whether a pack of the source every object of which is sent may be hard-linked into the
// fetching repository whole (git's local clone), once every entry of it matches the CRC its
// index records; where the link cannot be made (another file system), it is written as any.
enum class PackLinks { Never, Allowed };

// The packs of a repository (objects/pack/*.idx with their packs), to find where an object is
// stored and copy it from there.
class StoredPacks {
public:
    explicit StoredPacks(git_repository* repo);
    ~StoredPacks();
    StoredPacks(const StoredPacks&) = delete;
    StoredPacks& operator=(const StoredPacks&) = delete;

    struct State;

private:
    friend int write_reused_pack(git_repository*, const StoredPacks&, const std::vector<git_oid>&,
                                 git_odb_writepack*, git_indexer_progress*);
    friend int write_reused_pack_file(git_repository*, const StoredPacks&, const std::vector<git_oid>&,
                                      const std::string&, PackLinks,
                                      const std::function<int(std::uint32_t, std::uint32_t, std::uint64_t)>&);
    std::unique_ptr<State> state_;
};

// Writes `objects` of `source` (each once) as one pack into `writepack` and commits it; `stats`
// is the transfer's count. Returns 0 or a libgit2 error code (with the error set).
int write_reused_pack(git_repository* source, const StoredPacks& packs, const std::vector<git_oid>& objects,
                      git_odb_writepack* writepack, git_indexer_progress* stats);

// The same pack written straight into `pack_folder` (the fetching repository's objects/pack),
// its index made here from the ids the entries were written for (a local source's stored ids are
// taken as git's local clone takes them), instead of rebuilding every object to hash it;
// `progress` is told of the entries written, and stops the write with a nonzero answer.
int write_reused_pack_file(git_repository* source, const StoredPacks& packs, const std::vector<git_oid>& objects,
                           const std::string& pack_folder, PackLinks links,
                           const std::function<int(std::uint32_t written, std::uint32_t total, std::uint64_t bytes)>&
                               progress);

}  // namespace git_logic::remotes
