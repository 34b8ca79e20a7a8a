// Text diffs against git's own unified diff of the same two blobs.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <tuple>

#include "../diff_test_helpers.hpp"
#include "git_logic/diff/diff_file.hpp"
#include "git_logic/diff/diff_highlight.hpp"
#include "git_logic/diff/diff_text.hpp"
#include "git_logic/diff/diff_text_builder.hpp"
#include "git_logic/repository/libgit2_runtime.hpp"
#include "git_logic/repository/text_encoding.hpp"

namespace {

using git_logic::diff::compute_text_diff;
using git_logic::diff::TextDiff;
using shared_contracts::LineMeta;
using shared_contracts::LineType;

// An empty optional means that the side doesn't exist, as in an added or deleted file, which is
// not the same as a file with empty content.
struct TextCase {
    const char* name;
    std::optional<std::string> old_content;
    std::optional<std::string> new_content;
};

std::string numbered_lines(int from, int to, std::string_view prefix = "line ") {
    std::string s;
    for (int i = from; i <= to; ++i) s += std::string(prefix) + std::to_string(i) + "\n";
    return s;
}

char kind_of(LineType t) {
    // The characters are the ones the parsed git output uses for its line kinds, so the two can be
    // compared directly.
    switch (t) {
        case LineType::Context: return ' ';
        case LineType::Addition: return '+';
        case LineType::Deletion: return '-';
        case LineType::HunkHeader: return '@';
    }
    return '?';
}

// The canonical index of every line, read off the whole-file unified view that git prints
// with unlimited context: a line's index is its 1-based position in that view.
std::map<std::tuple<char, int, int>, std::uint32_t> reference_canonical_indexes(
    const std::vector<diff_test::GitDiffLine>& full_view) {
    // The key needs the kind and both line numbers, because a deleted and an added line can have
    // the same number on their own sides, as B and X do when A B C becomes A X C.
    std::map<std::tuple<char, int, int>, std::uint32_t> positions;
    std::uint32_t position = 0;
    for (const auto& line : full_view) {
        // Hunk headers are no lines of the file and use up no position. Counting them would shift
        // every index after the first header.
        if (line.kind == '@') continue;
        positions[{line.kind, line.old_ln, line.new_ln}] = ++position;
    }
    return positions;
}

// Diffs two blobs and hands their ids back through old_id and new_id, so that the caller can ask
// git for the same diff. For a missing side the id is that of the empty blob, while the diff
// itself gets a null blob.
TextDiff diff_blobs(const test_support::TempRepo& repo, git_repository* handle, const TextCase& c, std::string& old_id,
                    std::string& new_id) {
    old_id = c.old_content ? diff_test::write_blob(repo, *c.old_content) : diff_test::kEmptyBlob;
    new_id = c.new_content ? diff_test::write_blob(repo, *c.new_content) : diff_test::kEmptyBlob;
    git_logic::repository::BlobHandle old_blob, new_blob;
    if (c.old_content) old_blob = diff_test::lookup_blob(handle, old_id);
    if (c.new_content) new_blob = diff_test::lookup_blob(handle, new_id);
    auto diff = compute_text_diff(handle, old_blob.get(), new_blob.get(), "dir/file.txt");
    EXPECT_TRUE(diff.has_value()) << (diff ? "" : diff.error().display());
    // The result has three states: an error, an empty optional for a binary pair, and a diff.
    // Either of the first two fails the test, and an empty diff is returned so that the caller can
    // go on.
    EXPECT_TRUE(!diff || diff->has_value()) << "answered as binary";
    return diff && *diff ? std::move(**diff) : TextDiff{};
}

const std::vector<TextCase>& text_cases() {
    // The cases aim at places where line counting goes wrong: missing final newlines, CRLF, bytes
    // that are no UTF-8, empty lines, blocks of unequal length and a line longer than 65535
    // characters.
    static const std::vector<TextCase> cases = {
        {"identical", "a\nb\n", "a\nb\n"},
        {"added file", std::nullopt, "one\ntwo\nthree\n"},
        {"deleted file", "one\ntwo\n", std::nullopt},
        {"middle line replaced", "A\nB\nC\n", "A\nX\nC\n"},
        {"first and last lines", numbered_lines(1, 12), "new first\n" + numbered_lines(2, 11) + "new last\n"},
        {"two hunks", numbered_lines(1, 40), numbered_lines(1, 4) + "inserted\n" + numbered_lines(5, 30) +
                                                 numbered_lines(33, 40) + "tail\n"},
        {"old without final newline", "a\nb\nc", "a\nb\nc\nd\n"},
        {"new without final newline", "a\nb\nc\n", "a\nb\nC"},
        {"both without final newline", "a\nb", "a\nc"},
        {"crlf lines", "abc\r\ndef\r\nghi\r\n", "abc\r\nDEF\r\nghi\r\n"},
        {"invalid utf-8", "ok\n\xff\xfe bad\nend\n", "ok\n\xc3\x28 worse\nend\n"},
        {"empty lines", "\n\n\na\n", "\nb\n\na\n"},
        {"deletion only", numbered_lines(1, 10), numbered_lines(1, 3) + numbered_lines(7, 10)},
        {"unequal block", "k\nx1\nx2\nk2\n", "k\ny1\nk2\n"},
        {"line over 65535 characters", "short\n" + std::string(70000, 'a') + "b\n",
         "short\n" + std::string(70000, 'a') + "c\n"},
    };
    return cases;
}

// Checks every line of `diff` against git's unified diff of the same change (`unified`, three
// lines of context) and the canonical indexes against git's whole-file view of it (`whole`).
void expect_lines_match_git(const TextDiff& diff, std::string_view unified, std::string_view whole) {
    const auto expected = diff_test::parse_unified_diff(unified);
    // The hunks show only part of the file, so the indexes can't be counted from them. They are
    // looked up in the view that holds every line.
    const auto reference = reference_canonical_indexes(diff_test::parse_unified_diff(whole));

    // Has to stop here on a mismatch, because the loop below uses one index for both lists.
    ASSERT_EQ(diff.line_metas.size(), expected.size());
    std::uint32_t offset = 0, additions = 0, deletions = 0;
    std::vector<shared_contracts::ChangeBlock> blocks;
    bool in_block = false;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        const LineMeta& m = diff.line_metas[i];
        const auto& e = expected[i];
        EXPECT_EQ(kind_of(m.l_type), e.kind);
        // Each line has to start where the one before it ended. With the final check of offset
        // against the text size this shows that the lines cover the text without gaps or overlaps.
        EXPECT_EQ(m.t_off, offset);
        offset += m.t_len;
        const std::string_view text = std::string_view(diff.text).substr(m.t_off, m.t_len);
        if (e.kind == '@') {
            // Only the beginning is compared, so the diff's header text may carry more after it.
            EXPECT_TRUE(text.starts_with(e.text)) << text;
            EXPECT_EQ(m.c_idx, 0u);
            EXPECT_EQ(m.old_ln, 0u);
            EXPECT_EQ(m.new_ln, 0u);
            // A header ends the current block, so changes in two hunks are never joined into one.
            in_block = false;
            continue;
        }
        // git prints the file's raw bytes, whereas the diff holds text made valid UTF-8, so git's
        // line goes through the same lossy conversion before the two are compared.
        EXPECT_EQ(text, git_logic::repository::to_utf8_lossy(e.text));
        EXPECT_EQ(m.old_ln, static_cast<std::uint32_t>(e.old_ln));
        EXPECT_EQ(m.new_ln, static_cast<std::uint32_t>(e.new_ln));
        const auto key = std::make_tuple(e.kind, e.old_ln, e.new_ln);
        // Without this check the lookup below would throw for a line that the whole-file view
        // doesn't hold.
        ASSERT_TRUE(reference.contains(key));
        EXPECT_EQ(m.c_idx, reference.at(key));
        if (e.kind == ' ') {
            in_block = false;
            continue;
        }
        (e.kind == '+' ? additions : deletions) += 1;
        // A block is an unbroken run of deleted and added lines, kept as the index of its first
        // line and its length. When A B C becomes A X C, the deleted B has index 2 and the added X
        // follows, so the block is {2, 2}.
        if (in_block) {
            ++blocks.back().length;
        } else {
            blocks.push_back({reference.at(key), 1});
            in_block = true;
        }
    }
    EXPECT_EQ(diff.total_text_bytes, diff.text.size());
    EXPECT_EQ(offset, diff.text.size());
    EXPECT_EQ(diff.total_lines, diff.line_metas.size());
    EXPECT_EQ(diff.total_additions, additions);
    EXPECT_EQ(diff.total_deletions, deletions);
    EXPECT_EQ(diff.change_blocks, blocks);
}

