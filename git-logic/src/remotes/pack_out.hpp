#pragma once
// The bytes of a pack as a local fetch writes them into the fetching repository's pack writer:
// hashed as they go (the pack's trailer is their SHA-1), counted in the transfer's progress.
#include <git2.h>
#include <git2/sys/odb_backend.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "shared_contracts/digest.hpp"

namespace git_logic::remotes {

class PackOut {
public:
    PackOut(git_odb_writepack* writepack, git_indexer_progress* stats) : writepack_(writepack), stats_(stats) {}

    int append(std::string_view bytes) {
        if (bytes.empty()) return 0;
        hash_.update(bytes);
        stats_->received_bytes += bytes.size();
        return writepack_->append(writepack_, bytes.data(), bytes.size(), stats_);
    }

    // The pack writer learns each entry's id itself.
    int entry(const git_oid&) { return 0; }

    // The pack's header for `objects` entries.
    int begin(std::uint32_t objects) { return append("PACK" + be32(2) + be32(objects)); }

    // The trailer, then the pack handed to the fetching repository.
    int finish() {
        const auto digest = hash_.finish();
        const std::string_view trailer(reinterpret_cast<const char*>(digest.data()), digest.size());
        stats_->received_bytes += trailer.size();
        if (const int rc = writepack_->append(writepack_, trailer.data(), trailer.size(), stats_); rc < 0) return rc;
        return writepack_->commit(writepack_, stats_);
    }

    static std::string be32(std::uint32_t v) {
        return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
    }

    // An entry's header: the type and the size, seven bits a byte after the first four.
    static std::string entry_header(int type, std::uint64_t size) {
        std::string out;
        unsigned char byte = static_cast<unsigned char>((type << 4) | (size & 0x0f));
        size >>= 4;
        while (size != 0) {
            out.push_back(static_cast<char>(byte | 0x80));
            byte = static_cast<unsigned char>(size & 0x7f);
            size >>= 7;
        }
        out.push_back(static_cast<char>(byte));
        return out;
    }

private:
    git_odb_writepack* writepack_;
    git_indexer_progress* stats_;
    shared_contracts::Sha1 hash_;
};

}  // namespace git_logic::remotes
