// The pack a fetch from a repository on this computer writes: stored entries copied as they are
// (however large), loose blobs streamed into it, a damaged stored entry refused whatever the
// source's index version, and a stop asked for while one large entry is written heeded before
// it ends. git fetching into a twin is the oracle for what arrives.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "../../src/remotes/pack_file_out.hpp"
#include "remote_test_support.hpp"
#include "test_support/pack_files.hpp"

using namespace remote_test;
namespace fs = std::filesystem;

namespace {

std::string all_objects(const ts::TempRepo& repo) {
    return repo.git({"cat-file", "--batch-all-objects", "--batch-check=%(objectname) %(objecttype) %(objectsize)"});
}

std::set<fs::path> pack_folder(const fs::path& git_dir) {
    std::set<fs::path> out;
    for (const auto& entry : fs::directory_iterator(git_dir / "objects" / "pack")) out.insert(entry.path());
    return out;
}

}  // namespace

TEST(ReusedPack, LargeBlobsStoredWholeOrLooseArriveAsGitFetchesThem) {
    struct Case {
        const char* name;
        bool as_url;
        bool loose;  // the blob left loose in the source, else repacked
    };
    for (const Case& c : {Case{"packed, path", false, false}, Case{"packed, file://", true, false},
                          Case{"loose, path", false, true}}) {
        SCOPED_TRACE(c.name);
        ts::TempDir root("reused");
        Upstream upstream(root.path());
        const std::string url = c.as_url ? file_url(upstream.bare) : upstream.bare.string();
        Clone ours(upstream, url);
        Clone theirs(upstream, url);
        // Over the size a blob is streamed at, and more than one flush of the pack writer.
        upstream.work.commit_file("big.bin", ts::noise((std::size_t{17} << 20) + 12345, 7), "big");
        upstream.work.commit_file("small.txt", "small\n", "small");
        upstream.work.git({"push", "-q", "origin", "main"});
        if (!c.loose) ts::git_in(upstream.bare, {"repack", "-adq"});

        ASSERT_EQ(run_command(ours.path(), fetch()), Result<RunOutcome>(RunOutcome::Completed));
        theirs.repo.git({"fetch", "-q", "origin"});
        EXPECT_EQ(all_objects(ours.repo), all_objects(theirs.repo));
        EXPECT_EQ(all_refs(ours.repo), all_refs(theirs.repo));
        EXPECT_EQ(ours.repo.git_result({"fsck", "--full", "--no-dangling"}).exit_code, 0);
    }
}

TEST(ReusedPack, ADamagedStoredEntryIsRefusedAndLeavesTheFetchingRepositoryAsItWas) {
    struct Case {
        const char* name;
        const char* index_version;  // of the source's pack
        std::size_t blob_bytes;
    };
    for (const Case& c : {Case{"index v2, small blob", "2", 300000}, Case{"index v2, large blob", "2", 17u << 20},
                          Case{"index v1, small blob", "1", 300000}, Case{"index v1, large blob", "1", 17u << 20}}) {
        SCOPED_TRACE(c.name);
        ts::TempDir root("damaged");
        Upstream upstream(root.path());
        Clone ours(upstream, upstream.bare.string());
        Clone theirs(upstream, upstream.bare.string());
        upstream.work.commit_file("blob.bin", ts::noise(c.blob_bytes, 3), "blob");
        upstream.work.git({"push", "-q", "origin", "main"});
        ts::git_in(upstream.bare, {"-c", std::string("pack.indexVersion=") + c.index_version, "repack", "-adq"});
        const std::string blob = upstream.work.git({"rev-parse", "HEAD:blob.bin"}).substr(0, 40);
        ASSERT_TRUE(ts::damage_pack_entry(upstream.bare, ts::only_pack(upstream.bare / "objects"), blob));

        const std::string refs_before = all_refs(ours.repo);
        const auto packs_before = pack_folder(ours.path() / ".git");
        EXPECT_NE(run_command(ours.path(), fetch()), Result<RunOutcome>(RunOutcome::Completed));
        EXPECT_NE(theirs.repo.git_result({"fetch", "-q", "origin"}).exit_code, 0);
        EXPECT_EQ(all_refs(ours.repo), refs_before);
        EXPECT_EQ(pack_folder(ours.path() / ".git"), packs_before);
        EXPECT_EQ(ours.repo.git_result({"cat-file", "-e", blob}).exit_code, 1);
    }
}

TEST(ReusedPack, AStopAskedForWhileOneLargeEntryIsWrittenEndsTheWriteBeforeTheEntryDoes) {
    ts::TempDir folder("pack-out");
    int calls = 0;
    git_logic::remotes::PackFileOut out(folder.path().string(), [&](std::uint32_t, std::uint32_t, std::uint64_t) {
        return ++calls > 1 ? 1 : 0;  // the first call is the entry's start: the stop comes after it
    });
    ASSERT_EQ(out.begin(1), 0);
    git_oid id{};
    ASSERT_EQ(out.entry(id), 0);
    const std::string piece(64 << 10, 'x');
    int stopped_after = -1;
    for (int i = 0; i < 64 && stopped_after < 0; ++i)  // 4 MiB in all
        if (out.append(piece) != 0) stopped_after = i;
    EXPECT_GE(stopped_after, 0) << "every piece of the entry was taken";
    EXPECT_LT(stopped_after, 32);
}