TEST(ComputeTextDiff, LinesNumbersAndKindsMatchGitDiff) {
    test_support::TempRepo repo;
    auto handle = diff_test::open_repository(repo);
    for (const TextCase& c : text_cases()) {
        SCOPED_TRACE(c.name);
        std::string old_id, new_id;
        const TextDiff diff = diff_blobs(repo, handle.get(), c, old_id, new_id);
        // The same pair is printed twice, once with the default context for the hunks and once
        // with a context longer than any of the files, which puts the whole file into one hunk.
        expect_lines_match_git(diff, diff_test::git_blob_diff(repo, old_id, new_id),
                               diff_test::git_blob_diff(repo, old_id, new_id, 1000000));
    }
}

// A NUL byte past the first 8,000 bytes leaves the file text, for git as for us: the diff keeps
// the line holding it byte for byte, whichever way the two versions reach the diff.
enum class DiffRoute { Blobs, Commits, WorkingTree };

struct LateNulCase {
    const char* name;
    std::string old_content;
    std::string new_content;
};

TEST(ComputeTextDiff, NulAfterTheBinaryProbeStaysTextAsInGit) {
    using namespace std::string_literals;
    const std::string head = numbered_lines(1, 1000, "text line ");  // about 13,900 bytes
    // The cases rest on this: a shorter head would let the NUL fall among the probed bytes and
    // make the file binary.
    ASSERT_GT(head.size(), 8000u);
    const std::string tail = numbered_lines(1001, 1010, "text line ");
    // The s suffix matters, as it keeps the bytes after the NUL; made from a plain C string the
    // line would end at "holds a ".
    const std::string nul_line = "holds a \0 here and more\n"s;
    // The last case puts the NUL at offset 8000, the first byte that is no longer probed, and so
    // checks the exact edge of the range.
    const std::vector<LateNulCase> cases = {
        {"changed line holding NUL", head + nul_line + tail, head + "changed \0 too\n"s + tail},
        {"added line holding NUL", head + tail, head + nul_line + tail},
        {"removed line holding NUL", head + nul_line + tail, head + tail},
        {"NUL line as context", head + nul_line + tail,
         head + nul_line + numbered_lines(1001, 1003, "text line ") + "changed\n" + numbered_lines(1005, 1010, "text line ")},
        {"NUL on a last line without newline", head + "end\0"s, head + "end\0 and on"s},
        {"NUL right after the probe", head.substr(0, 8000) + "\0\n"s + tail, head.substr(0, 8000) + "\0x\n"s + tail},
    };
    const std::vector<std::pair<const char*, DiffRoute>> routes = {
        {"blobs", DiffRoute::Blobs}, {"commits", DiffRoute::Commits}, {"working tree", DiffRoute::WorkingTree}};
    for (const auto& c : cases) {
        for (const auto& [route_name, route] : routes) {
            SCOPED_TRACE(std::string(c.name) + " / " + route_name);
            // Each route gets its own repository, so commits and working files of one can't change
            // what git reports for the next.
            test_support::TempRepo repo;
            auto handle = diff_test::open_repository(repo);
            const auto git_diff = [&](std::vector<std::string> revs, int context) {
                // The options shut out what a user's git settings could change in the output, such
                // as external diff tools, text conversion, colours or another algorithm, which
                // could place the changed lines differently.
                std::vector<std::string> args = {"-c", "core.quotePath=false", "diff", "-U" + std::to_string(context),
                                                 "--no-ext-diff", "--no-textconv", "--no-color", "--diff-algorithm=myers"};
                args.insert(args.end(), revs.begin(), revs.end());
                auto result = repo.git_result(args);
                EXPECT_EQ(result.exit_code, 0) << result.err;
                return result.out;
            };
            TextDiff diff;
            std::string unified, whole;
            if (route == DiffRoute::Blobs) {
                std::string old_id, new_id;
                diff = diff_blobs(repo, handle.get(), {c.name, c.old_content, c.new_content}, old_id, new_id);
                unified = git_diff({old_id, new_id}, 3);
                whole = git_diff({old_id, new_id}, 1000000);
            } else {
                const std::string before = repo.commit_file("late-nul.txt", c.old_content, "before");
                // Only a starting value; both branches below assign the real result before it is
                // read.
                shared_contracts::Result<git_logic::diff::FileDiff> file_diff = std::unexpected(shared_contracts::BackendError::internal(""));
                std::vector<std::string> revs;
                if (route == DiffRoute::Commits) {
                    const std::string after = repo.commit_file("late-nul.txt", c.new_content, "after");
                    file_diff = git_logic::diff::compute_file_diff(
                        handle.get(), git_logic::diff::file_diff_request::Historical{"late-nul.txt", *shared_contracts::ObjectId::from_hex(before),
                                                                        *shared_contracts::ObjectId::from_hex(after)});
                    // The revisions name the same two versions as the request above, so git
                    // describes the same change.
                    revs = {before, after, "--", "late-nul.txt"};
                } else {
                    repo.write_file("late-nul.txt", c.new_content);
                    file_diff = git_logic::diff::compute_file_diff(handle.get(), git_logic::diff::file_diff_request::Workspace{"late-nul.txt"});
                    // HEAD alone makes git compare the last commit with the working tree, which
                    // holds the new content that was written but not committed.
                    revs = {"HEAD", "--", "late-nul.txt"};
                }
                ASSERT_TRUE(file_diff.has_value()) << file_diff.error().display();
                const auto* text = std::get_if<git_logic::diff::file_diff::Text>(&*file_diff);
                ASSERT_NE(text, nullptr) << "not shown as text";
                diff = text->diff;
                unified = git_diff(revs, 3);
                whole = git_diff(revs, 1000000);
            }
            // git itself shows the file as text, with the NUL byte in its lines.
            ASSERT_EQ(unified.find("Binary files"), std::string::npos) << unified;
            // Guards the case itself: if the NUL were in no printed line, the comparison with git
            // would say nothing about it.
            ASSERT_NE(unified.find('\0'), std::string::npos);
            EXPECT_NE(diff.text.find('\0'), std::string::npos);
            expect_lines_match_git(diff, unified, whole);
        }
    }
}

