// Line endings and `$Id$` made on the way to the working tree, as git's streaming filters make
// them: the same bytes however the blob is cut into chunks, and the bytes `git switch` writes on a
// twin, for small files (converted whole) and for large ones (streamed, nothing held whole),
// with "$Id" and CRLF split across chunk edges and git's own quirks ("$$Id$", foreign idents).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../operations/commit_ops_test_support.hpp"
#include "git_logic/repository/write_ops_log.hpp"
#include "git_logic/worktree/streamed_conversion.hpp"

using namespace commit_ops_test;
namespace fs = std::filesystem;
using git_logic::worktree::StreamedConversion;

namespace {

using namespace std::string_literals;

// Every shape the two conversions treat apart (a NUL too: a foreign ident is read up to it).
const std::string kTricky =
    "$IdX$Id: foo bar $\n$IdX$Id: foo $\nA$Id$B\n$$Id$\n$Id: a b $\n$Id:x\n$Id: q $ \n$I$Id$\n$Id: x\n$Id:a$\n"
    "a\r\nb\rc\n\r\r\n\n$Id: tab\there $\n$Id: cr\r$\n$Id: nul\0 x $\n$Id"s;

const StreamedConversion kConversions[] = {{true, false}, {false, true}, {true, true}};

git_oid some_blob() {
    git_oid id;
    EXPECT_EQ(git_oid_fromstr(&id, "7ba5ceab1fd13bbf82a8e92507f74c08e03792a9"), 0);
    return id;
}

std::string fed_in(StreamedConversion conversion, const std::vector<std::string_view>& pieces) {
    git_logic::worktree::StreamedConverter converter(conversion, some_blob());
    std::string out;
    for (const std::string_view piece : pieces) converter.feed(piece, out);
    converter.finish(out);
    return out;
}

// A branch "other" whose file `path` is `bytes` as stored (not through the attributes), on a
// base that has `attributes`.
void branch_with_blob(const test_support::TempRepo& repo, const std::string& attributes, const std::string& path,
                      const std::string& bytes) {
    repo.write_file(".gitattributes", attributes);
    repo.write_file("a.txt", "a\n");
    repo.commit_all("base");
    repo.git({"switch", "-q", "-c", "other"});
    test_support::TempDir raw{"stravel-raw"};
    const fs::path file = raw.path() / "blob";
    std::ofstream(file, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    const std::string id = repo.git({"hash-object", "-w", "--no-filters", file.string()});
    repo.git({"update-index", "--add", "--cacheinfo", "100644," + id + "," + path});
    repo.git({"commit", "-q", "-m", "other"});
    repo.git({"switch", "-q", "main"});
    write_ops_test::refresh_index(repo);
}

struct ConversionSetup {
    const char* attributes;
    const char* config_key;  // or nullptr
    const char* config_value;
};
const ConversionSetup kSetups[] = {
    {"* text eol=crlf\n", nullptr, nullptr},
    {"* ident\n", nullptr, nullptr},
    {"* ident text eol=crlf\n", nullptr, nullptr},
    {"* text\n", "core.eol", "crlf"},
    {"* crlf\n", "core.autocrlf", "true"},
    {"* text\n", "core.autocrlf", "input"},
    {"* ident eol=lf\n", nullptr, nullptr},
    {"* text=auto eol=lf ident\n", nullptr, nullptr},
};

// Our switch to "other" and git's on a twin write the same bytes at `path`; the number of log
// lines that say a file is held whole.
int expect_as_git(Harness& h, const std::string& path) {
    Twin twin(h.repo);
    auto run = run_operation(h, rc::SwitchWorkspaceBranch{{sc::BranchRef("refs/heads/other")}},
                             {&git_logic::repository::write_ops_logger()});
    EXPECT_EQ(run.result, RunOutcome::Completed) << error_text(run.result);
    EXPECT_EQ(twin.repo().git_result({"switch", "-q", "other"}).exit_code, 0);
    const std::string ours = h.repo.read_file(path);
    const std::string git = twin.repo().read_file(path);
    EXPECT_EQ(ours.size(), git.size());
    if (ours != git) {
        const auto at = std::mismatch(ours.begin(), ours.end(), git.begin(), git.end());
        ADD_FAILURE() << "first difference at byte " << (at.first - ours.begin());
    }
    // The status is not compared: these files hold what a clean does not give back (CRs already
    // there, foreign idents), so git's own answer depends on whether its stat data is racy.
    return static_cast<int>(std::count_if(run.lines.begin(), run.lines.end(), [](const std::string& line) {
        return line.find("for the working tree holds it in memory") != std::string::npos;
    }));
}

}  // namespace

// Fed whole, a byte at a time, or cut in two anywhere: the same bytes.
TEST(StreamedConversion, AnyCutGivesTheSameBytes) {
    for (const StreamedConversion conversion : kConversions) {
        SCOPED_TRACE(fmt::format("ident {} crlf {}", conversion.ident, conversion.crlf));
        const std::string whole = fed_in(conversion, {kTricky});
        std::vector<std::string_view> bytes;
        for (std::size_t i = 0; i < kTricky.size(); ++i) bytes.push_back(std::string_view(kTricky).substr(i, 1));
        EXPECT_EQ(fed_in(conversion, bytes), whole);
        for (std::size_t cut = 0; cut <= kTricky.size(); ++cut) {
            const std::string_view all(kTricky);
            EXPECT_EQ(fed_in(conversion, {all.substr(0, cut), all.substr(cut)}), whole) << "cut at " << cut;
        }
    }
}

// A small file with every tricky shape, under each way of asking for the conversions: as git
// writes it.
TEST(StreamedConversion, SmallFilesAreWhatGitWrites) {
    for (const ConversionSetup& setup : kSetups) {
        SCOPED_TRACE(fmt::format("{} {}={}", setup.attributes, setup.config_key ? setup.config_key : "",
                                 setup.config_value ? setup.config_value : ""));
        Harness h;
        if (setup.config_key != nullptr) h.repo.git({"config", setup.config_key, setup.config_value});
        branch_with_blob(h.repo, setup.attributes, "f", kTricky);
        EXPECT_EQ(expect_as_git(h, "f"), 0);
    }
}

// A file over the streaming size with "\r|\n", "$I|d$", "$Id: a| $", "$Id: foo bar |$" and a lone
// CR across 1 MiB edges, and CRLF already in it: streamed (the log tells of no file held
// whole), and the bytes git writes.
TEST(StreamedConversion, LargeFilesStreamAsGitWritesThem) {
    std::string big;
    const std::string line = "0123456789 abcdef $ Id\n";
    const std::vector<std::string> edges = {"\r\n", "$Id$", "$Id: a $", "$Id: foo bar $", "\rx", "$$Id$"};
    std::size_t edge = 0;
    for (std::size_t mib = 1; big.size() < git_logic::objects::kStreamedBlobBytes + 4096; ++mib) {
        while (big.size() + line.size() < (mib << 20) - 2) big += line;
        big.append((mib << 20) - 2 - big.size(), 'x');
        big += kTricky.substr(0, 40);
        big += edges[edge++ % edges.size()];
        big += "\r\n";
    }
    for (const char* attributes : {"*.bin text eol=crlf\n", "*.bin ident\n", "*.bin ident text eol=crlf\n"}) {
        SCOPED_TRACE(attributes);
        Harness h;
        branch_with_blob(h.repo, attributes, "m/big.bin", big);
        EXPECT_EQ(expect_as_git(h, "m/big.bin"), 0);
    }
}
