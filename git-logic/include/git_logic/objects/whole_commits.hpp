#pragma once
// Commits read straight from the pack the object store reads them from, for the history walk's
// hot path: the same copy the store would pick (the first pack holding the id), with the same
// checks (its index and pack sound, its entry's offset and header readable), inflated here into
// one buffer that each read reuses, with no object allocated for libgit2 and no lock taken.
// Only a commit stored whole is read here; for anything else (a delta, a loose object, a copy or
// an index refused, bytes that do not inflate to the size the entry declares) the reader says
// nothing, and the caller reads the object through the object database, which reads it or says
// why it cannot.
#include <git2.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>
#include <string>
#include <string_view>

struct libdeflate_decompressor;

namespace git_logic::objects {

class Pack;
class PackIndex;
class PackSet;

class WholeCommitReader {
public:
    // For the objects of `repository`'s own objects folder; with no object store of ours there
    // (a repository opened without our readers), every read says nothing.
    explicit WholeCommitReader(git_repository* repository);
    ~WholeCommitReader();
    WholeCommitReader(WholeCommitReader&&) noexcept;
    WholeCommitReader& operator=(WholeCommitReader&&) noexcept;

    // Where `id` lies among the packs as they were listed when the reader was made: the number
    // of the first of them whose index holds it, and its position in that index. Given only
    // where every pack before that one has its index open, so that the answer for an id never
    // changes while the reader lives (an open index stays open, the listing is the reader's
    // own); nothing where the id is in none of them or an index before it is not open.
    struct Place {
        std::uint32_t pack = 0;
        std::uint32_t position = 0;
    };
    std::optional<Place> place_of(const git_oid& id);
    // Asks the processor to load the index entries a read of `id` soon will look at (of the
    // indexes open already); opens and reads nothing. Returns where in the first pack `id`
    // most likely is, when that pack's index is open: a guess, good to within a few positions
    // where the id is there, for what the caller keeps by place.
    std::optional<Place> prefetch(const git_oid& id) const;
    // The number of ids in the index of the pack that `place` names.
    std::uint32_t objects_in(const Place& place) const;

    // The bytes of the commit `id`, valid until the next read; nothing as said above. `place`,
    // when given, is place_of(id): the index is not searched again.
    std::optional<std::string_view> read(const git_oid& id, const std::optional<Place>& place = std::nullopt);

private:
    struct FreeDecompressor {
        void operator()(libdeflate_decompressor* d) const;
    };
    // The entry at `position` of `pack`'s index, read if it is a commit stored whole.
    std::optional<std::string_view> read_entry(Pack& pack, const PackIndex& index, std::uint32_t position);

    PackSet* packs_ = nullptr;
    const std::vector<std::shared_ptr<Pack>>* listed_ = nullptr;  // the listing when made
    std::uint64_t placed_ = 0;  // calls of place_of
    std::unique_ptr<libdeflate_decompressor, FreeDecompressor> inflater_;
    std::string buffer_;
};

}  // namespace git_logic::objects