// A pair libgit2 takes for binary (a version above the limit the caller gives, or a NUL among
// the first bytes) is answered as binary, never as an empty text; the limit is the caller's, not
// libgit2's own. Judged by `git diff --numstat` with the same core.bigFileThreshold.
TEST(ComputeTextDiff, APairLibgit2TakesForBinaryIsAnsweredAsBinary) {
    using namespace std::string_literals;
    // Gives exactly the asked number of bytes by cutting numbered lines to one byte less and
    // adding a newline. The lines come to 7893 bytes for a three-letter word, so the size must
    // stay below that; a larger one would be padded with NUL bytes and make the text binary.
    const auto sized = [](std::size_t bytes, const std::string& word) {
        std::string s = numbered_lines(1, 1000, word + " ");
        s.resize(bytes - 1);
        return s + "\n";
    };
    struct Case {
        const char* name;
        std::string old_content;
        std::string new_content;
        std::uint64_t limit;
    };
    // The limit itself still counts as text: 4096 bytes pass and 4097 are binary. The case with
    // the NUL is far below the limit, so only its content can decide.
    const std::vector<Case> cases = {
        {"both versions within the limit", sized(3000, "old"), sized(3500, "new"), 4096},
        {"the new version exactly at the limit", sized(3000, "old"), sized(4096, "new"), 4096},
        {"the new version one byte above the limit", sized(3000, "old"), sized(4097, "new"), 4096},
        {"the old version above the limit", sized(5000, "old"), "small\n", 4096},
        {"a NUL among the first bytes", "small\n", "head\0tail\n"s, 4096},
    };
    test_support::TempRepo repo;
    // No repository is opened through libgit2 here, and the library has to be initialised before
    // its first use.
    git_logic::repository::ensure_libgit2();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string old_id = diff_test::write_blob(repo, c.old_content);
        const std::string new_id = diff_test::write_blob(repo, c.new_content);
        auto diff = git_logic::diff::compute_text_diff_of(c.old_content, c.new_content, "f.txt", c.limit);
        ASSERT_TRUE(diff.has_value()) << diff.error().display();
        // An empty optional is the answer for a binary pair and becomes the "-\t-" that git prints
        // for one.
        const std::string ours = *diff ? std::to_string((*diff)->total_additions) + "\t" +
                                             std::to_string((*diff)->total_deletions)
                                       : "-\t-";
        // git gets the same limit for this one command, so the two answers rest on the same rule.
        const std::string git = repo.git({"-c", "core.bigFileThreshold=" + std::to_string(c.limit), "diff",
                                          "--numstat", old_id, new_id});
        EXPECT_EQ(ours, git.substr(0, git.find('\t', git.find('\t') + 1)));
        if (*diff) {
            // A text answer without lines would mean that the pair was taken for binary and passed
            // off as unchanged.
            EXPECT_FALSE((*diff)->line_metas.empty());
        }
    }
}

