// A clone from a path takes the source's packs as git's local clone takes them: each pack every
// object of which the clone needs is hard-linked (the same file, not a copy), once every entry
// matches the CRC its index records; over file:// nothing is linked, as git links nothing there.
// Either way the clone holds what `git clone` holds. A damaged entry refuses the clone, which
// leaves its folder as empty as it was.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "app/state_management/clone_lifecycle.hpp"
#include "test_support/process.hpp"
#include "test_support/temp_repo.hpp"

namespace fs = std::filesystem;
namespace sm = app::state_management;
namespace ts = test_support;

namespace {

fs::path only_pack(const fs::path& git_dir) {
    fs::path found;
    for (const auto& e : fs::directory_iterator(git_dir / "objects" / "pack"))
        if (e.path().extension() == ".pack") found = e.path();
    return found;
}

ino_t inode_of(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

std::string all_objects(const fs::path& repo) {
    return ts::git_in(repo, {"cat-file", "--batch-all-objects", "--batch-check=%(objectname) %(objecttype) %(objectsize)"})
        .out;
}

std::string noise(std::size_t size) {
    std::string out(size, '\0');
    std::uint32_t x = 2463534242U;
    for (char& c : out) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x);
    }
    return out;
}

// Flips a byte in the middle of the stored data of `id` in the pack of `repo`.
void damage_entry(const fs::path& repo, const std::string& id) {
    const fs::path pack = only_pack(repo / ".git");
    fs::path index = pack;
    index.replace_extension(".idx");
    std::istringstream listing(ts::git_in(repo, {"verify-pack", "-v", index.string()}).out);
    for (std::string line; std::getline(listing, line);) {
        if (!line.starts_with(id)) continue;
        std::istringstream fields(line);
        std::string name, type;
        std::uint64_t size = 0, stored = 0, offset = 0;
        fields >> name >> type >> size >> stored >> offset;
        fs::permissions(pack, fs::perms::owner_write, fs::perm_options::add);
        std::fstream file(pack, std::ios::in | std::ios::out | std::ios::binary);
        file.seekg(static_cast<std::streamoff>(offset + stored / 2));
        char byte = 0;
        file.get(byte);
        file.seekp(static_cast<std::streamoff>(offset + stored / 2));
        file.put(static_cast<char>(byte ^ 0x5a));
        return;
    }
    FAIL() << id << " is not in " << pack;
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
        source.write_file("big.bin", noise(300000));
        source.commit_all("base");
        source.commit_file("b.txt", "b\n", "second");
        source.git({"repack", "-adq"});
        const std::string blob = source.rev_parse("main:big.bin");
        if (c.damaged) damage_entry(source.path(), blob);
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
        const bool linked = inode_of(only_pack(ours / ".git")) == inode_of(only_pack(source.path() / ".git"));
        EXPECT_EQ(linked, !c.as_url);
        // git links a path's pack too, and copies nothing over file://.
        EXPECT_EQ(inode_of(only_pack(theirs / ".git")) == inode_of(only_pack(source.path() / ".git")), !c.as_url);
    }
}
