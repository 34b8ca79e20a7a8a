/*
 * Helpers for tests on git pack files: they find a pack, make repeatable bytes that hardly
 * compress, and damage one stored object in place.
 */
#include "test_support/pack_files.hpp"

#include <cstdint>
#include <fstream>
#include <sstream>

#include "test_support/temp_repo.hpp"

namespace fs = std::filesystem;

namespace test_support {

// Gives an empty path when the folder holds no pack, and the last one met when it holds several.
fs::path only_pack(const fs::path& objects) {
    fs::path found;
    for (const auto& entry : fs::directory_iterator(objects / "pack"))
        if (entry.path().extension() == ".pack") found = entry.path();
    return found;
}

std::string noise(std::size_t size, unsigned seed) {
    std::string out(size, '\0');
    // The + 1 lets seed 0 start from 1, since xorshift never leaves zero. From 1 the first round
    // gives 270369, whose low byte is 0x21.
    std::uint32_t x = seed * 2654435761U + 1;
    for (char& c : out) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x);
    }
    return out;
}

bool damage_pack_entry(const fs::path& repo, const fs::path& pack, const std::string& id) {
    fs::path index = pack;
    index.replace_extension(".idx");
    std::istringstream listing(git_in(repo, {"verify-pack", "-v", index.string()}).out);
    for (std::string line; std::getline(listing, line);) {
        if (!line.starts_with(id)) continue;
        std::istringstream fields(line);
        std::string name, type;
        std::uint64_t size = 0, stored = 0, offset = 0;
        // The fields after the type are the unpacked size, the size in the pack and the offset.
        // Offset 12 with 100 stored bytes puts the damage at byte 62.
        fields >> name >> type >> size >> stored >> offset;
        // Git writes packs read-only, so opening one for writing needs this first.
        fs::permissions(pack, fs::perms::owner_write, fs::perm_options::add);
        std::fstream file(pack, std::ios::in | std::ios::out | std::ios::binary);
        file.seekg(static_cast<std::streamoff>(offset + stored / 2));
        char byte = 0;
        file.get(byte);
        file.seekp(static_cast<std::streamoff>(offset + stored / 2));
        file.put(static_cast<char>(byte ^ 0x5a));
        return true;
    }
    return false;
}

}  // namespace test_support
