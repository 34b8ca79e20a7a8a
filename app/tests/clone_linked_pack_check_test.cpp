// A clone from a path takes the source's pack whole once every entry of it matches the CRC its
// index records. The pack is read through a chunk at a time, each read serving every entry it
// holds: a damaged entry is found wherever it lies (among many small ones, deep inside one that
// spans several reads), fails the clone and leaves its folder as empty as it was; an undamaged
// pack gives what `git clone` gives.
#include <gtest/gtest.h>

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

TEST(CloneLinkedPackCheck, ADamagedEntryAnywhereInThePackFailsTheClone) {
    struct Case {
        const char* name;
        const char* damaged;  // the path whose blob is damaged in the source's pack, or nothing
    };
    const std::vector<Case> cases = {
        {"a small entry among many", "d/f150.txt"},
        {"deep inside an entry of several reads", "big.bin"},
        {"the first small file", "d/f000.txt"},
        {"nothing", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ts::TempDir root("stravel-clone-crc");
        ts::TempRepo work;
        for (int i = 0; i < 300; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "d/f%03d.txt", i);
            work.write_file(name, "file " + std::to_string(i) + "\n");
        }
        work.write_file("big.bin", ts::noise(300000, 5));
        work.commit_all("files");
        const fs::path source = root.path() / "source";
        ts::git_in(root.path(), {"clone", "-q", "--no-local", work.path().string(), source.string()});
        ts::git_in(source, {"repack", "-adq"});
        if (c.damaged != nullptr) {
            const std::string blob = ts::TempRepo::at(source).git({"rev-parse", std::string("HEAD:") + c.damaged});
            ASSERT_TRUE(ts::damage_pack_entry(source, ts::only_pack(source / ".git" / "objects"), blob));
        }
        const fs::path ours = root.path() / "ours";
        fs::create_directory(ours);
        sm::CloneRequest request{source.string(), ours.string(), {}, {}};
        const auto cloned = sm::clone_repository_blocking(request, [](const sm::CloneStep&) {});

        if (c.damaged == nullptr) {
            ASSERT_TRUE(cloned) << cloned.error().display();
            const fs::path theirs = root.path() / "theirs";
            ts::git_in(root.path(), {"clone", "-q", source.string(), theirs.string()});
            EXPECT_EQ(ts::TempRepo::at(ours).git({"ls-files", "-s"}), ts::TempRepo::at(theirs).git({"ls-files", "-s"}));
            EXPECT_EQ(ts::TempRepo::at(ours).status_porcelain(), "");
            EXPECT_EQ(ts::TempRepo::at(ours).git_result({"fsck", "--full", "--no-dangling"}).exit_code, 0);
            continue;
        }
        ASSERT_FALSE(cloned);
        const std::string text = cloned.error().display();
        EXPECT_NE(text.find("does not match the CRC its index records"), std::string::npos) << text;
        EXPECT_EQ(ts::paths_below(ours), std::vector<std::string>{});
    }
}
