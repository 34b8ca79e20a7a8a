// A fetch from a repository on this computer sends the objects as the source's packs store them,
// deltas kept (offset and reference deltas, across two packs, beside loose objects), against
// `git fetch` into a twin: the same objects and references, a pack git reads whole, and deltas in
// it where the source has them.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "remote_test_support.hpp"

using namespace remote_test;
namespace fs = std::filesystem;

namespace {

std::string all_objects(const ts::TempRepo& repo) {
    return repo.git({"cat-file", "--batch-all-objects", "--batch-check=%(objectname) %(objecttype)"});
}

// The delta entries of the packs `repo` has beyond `before`, as git verify-pack lists them.
std::size_t deltas_in_new_packs(const ts::TempRepo& repo, const std::set<fs::path>& before) {
    std::size_t deltas = 0;
    for (const auto& entry : fs::directory_iterator(repo.path() / ".git" / "objects" / "pack")) {
        if (entry.path().extension() != ".idx" || before.contains(entry.path())) continue;
        const std::string listing = repo.git({"verify-pack", "-v", entry.path().string()});
        std::size_t at = 0;
        while ((at = listing.find("chain length = ", at)) != std::string::npos) {
            deltas += std::stoul(listing.substr(listing.find(": ", at) + 2));
            ++at;
        }
    }
    return deltas;
}

std::set<fs::path> packs_of(const ts::TempRepo& repo) {
    std::set<fs::path> out;
    for (const auto& entry : fs::directory_iterator(repo.path() / ".git" / "objects" / "pack")) out.insert(entry.path());
    return out;
}

}  // namespace

TEST(LocalFetchDeltas, StoredDeltasGoAsTheyAre) {
    struct Case {
        const char* name;
        bool as_url;
        bool offset_deltas;
    };
    for (const Case& c : {Case{"offset deltas, path", false, true}, Case{"offset deltas, file://", true, true},
                          Case{"reference deltas, path", false, false}, Case{"reference deltas, file://", true, false}}) {
        SCOPED_TRACE(c.name);
        ts::TempDir root("deltas");
        Upstream upstream(root.path());
        std::string text;
        const auto grow = [&](int from, int to) {
            for (int i = from; i < to; ++i) {
                text += "line " + std::to_string(i) + " of a file that grows with every commit\n";
                upstream.work.commit_file("grows.txt", text, "grow " + std::to_string(i));
            }
            upstream.work.git({"push", "-q", "origin", "main"});
        };
        grow(0, 15);
        const std::string url = c.as_url ? file_url(upstream.bare) : upstream.bare.string();
        Clone ours(upstream, url);  // has the first 15: bases of later deltas it holds are not sent
        Clone theirs(upstream, url);
        grow(15, 50);
        const std::string deltas_setting = c.offset_deltas ? "true" : "false";
        ts::git_in(upstream.bare, {"-c", "repack.useDeltaBaseOffset=" + deltas_setting, "repack", "-adq", "--depth=200",
                                   "--window=20"});
        grow(50, 65);  // a second pack
        ts::git_in(upstream.bare, {"-c", "repack.useDeltaBaseOffset=" + deltas_setting, "repack", "-dq"});
        grow(65, 67);  // loose objects

        const auto before = packs_of(ours.repo);
        ASSERT_EQ(run_command(ours.path(), fetch()), Result<RunOutcome>(RunOutcome::Completed));
        theirs.repo.git({"fetch", "-q", "origin"});
        EXPECT_EQ(all_objects(ours.repo), all_objects(theirs.repo));
        EXPECT_EQ(all_refs(ours.repo), all_refs(theirs.repo));
        EXPECT_EQ(ours.repo.git_result({"fsck", "--full", "--no-dangling"}).exit_code, 0);
        EXPECT_GT(deltas_in_new_packs(ours.repo, before), 30u);
        for (const auto& entry : fs::directory_iterator(ours.path() / ".git" / "objects" / "pack"))
            EXPECT_FALSE(entry.path().filename().string().starts_with("tmp_")) << entry.path();
    }
}
