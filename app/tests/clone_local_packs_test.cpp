// A clone from a path takes the source's packs as git's local clone takes them: each pack every
// object of which the clone needs is hard-linked (the same file, not a copy), once every entry
// matches the CRC its index records; over file:// nothing is linked, as git links nothing there.
// Either way the clone holds what `git clone` holds. A damaged entry refuses the clone, which
// leaves its folder as empty as it was.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/state_management/clone_lifecycle.hpp"
#include "test_support/pack_files.hpp"
#include "test_support/process.hpp"
#include "test_support/temp_repo.hpp"

namespace fs = std::filesystem;
namespace sm = app::state_management;
namespace ts = test_support;

namespace {

ino_t inode_of(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

std::string all_objects(const fs::path& repo) {
    return ts::git_in(repo, {"cat-file", "--batch-all-objects", "--batch-check=%(objectname) %(objecttype) %(objectsize)"})
        .out;
}

}  // namespace

TEST(CloneLocalPacks, APathsWholePacksAreLinkedAFileUrlsAreNotAndDamageIsRefused) {
    struct Case {
        const char* name;
        bool as_url;
        bool damaged;
    };
    for (const Case& c : {Case{"a path", false, false}, Case{"file://", true, false}, Case{"a path, damaged", false, true},
                          Case{"file://, damaged", true, true}}) {
        SCOPED_TRACE(c.name);
        ts::TempDir root("stravel-clone-packs");
        ts::TempRepo source;
        source.write_file("deep/a.txt", "a\n");
        source.write_file("big.bin", ts::noise(300000));
        source.commit_all("base");
        source.commit_file("b.txt", "b\n", "second");
        source.git({"repack", "-adq"});
        const std::string blob = source.rev_parse("main:big.bin");
        if (c.damaged) ASSERT_TRUE(ts::damage_pack_entry(source.path(), ts::only_pack(source.path() / ".git" / "objects"), blob));
        const std::string url = c.as_url ? "file://" + source.path().string() : source.path().string();

        const fs::path ours = root.path() / "ours";
        fs::create_directory(ours);
        sm::CloneRequest request{url, ours.string(), {}, {}};
        const auto cloned = sm::clone_repository_blocking(request, [](const sm::CloneStep&) {});
        if (c.damaged) {
            ASSERT_FALSE(cloned);
            EXPECT_TRUE(fs::is_empty(ours));
            continue;
        }
        ASSERT_TRUE(cloned) << cloned.error().display();
        const fs::path theirs = root.path() / "theirs";
        ts::git_in(root.path(), {"clone", "-q", url, theirs.string()});
        EXPECT_EQ(all_objects(ours), all_objects(theirs));
        EXPECT_EQ(ts::git_in(ours, {"rev-parse", "HEAD"}).out, ts::git_in(theirs, {"rev-parse", "HEAD"}).out);
        EXPECT_EQ(ts::git_in(ours, {"ls-files", "-s"}).out, ts::git_in(theirs, {"ls-files", "-s"}).out);
        EXPECT_EQ(ts::git_in(ours, {"status", "--porcelain"}).out, "");
        EXPECT_EQ(ts::run_process({"git", "fsck", "--full", "--no-dangling"}, ts::git_options(ours)).exit_code, 0);
        const bool linked = inode_of(ts::only_pack(ours / ".git" / "objects")) == inode_of(ts::only_pack(source.path() / ".git" / "objects"));
        EXPECT_EQ(linked, !c.as_url);
        // git links a path's pack too, and copies nothing over file://.
        EXPECT_EQ(inode_of(ts::only_pack(theirs / ".git" / "objects")) == inode_of(ts::only_pack(source.path() / ".git" / "objects")), !c.as_url);
    }
}