TEST(ComputeTextDiff, EdgeShapes) {
    test_support::TempRepo repo;
    auto handle = diff_test::open_repository(repo);
    std::string old_id, new_id;

    const TextDiff same = diff_blobs(repo, handle.get(), {"same", "x\n", "x\n"}, old_id, new_id);
    EXPECT_TRUE(same.text.empty());
    EXPECT_TRUE(same.line_metas.empty());
    EXPECT_TRUE(same.change_blocks.empty());
    // The counts are unsigned, so one check of their sum stands for all four being zero.
    EXPECT_EQ(same.total_additions + same.total_deletions + same.total_lines + same.total_text_bytes, 0u);

    const TextDiff added = diff_blobs(repo, handle.get(), {"added", std::nullopt, "a\nb\nc\n"}, old_id, new_id);
    // One hunk header and three added lines.
    ASSERT_EQ(added.line_metas.size(), 4u);
    EXPECT_EQ(added.line_metas[0].l_type, LineType::HunkHeader);
    // The block starts at index 1 and is three lines long; the header isn't part of it.
    EXPECT_EQ(added.change_blocks, (std::vector<shared_contracts::ChangeBlock>{{1, 3}}));

    const TextDiff crlf = diff_blobs(repo, handle.get(), {"crlf", std::nullopt, "abc\r\n"}, old_id, new_id);
    ASSERT_EQ(crlf.line_metas.size(), 2u);
    // The stored line is "abc" alone, so neither the carriage return nor the newline counts
    // towards its length.
    EXPECT_EQ(crlf.line_metas[1].t_len, 3u);

    // A, B, C against A, X, C: A, the deleted B, the added X and C are 1, 2, 3 and 4.
    const TextDiff abc = diff_blobs(repo, handle.get(), {"abc", "A\nB\nC\n", "A\nX\nC\n"}, old_id, new_id);
    std::vector<std::uint32_t> indexes;
    for (const auto& m : abc.line_metas) indexes.push_back(m.c_idx);
    // The leading 0 belongs to the hunk header, which has no place in the file.
    EXPECT_EQ(indexes, (std::vector<std::uint32_t>{0, 1, 2, 3, 4}));
}

