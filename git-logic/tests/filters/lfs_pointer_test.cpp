/*
 * Feeds short pointer texts to parse_lfs_pointer and compares the whole optional result, so a text
 * lacking one valid part must give nullopt, not a half-filled value. Each row of the table becomes
 * a test of its own, and its name serves both the failure output and the test's name.
 */
#include <gtest/gtest.h>

#include <ostream>

#include <string>

#include "git_logic/filters/lfs_pointer.hpp"

using git_logic::filters::LfsPointerInfo;
using git_logic::filters::parse_lfs_pointer;

namespace {

// Ends in a newline so that rows can append the next line directly; the CRLF row spells the line
// out itself.
const std::string kVersion = "version https://git-lfs.github.com/spec/v1\n";
// A full 64-digit id; rows using "abc" instead show that the length is not checked.
const std::string kOid = "4d7a214614ab2935c943f9e0ff69d22eadbb8f32b1258daaa5e2ca24d17e2393";

struct PointerCase {
    const char* name;
    std::string content;
    // nullopt means the content must not be taken for a pointer.
    std::optional<LfsPointerInfo> expected;
};
// Test output names the case rather than dumping its bytes.
void PrintTo(const PointerCase& c, std::ostream* os) { *os << c.name; }

class ParseLfsPointer : public ::testing::TestWithParam<PointerCase> {};

TEST_P(ParseLfsPointer, ReadsOidAndSize) {
    const auto& c = GetParam();
    EXPECT_EQ(parse_lfs_pointer(c.content), c.expected) << c.name;
}

// The size limit is tested on both sides: 18446744073709551615 (2^64 - 1) is read, one more gives
// nullopt instead of wrapping to 0. A repeated key replaces the earlier one even when its value is
// bad, so "size 1" followed by "size x" leaves no size.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseLfsPointer,
    ::testing::Values(
        PointerCase{"canonical", kVersion + "oid sha256:" + kOid + "\nsize 12345\n", LfsPointerInfo{kOid, 12345}},
        PointerCase{"crlf line ends", "version https://git-lfs.github.com/spec/v1\r\noid sha256:" + kOid + "\r\nsize 7\r\n",
                    LfsPointerInfo{kOid, 7}},
        PointerCase{"no final newline", kVersion + "oid sha256:" + kOid + "\nsize 1", LfsPointerInfo{kOid, 1}},
        PointerCase{"trimmed values", kVersion + "oid sha256:  abc \nsize   42  \n", LfsPointerInfo{"abc", 42}},
        PointerCase{"plus sign allowed", kVersion + "oid sha256:abc\nsize +42\n", LfsPointerInfo{"abc", 42}},
        PointerCase{"largest u64", kVersion + "oid sha256:abc\nsize 18446744073709551615\n",
                    LfsPointerInfo{"abc", 18446744073709551615ull}},
        PointerCase{"later lines win", kVersion + "oid sha256:aaa\nsize 1\noid sha256:bbb\nsize 2\n", LfsPointerInfo{"bbb", 2}},
        PointerCase{"later bad size makes it unknown", kVersion + "oid sha256:abc\nsize 1\nsize x\n", std::nullopt},
        PointerCase{"overflow", kVersion + "oid sha256:abc\nsize 18446744073709551616\n", std::nullopt},
        PointerCase{"negative size", kVersion + "oid sha256:abc\nsize -1\n", std::nullopt},
        PointerCase{"hex size", kVersion + "oid sha256:abc\nsize 0x10\n", std::nullopt},
        PointerCase{"empty size", kVersion + "oid sha256:abc\nsize \n", std::nullopt},
        PointerCase{"no oid line", kVersion + "size 10\n", std::nullopt},
        PointerCase{"no size line", kVersion + "oid sha256:abc\n", std::nullopt},
        PointerCase{"no version line", "oid sha256:abc\nsize 10\n", std::nullopt},
        PointerCase{"version line not first", "\n" + kVersion + "oid sha256:abc\nsize 10\n", std::nullopt},
        PointerCase{"other hash kind ignored", kVersion + "oid sha1:abc\nsize 10\n", std::nullopt},
        PointerCase{"empty content", "", std::nullopt}),
    [](const auto& info) {
        std::string name = info.param.name;
        // GoogleTest takes only letters, digits and underscores here, so "crlf line ends" becomes
        // "crlf_line_ends"; row names must stay distinct after this. The cast keeps a negative
        // char out of isalnum, where it would be undefined.
        for (auto& ch : name) if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return name;
    });

}  // namespace
