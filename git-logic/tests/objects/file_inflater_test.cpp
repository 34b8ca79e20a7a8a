// The stored-object inflater checks the Adler-32 that closes a zlib stream, wherever the file's
// pieces cut it: in one piece, or with its four bytes split across two reads of the file. A
// stream whose check value is not that of its bytes is damaged, in zlib's words, even where the
// bytes themselves are whole.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <fstream>
#include <string>

#include "../../src/objects/file_inflater.hpp"
#include "test_support/temp_repo.hpp"

namespace objects = git_logic::objects;

namespace {

std::string compressed(const std::string& bytes, int level) {
    uLongf bound = compressBound(static_cast<uLong>(bytes.size()));
    std::string out(bound, '\0');
    EXPECT_EQ(compress2(reinterpret_cast<Bytef*>(out.data()), &bound, reinterpret_cast<const Bytef*>(bytes.data()),
                        static_cast<uLong>(bytes.size()), level),
              Z_OK);
    out.resize(bound);
    return out;
}

std::string sample(std::size_t size) {
    std::string bytes;
    bytes.reserve(size);
    for (std::size_t i = 0; bytes.size() < size; ++i) bytes += static_cast<char>('a' + (i * 7919 % 26));
    bytes.resize(size);
    return bytes;
}

// What the inflater gives for `stream` placed at `start` of a file (what is before and after is
// not its own), read in chunks of 1000 bytes; or the failure.
std::expected<std::string, objects::FileInflater::Error> inflate_from_file(const test_support::TempDir& dir,
                                                                        const std::string& stream, std::size_t start) {
    const auto path = dir.path() / "stream";
    const std::string file = std::string(start, 'x') + stream + "trailing";
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(file.data(), static_cast<std::streamsize>(file.size()));
    objects::FileInflater inflater(shared_contracts::UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)), start,
                                   start + stream.size() + 8);
    std::string out;
    std::string chunk(1000, '\0');
    for (;;) {
        auto got = inflater.read(chunk);
        if (!got) return std::unexpected(got.error());
        if (*got == 0) return out;
        out.append(chunk.data(), *got);
    }
}

}  // namespace

// The file is read 32 bytes first, then 4 KiB, then larger pieces: stored streams (level 0) of
// these sizes end exactly at, just after, or three bytes after the second piece, and others end in
// the first piece or far beyond.
TEST(FileInflater, TheClosingCheckValueIsHeldAgainstTheBytesWhereverTheReadsCutIt) {
    struct Case {
        std::size_t size;
        int level;
        std::size_t start;
    };
    const Case cases[] = {
        {10, 0, 0},        {10, 9, 7},         {4117, 0, 0},  // ends with the second piece
        {4118, 0, 0},      {4119, 0, 0},       {4120, 0, 0},  // its check value split across two reads
        {4121, 0, 0},      {4119, 0, 100},     {300000, 1, 5}, {300000, 9, 0},
    };
    test_support::TempDir dir("inflater");
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.size << " bytes, level " << c.level << ", at " << c.start);
        const std::string bytes = sample(c.size);
        const std::string good = compressed(bytes, c.level);
        const auto whole = inflate_from_file(dir, good, c.start);
        ASSERT_TRUE(whole.has_value()) << whole.error().zlib_message;
        EXPECT_TRUE(*whole == bytes);
        for (std::size_t k = 1; k <= 4; ++k) {
            SCOPED_TRACE(testing::Message() << "check byte " << k << " from the end changed");
            std::string bad = good;
            bad[bad.size() - k] = static_cast<char>(bad[bad.size() - k] ^ 0x20);
            const auto refused = inflate_from_file(dir, bad, c.start);
            ASSERT_FALSE(refused.has_value());
            EXPECT_EQ(refused.error().failure, objects::FileInflater::Failure::Damaged);
            EXPECT_EQ(refused.error().zlib_message, "incorrect data check");
        }
    }
}