struct HighlightCase {
    const char* name;
    std::string old_content;
    std::string new_content;
    // (hl_start, hl_end) of every changed line in diff order.
    std::vector<std::pair<std::uint16_t, std::uint16_t>> highlights;
};

TEST(ComputeTextDiff, HighlightsPairDeletionsWithAdditions) {
    const std::string long_a(70000, 'a');
    // Ranges count code points, not bytes, and are 16 bits wide. A change starting past 65535 gets
    // no range, and one that only ends past it is cut there. Lines are paired only when a block
    // has as many deletions as additions: in "two by two" the first deletion goes with the first
    // addition, giving {6, 11} on both sides, and the second pair gives {6, 7}.
    const std::vector<HighlightCase> cases = {
        {"last character", "abcdefg\n", "abcdefh\n", {{6, 7}, {6, 7}}},
        {"two by two", "k\nhello world\nfoo bar\nk\n", "k\nhello there\nfoo baz\nk\n", {{6, 11}, {6, 7}, {6, 11}, {6, 7}}},
        {"two deletions one addition", "k\nab\ncd\nk\n", "k\nax\nk\n", {{0, 0}, {0, 0}, {0, 0}}},
        {"repeated character", "k\naa\nk\n", "k\naaa\nk\n", {{0, 0}, {0, 0}}},
        {"code points", "k\nh\xc3\xa9llo\nk\n", "k\nhallo\nk\n", {{1, 2}, {1, 2}}},
        {"change beyond 65535", "k\n" + long_a + "b\n", "k\n" + long_a + "c\n", {{0, 0}, {0, 0}}},
        {"range cut at 65535", "k\nab" + long_a + "\n", "k\naX" + long_a + "Y\n", {{1, 65535}, {1, 65535}}},
        {"short line beside a long one", "k\nab\n", "k\naX" + long_a + "\n", {{1, 2}, {1, 65535}}},
    };
    test_support::TempRepo repo;
    auto handle = diff_test::open_repository(repo);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string old_id, new_id;
        const TextDiff diff = diff_blobs(repo, handle.get(), {c.name, c.old_content, c.new_content}, old_id, new_id);
        std::vector<std::pair<std::uint16_t, std::uint16_t>> got;
        for (const auto& m : diff.line_metas) {
            if (m.l_type == LineType::Addition || m.l_type == LineType::Deletion) got.emplace_back(m.hl_start, m.hl_end);
            // Only changed lines are collected for the comparison, so the unchanged ones are
            // checked here to have no range.
            if (m.l_type == LineType::Context || m.l_type == LineType::HunkHeader) {
                EXPECT_EQ(m.hl_start, 0);
                EXPECT_EQ(m.hl_end, 0);
            }
        }
        EXPECT_EQ(got, c.highlights);
    }
}

