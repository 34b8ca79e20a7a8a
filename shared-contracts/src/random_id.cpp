#include "shared_contracts/random_id.hpp"

#include <sys/random.h>

#include <array>
#include <cstdint>

namespace shared_contracts {

std::string random_id() {
    std::array<std::uint8_t, kRandomIdLength> bytes{};
    std::size_t filled = 0;
    while (filled < bytes.size()) {
        auto n = getrandom(bytes.data() + filled, bytes.size() - filled, 0);
        if (n > 0) filled += static_cast<std::size_t>(n);
    }
    std::string id(kRandomIdLength, '\0');
    // 64 symbols: the low six bits of each byte pick one without bias.
    for (std::size_t i = 0; i < kRandomIdLength; ++i) id[i] = kUrlSafeAlphabet[bytes[i] & 63];
    return id;
}

}  // namespace shared_contracts
