/*
 * Exercises the 20-byte object id and the branch reference name through parsing, printing, JSON
 * and, for ids, hashing and conversion to libgit2's git_oid. Text becomes an id through from_hex,
 * which gives either an id or an error message; the JSON reader hands on that same message when a
 * string is no valid id. The branch tests cover the BranchRef record and the free functions that
 * work on plain names.
 */
#include <gtest/gtest.h>
#include <git2.h>

#include <boost/json/parse.hpp>

#include <unordered_set>

#include "shared_contracts/json_reader.hpp"
#include "shared_contracts/json_writer.hpp"
#include "shared_contracts/object_id.hpp"
#include "test_support/temp_repo.hpp"

using namespace shared_contracts;

namespace {
// The error cases cut or alter this value, so it must stay at 40 valid digits. Its last digit has
// to differ from 8 for the equality test to hold.
const std::string kHex = "0123456789abcdef0123456789abcdef01234567";
}

TEST(ObjectId, ParsesMixedCaseAndPrintsLowerCase) {
    auto id = ObjectId::from_hex("0123456789abcdef0123456789abcdef89ABCDEF");
    ASSERT_TRUE(id) << id.error();
    EXPECT_EQ(id->to_hex(), "0123456789abcdef0123456789abcdef89abcdef");
    EXPECT_EQ(id->bytes()[0], 0x01);
    EXPECT_EQ(id->bytes()[19], 0xEF);
    EXPECT_EQ(fmt::format("{}", *id), id->to_hex());
}

// Length is counted in bytes. The reported position is the start of a two-digit pair, not the bad
// digit itself: a bad digit at 7 is reported as 6, and one at 39 as 38.
TEST(ObjectId, ParseErrorTable) {
    // Three digits, one three-byte character and 34 zeros make 40 bytes. The first bad byte is at
    // 3, in the pair 2 and 3, so the error says 2.
    std::string three_byte_at_3 = "abc" + std::string("\xE2\x82\xAC") + std::string(34, '0');
    ASSERT_EQ(three_byte_at_3.size(), 40u);
    std::string twenty_two_byte_chars;
    // Twenty characters but 40 bytes, so the length is accepted and the error is about the digit.
    for (int i = 0; i < 20; ++i) twenty_two_byte_chars += "\xC3\xA9";  // é
    std::string g_at_7 = kHex;
    g_at_7[7] = 'g';
    std::string bad_last = kHex;
    bad_last[39] = 'z';

    // A leading plus sign or space, which strtol would take, has to be refused as a digit.
    struct Case {
        std::string input;
        std::string error;
    } cases[] = {
        {kHex.substr(0, 39), "Invalid OID length: expected 40 characters, got 39"},
        {kHex + "0", "Invalid OID length: expected 40 characters, got 41"},
        {"", "Invalid OID length: expected 40 characters, got 0"},
        {"abc", "Invalid OID length: expected 40 characters, got 3"},
        {twenty_two_byte_chars, "Invalid hex character in OID at position 0"},
        {"+f" + kHex.substr(2), "Invalid hex character in OID at position 0"},
        {" " + kHex.substr(1), "Invalid hex character in OID at position 0"},
        {g_at_7, "Invalid hex character in OID at position 6"},
        {three_byte_at_3, "Invalid hex character in OID at position 2"},
        {bad_last, "Invalid hex character in OID at position 38"},
    };
    for (const auto& c : cases) {
        auto r = ObjectId::from_hex(c.input);
        ASSERT_FALSE(r) << c.input;
        EXPECT_EQ(r.error(), c.error) << c.input;
    }
}

// Seven digits are three and a half bytes, so abcdef01 is cut in the middle of its fourth byte.
TEST(ObjectId, ShortHexIsTheFirstSevenDigits) {
    auto id = ObjectId::from_hex("abcdef01" + std::string(32, '2'));
    ASSERT_TRUE(id);
    EXPECT_EQ(id->short_hex(), "abcdef0");
    EXPECT_TRUE(id->to_hex().starts_with(id->short_hex()));
    EXPECT_EQ(ObjectId::zero().to_hex(), std::string(40, '0'));
    EXPECT_TRUE(ObjectId::zero().is_zero());
}

TEST(ObjectId, HashAndEqualityOverAllBytes) {
    auto a = *ObjectId::from_hex(kHex);
    auto b = *ObjectId::from_hex(kHex.substr(0, 39) + "8");  // differs in the last byte only
    EXPECT_NE(a, b);
    // The repeated a collapses into one entry, while b stays apart although 19 of its 20 bytes are
    // the same. An equality that compared a prefix would leave one entry.
    std::unordered_set<ObjectId> set{a, b, a};
    EXPECT_EQ(set.size(), 2u);
}

TEST(ObjectId, ConvertsToAndFromLibgit2WithTheIdGitPrints) {
    // libgit2 counts init and shutdown calls, so each test that starts it has to end it once as
    // well.
    git_libgit2_init();
    test_support::TempRepo repo;
    const std::string head = repo.commit_file("a.txt", "a\n", "first");
    git_oid raw;
    ASSERT_EQ(git_oid_fromstr(&raw, head.c_str()), 0);
    // The hex text of a real commit is the reference: it goes through git_oid into ObjectId and
    // back, and both the printed text and the raw bytes must survive.
    auto id = ObjectId::from_git_oid(raw);
    EXPECT_EQ(id.to_hex(), head);
    git_oid back = id.to_git_oid();
    EXPECT_EQ(git_oid_cmp(&back, &raw), 0);
    git_libgit2_shutdown();
}

