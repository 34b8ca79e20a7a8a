#pragma once
// Packs of test repositories: their one pack file, content that deflate keeps nearly as it is,
// and a stored entry damaged in place.
#include <cstddef>
#include <filesystem>
#include <string>

namespace test_support {

// The one `.pack` of the objects folder `objects` (empty when there is none).
std::filesystem::path only_pack(const std::filesystem::path& objects);

// `size` bytes of xorshift noise from `seed`: deflate stores them nearly as they are.
std::string noise(std::size_t size, unsigned seed = 1);

// Flips a byte in the middle of the stored data of `id` in `pack` (`git verify-pack`, run in
// `repo`, says where). False when `id` is not in the pack.
bool damage_pack_entry(const std::filesystem::path& repo, const std::filesystem::path& pack, const std::string& id);

}  // namespace test_support
