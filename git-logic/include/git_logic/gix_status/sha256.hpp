#pragma once
// SHA-256 (FIPS 180-4), incremental; used for the object ids of Git LFS pointers.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace git_logic::gix_status {

class Sha256 {
public:
    Sha256();
    void update(std::string_view data);
    std::array<unsigned char, 32> finish();
    // Lower-case hexadecimal digest of the whole input.
    static std::string hex(std::string_view data);
    static std::string to_hex(const std::array<unsigned char, 32>& digest);

private:
    void block(const unsigned char* p);
    std::uint32_t h_[8];
    unsigned char buf_[64];
    std::size_t buf_len_ = 0;
    std::uint64_t total_ = 0;
};

}  // namespace git_logic::gix_status
