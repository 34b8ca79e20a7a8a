#pragma once
// A pack a local fetch writes straight into the fetching repository's pack folder, with the
// index made here from the ids the entries were written for, as git's local clone takes the
// source's packs as they are: no entry is inflated again to learn its id (libgit2's pack writer
// rebuilds every object of a delta chain, and hashes it). Written under temporary names, then
// renamed into place, the pack before its index; the folder is left as it was on any failure.
#include <git2.h>

#include <array>
#include <cstdint>
#include <optional>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "shared_contracts/digest.hpp"
#include "shared_contracts/unique_fd.hpp"

namespace git_logic::remotes {

// The pack open as `pack_fd` (the file itself, whatever its name names now) hard-linked into
// `pack_folder` under the name its checksum gives, with `index` (the bytes of its index) written
// beside it: the pack's name without its extension; nothing where the link cannot be made
// (another file system, links refused) or the index written, with nothing left behind.
std::optional<std::string> link_pack_into(const std::string& pack_folder, int pack_fd,
                                          const std::array<unsigned char, 20>& checksum, std::string_view index);
// Takes away the pack `name` (as link_pack_into gave it), its index first.
void remove_pack(const std::string& name);

class PackFileOut {
public:
    // Told of each entry written; a nonzero answer stops the write (a cancellation).
    using Progress = std::function<int(std::uint32_t written, std::uint32_t total, std::uint64_t bytes)>;

    PackFileOut(std::string pack_folder, Progress progress);
    ~PackFileOut();
    PackFileOut(const PackFileOut&) = delete;
    PackFileOut& operator=(const PackFileOut&) = delete;

    int begin(std::uint32_t objects);
    // The bytes appended next are the entry of `id`.
    int entry(const git_oid& id);
    int append(std::string_view bytes);
    // The trailer, the index, and both renamed into place.
    int finish();

private:
    struct Entry {
        git_oid id;
        std::uint64_t offset;
        std::uint32_t crc;
    };
    int write_out(std::string_view bytes);
    void close_entry();

    std::string folder_;
    Progress progress_;
    std::string temporary_;  // the pack's temporary name, while it is written
    shared_contracts::UniqueFd fd_;
    shared_contracts::Sha1 hash_;
    std::uint64_t offset_ = 0;
    std::uint32_t total_ = 0;
    std::vector<Entry> entries_;
    bool in_entry_ = false;
    std::string buffer_;
};

}  // namespace git_logic::remotes
