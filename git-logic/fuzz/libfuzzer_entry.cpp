// The same entry for libFuzzer, built only with clang and -DSTRAVEL_LIBFUZZER=ON.
#include <cstddef>
#include <cstdint>

#include "object_readers_fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    git_logic::fuzz::read_objects_of(data, size);
    return 0;
}
