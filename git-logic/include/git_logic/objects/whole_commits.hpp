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

#include <memory>
#include <optional>
#include <string>
#include <string_view>

struct libdeflate_decompressor;

namespace git_logic::objects {

class PackSet;

class WholeCommitReader {
public:
    // For the objects of `repository`'s own objects folder; with no object store of ours there
    // (a repository opened without our readers), every read says nothing.
    explicit WholeCommitReader(git_repository* repository);
    ~WholeCommitReader();
    WholeCommitReader(WholeCommitReader&&) noexcept;
    WholeCommitReader& operator=(WholeCommitReader&&) noexcept;

    // The bytes of the commit `id`, valid until the next read; nothing as said above.
    std::optional<std::string_view> read(const git_oid& id);
    // Asks the processor to load the index entries a read of `id` soon will look at (of the
    // indexes open already); opens and reads nothing.
    void prefetch(const git_oid& id) const;

private:
    struct FreeDecompressor {
        void operator()(libdeflate_decompressor* d) const;
    };
    PackSet* packs_ = nullptr;
    std::unique_ptr<libdeflate_decompressor, FreeDecompressor> inflater_;
    std::string buffer_;
};

}  // namespace git_logic::objects