TEST(ObjectId, JsonFormAndReaderErrors) {
    auto id = *ObjectId::from_hex(kHex);
    EXPECT_EQ(to_json(id), "\"" + kHex + "\"");
    EXPECT_EQ(to_json(std::optional<ObjectId>{}), "null");
    EXPECT_EQ(to_json(std::vector<ObjectId>{id, id}), "[\"" + kHex + "\",\"" + kHex + "\"]");

    // Wrong JSON kinds are named by the reader, with the value shown for an integer. Null is
    // refused here even though an empty optional id is written as null.
    struct Case {
        std::string json;
        std::string error;
    } cases[] = {
        {"5", "invalid type: integer `5`, expected a string"},
        {"null", "invalid type: null, expected a string"},
        {"\"abc\"", "Invalid OID length: expected 40 characters, got 3"},
        {"[]", "invalid type: sequence, expected a string"},
    };
    for (const auto& c : cases) {
        auto r = read_json<ObjectId>(boost::json::parse(c.json));
        ASSERT_FALSE(r) << c.json;
        EXPECT_EQ(r.error(), c.error);
    }
    auto ok = read_json<ObjectId>(boost::json::parse("\"" + kHex + "\""));
    ASSERT_TRUE(ok);
    EXPECT_EQ(*ok, id);
}

TEST(BranchRef, PlainStringJsonAndDebugForm) {
    BranchRef r{"refs/heads/main"};
    EXPECT_EQ(to_json(r), "\"refs/heads/main\"");
    // The debug form adds the type name and escapes quotes, backslashes and line breaks, while fmt
    // prints the bare name.
    EXPECT_EQ(debug_string(BranchRef{"a\"b\\c\n"}), "BranchRef(\"a\\\"b\\\\c\\n\")");
    EXPECT_EQ(fmt::format("{}", r), "refs/heads/main");
    auto read = read_json<BranchRef>(boost::json::parse("\"refs/remotes/origin/main\""));
    ASSERT_TRUE(read);
    EXPECT_EQ(read->name, "refs/remotes/origin/main");
    // Reading refuses an empty name as an invalid value, which is a different error from the wrong
    // type given for true below. Building a BranchRef directly makes no such check, as the name
    // with a line break above shows.
    auto empty = read_json<BranchRef>(boost::json::parse("\"\""));
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error(), "invalid value: string \"\", expected a reference name git accepts (it is empty)");
    auto bad = read_json<BranchRef>(boost::json::parse("true"));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "invalid type: boolean `true`, expected a string");
}

TEST(BranchRef, NameFunctionsTable) {
    // Prefixes are matched with their final slash and in exact case, so refs/heads is not local
    // and Refs/Heads/x is treated as a plain name. to_local_branch_ref leaves names under refs/
    // alone and puts refs/heads/ before the others, so origin/main becomes refs/heads/origin/main.
    // The display name drops refs/remotes/ as well, but keeps refs/tags/.
    struct Case {
        std::string name;
        bool local;
        std::string short_name;
        std::string local_ref;
        std::string display;
    } cases[] = {
        {"refs/heads/main", true, "main", "refs/heads/main", "main"},
        {"refs/heads/a/b/c", true, "a/b/c", "refs/heads/a/b/c", "a/b/c"},
        {"refs/heads/", true, "", "refs/heads/", ""},
        {"refs/heads", false, "refs/heads", "refs/heads", "refs/heads"},
        // Remote-tracking names are left whole: the remote of refs/remotes/team/x/main may be
        // team/x (the configuration says), so no count of slashes finds the branch.
        {"refs/remotes/origin/main", false, "refs/remotes/origin/main", "refs/remotes/origin/main", "origin/main"},
        {"refs/remotes/team/x/main", false, "refs/remotes/team/x/main", "refs/remotes/team/x/main", "team/x/main"},
        {"refs/remotes/origin", false, "refs/remotes/origin", "refs/remotes/origin", "origin"},
        {"refs/tags/release", false, "refs/tags/release", "refs/tags/release", "refs/tags/release"},
        {"refs/tags/a/b", false, "refs/tags/a/b", "refs/tags/a/b", "refs/tags/a/b"},
        {"main", false, "main", "refs/heads/main", "main"},
        {"origin/main", false, "origin/main", "refs/heads/origin/main", "origin/main"},
        {"HEAD", false, "HEAD", "refs/heads/HEAD", "HEAD"},
        {"Refs/Heads/x", false, "Refs/Heads/x", "refs/heads/Refs/Heads/x", "Refs/Heads/x"},
        {"", false, "", "refs/heads/", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_local_branch_ref(c.name), c.local) << c.name;
        EXPECT_EQ(branch_short_name(c.name), c.short_name) << c.name;
        EXPECT_EQ(to_local_branch_ref(c.name), c.local_ref) << c.name;
        EXPECT_EQ(branch_display_name(c.name), c.display) << c.name;
    }
}