TEST(HighlightRange, CharacterRanges) {
    using git_logic::diff::highlight_range;
    // Each row holds the line, the line it is compared with, and the range expected in the first.
    // For "xabc" against "abc" the common end is three long, which leaves 0 to 1. For "aaa"
    // against "aa" the common start and end are two long each and would overlap, so the range is
    // empty. The split literals keep a digit from being read as part of the hex escape.
    const std::vector<std::tuple<std::string, std::string, std::size_t, std::size_t>> cases = {
        {"", "abc", 0, 0},
        {"abc", "", 0, 0},
        {"abc", "abc", 0, 0},
        {"abcdefg", "abcdefh", 6, 7},
        {"xabc", "abc", 0, 1},
        {"abc", "xabc", 0, 0},
        {"aa", "aaa", 0, 0},
        {"aaa", "aa", 0, 0},
        {"\xe2\x82\xac" "1", "\xe2\x82\xac" "2", 1, 2},
        {"a\xf0\x9f\x98\x80z", "a\xf0\x9f\x98\x81z", 1, 2},
    };
    for (const auto& [line, other, start, end] : cases) {
        SCOPED_TRACE(line + " | " + other);
        EXPECT_EQ(highlight_range(line, other), std::make_pair(start, end));
    }
}

TEST(TextDiffBuilder, UnknownOriginBreaksTheDiff) {
    git_logic::diff::TextDiffBuilder builder;
    // The origins H and = are libgit2's marks for a hunk header and for a missing final newline.
    // They belong to no numbered line, so -1 has to be accepted for both numbers.
    EXPECT_TRUE(builder.on_line('H', "@@ -1 +1 @@\n", -1, -1));
    EXPECT_TRUE(builder.on_line('=', "\n\\ No newline at end of file\n", -1, -1));
    // An origin the builder doesn't know returns false instead of being skipped, because a line
    // left out would go unnoticed in the finished diff.
    EXPECT_FALSE(builder.on_line('X', "?", 1, 1));
}

}  // namespace
