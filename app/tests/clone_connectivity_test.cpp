// A clone whose server sends a pack that lacks an object fails before its checkout, naming what
// is missing, and leaves its folder as empty as it was; test-support's pack server sends such a
// pack over smart HTTP, and `git clone` from the same server is the oracle.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/state_management/clone_lifecycle.hpp"
#include "test_support/pack_server.hpp"
#include "test_support/process.hpp"
#include "test_support/temp_repo.hpp"

namespace fs = std::filesystem;
namespace sm = app::state_management;
namespace ts = test_support;

namespace {

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

}  // namespace

TEST(CloneConnectivity, APackThatLacksAnObjectFailsTheCloneAndLeavesNothing) {
    struct Case {
        const char* name;
        const char* omitted;  // a revision of the source the pack leaves out, or nothing
        const char* kind;     // how our failure names it
    };
    const std::vector<Case> cases = {
        {"the tip's blob", "main:new.txt", "blob "},
        {"a blob in a folder", "main:deep/file.txt", "blob "},
        {"the tip's tree", "main^{tree}", "tree "},
        {"the tip's parent", "main~1", "commit "},
        {"the blob of a second branch", "topic:side.txt", "blob "},
        {"nothing the clone needs", nullptr, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ts::TempDir root("stravel-clone-short");
        ts::TempRepo work;
        work.write_file("deep/file.txt", "deep\n");
        work.commit_all("base");
        work.commit_file("new.txt", "new\n", "new");
        work.branch("topic");
        work.checkout("topic");
        work.commit_file("side.txt", "side\n", "side");
        work.checkout("main");
        const fs::path bare = root.path() / "r.git";
        ts::git_in(root.path(), {"clone", "-q", "--bare", work.path().string(), bare.string()});
        const std::string omitted = c.omitted ? work.rev_parse(c.omitted) : std::string(40, '3');
        ASSERT_EQ(omitted.size(), 40u);
        auto server = ts::PackServer::short_pack(bare, omitted);
        const std::string url = server.url_for("r.git");

        const fs::path theirs = root.path() / "theirs";
        const auto git_clone = ts::run_process({"git", "clone", "-q", url, theirs.string()}, ts::git_options(root.path()));
        // Our clone goes into a folder that was there (empty) before it.
        const fs::path ours = root.path() / "ours";
        fs::create_directory(ours);
        sm::CloneRequest request{url, ours.string(), {}, {}};
        const auto cloned = sm::clone_repository_blocking(request, [](const sm::CloneStep&) {});

        if (!c.omitted) {
            ASSERT_TRUE(cloned) << cloned.error().display();
            ts::TempRepo clone = ts::TempRepo::at(ours);
            EXPECT_EQ(clone.rev_parse("refs/remotes/origin/main"), work.rev_parse("main"));
            EXPECT_EQ(clone.rev_parse("refs/remotes/origin/topic"), work.rev_parse("topic"));
            EXPECT_EQ(clone.git_result({"fsck", "--connectivity-only"}).exit_code, 0);
            continue;
        }
        ASSERT_FALSE(cloned);
        const std::string text = cloned.error().display();
        EXPECT_TRUE(contains(text, "Clone failed: " + url + " did not send all necessary objects: " + c.kind + omitted))
            << text;
        EXPECT_EQ(ts::paths_below(ours), std::vector<std::string>{});
        // git refuses too ("remote did not send all necessary objects") and leaves no folder.
        EXPECT_NE(git_clone.exit_code, 0);
        EXPECT_TRUE(contains(git_clone.err, "did not send all necessary objects")) << git_clone.err;
        EXPECT_FALSE(fs::exists(theirs));
    }
}
