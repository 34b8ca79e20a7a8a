// The CRC-32 of a stretch of a file, however it is cut into parts for several threads, is zlib's
// CRC of the same bytes; a progress answer that stops is returned at once, and a stretch past the
// file's end is unreadable.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <fstream>
#include <string>

#include "../../src/remotes/range_crc.hpp"
#include "shared_contracts/unique_fd.hpp"
#include "test_support/temp_repo.hpp"

namespace remotes = git_logic::remotes;

TEST(RangeCrc, AnyStretchSumsAsZlibSumsItWhateverTheParts) {
    const std::size_t mib = std::size_t{1} << 20;
    std::string bytes(41 * mib + 12345, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 2654435761u) >> 11);
    test_support::TempDir dir("range-crc");
    const auto path = dir.path() / "file";
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    const shared_contracts::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd);

    struct Case {
        std::size_t start, end;
    };
    const Case cases[] = {
        {0, 0},          {5, 6},          {3, mib + 7},          {0, 8 * mib},  // one part
        {0, 16 * mib},   {1, 16 * mib + 2}, {777, 41 * mib + 12345}, {8 * mib, 40 * mib},
    };
    std::vector<char> buffer;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "[" << c.start << ", " << c.end << ")");
        std::uint64_t last_told = 0;
        const auto sum = remotes::crc_of_range(fd.get(), c.start, c.end, buffer, [&](std::uint64_t done) {
            EXPECT_GE(done, last_told);
            last_told = done;
            return 0;
        });
        EXPECT_EQ(sum.stopped, 0);
        EXPECT_FALSE(sum.unreadable);
        const auto expected = crc32_z(0, reinterpret_cast<const Bytef*>(bytes.data()) + c.start, c.end - c.start);
        EXPECT_EQ(sum.crc, static_cast<std::uint32_t>(expected));
        EXPECT_LE(last_told, c.end - c.start);
    }

    int calls = 0;
    const auto stopped = remotes::crc_of_range(fd.get(), 0, bytes.size(), buffer, [&](std::uint64_t) {
        ++calls;
        return 7;
    });
    EXPECT_EQ(stopped.stopped, 7);
    EXPECT_EQ(calls, 1);

    const auto past = remotes::crc_of_range(fd.get(), 40 * mib, bytes.size() + 1, buffer, {});
    EXPECT_TRUE(past.unreadable);
}
