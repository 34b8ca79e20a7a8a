// A conflict put on disk whose files git places beside their path ("x~HEAD") or merges at a
// path that a rename and an addition both claim: at the pause the index records every file
// written, as git's own stop does, so that our abort and git's both leave nothing behind.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "replay_test_support.hpp"

namespace {

using namespace replay_test;

// The label git and we give the picked commit's side differs ("<id> (<title>)" against
// "<id> <title>"); every conflict marker line naming it is compared without it.
std::map<std::string, std::string> files_with_plain_markers(const TempRepo& repo) {
    auto files = files_below(repo.path(), repo.path() / ".git");
    for (auto& [path, bytes] : files) bytes = std::regex_replace(bytes, std::regex(">>>>>>> [^\n]*"), ">>>>>>> THEIRS");
    return files;
}

// Everything an abort must give back but HEAD's own file: git's abort of a sequence may leave
// HEAD detached at the commit where ours re-attaches it.
void expect_same_but_head(const RepoSnapshot& before, const TempRepo& repo) {
    const RepoSnapshot after = snapshot(repo);
    EXPECT_EQ(after.refs, before.refs);
    EXPECT_EQ(repo.head(), repo.rev_parse("refs/heads/main"));
    EXPECT_EQ(after.index_entries, before.index_entries);
    EXPECT_EQ(after.files, before.files);
    auto state = after.state_files;
    state.erase("ORIG_HEAD");
    auto state_before = before.state_files;
    state_before.erase("ORIG_HEAD");
    EXPECT_EQ(state, state_before);
    EXPECT_EQ(repo.status_porcelain(), "");
}

// A history whose replay stops on a conflict: a pick of theirs onto ours (both also change
// f.txt), or on one branch base, theirs, ours with ours moved before theirs.
struct Shape {
    const char* name;
    std::function<void(const TempRepo&)> base, ours, theirs;
    bool reorder = false;
};

std::vector<Shape> shapes() {
    const auto add_x_file = [](const TempRepo& r) { r.write_file("x", "file x\n"); };
    const auto add_x_folder = [](const TempRepo& r) { r.write_file("x/inner.txt", "in\n"); };
    return {
        {"a file of ours meets a folder of theirs", {}, add_x_file, add_x_folder},
        {"a folder of ours meets a file of theirs", {}, add_x_folder, add_x_file},
        {"a file ours changed, theirs made a folder",
         [](const TempRepo& r) { r.write_file("c.txt", "c\n"); },
         [](const TempRepo& r) { r.write_file("c.txt", "c changed\n"); },
         [](const TempRepo& r) {
             r.remove_file("c.txt");
             r.write_file("c.txt/inner", "in\n");
         }},
        // d.txt sorts between d and d/: libgit2's merge leaves the file d unconflicted there.
        {"a folder ours changed, theirs made a file",
         [](const TempRepo& r) {
             r.write_file("d/x.txt", "x\n");
             r.write_file("d.txt", "sibling\n");
         },
         [](const TempRepo& r) {
             r.write_file("d/x.txt", "x changed\n");
             r.write_file("d.txt", "sibling changed\n");
         },
         [](const TempRepo& r) {
             std::filesystem::remove_all(r.path() / "d");
             r.write_file("d", "file d\n");
         }},
        {"ours renamed onto a file theirs added",
         [](const TempRepo& r) { r.write_file("o.md", "a\nb\nc\nd\ne\n"); },
         [](const TempRepo& r) { r.git({"mv", "o.md", "n.md"}); },
         [](const TempRepo& r) { r.write_file("n.md", "other\n"); }},
        {"theirs renamed onto a file ours added",
         [](const TempRepo& r) { r.write_file("o.md", "a\nb\nc\nd\ne\n"); },
         [](const TempRepo& r) { r.write_file("n.md", "other\n"); },
         [](const TempRepo& r) { r.git({"mv", "o.md", "n.md"}); }},
        {"both renamed a file onto one path",
         [](const TempRepo& r) {
             r.write_file("a.md", "1\n2\n3\n4\n5\n6\n");
             r.write_file("b.md", "x\ny\nz\nw\nv\nu\n");
         },
         [](const TempRepo& r) { r.git({"mv", "a.md", "c.md"}); },
         [](const TempRepo& r) { r.git({"mv", "b.md", "c.md"}); }},
        // main: base, then theirs (the folder), then ours (the folder gives way to a file);
        // moving ours before theirs replays theirs onto the file.
        {"a reorder puts a folder onto a file", {},
         [](const TempRepo& r) {
             std::filesystem::remove_all(r.path() / "x");
             r.write_file("x", "file x\n");
         },
         add_x_folder, true},
        // main: base (file x), then theirs (x becomes a submodule), then ours (f.txt again);
        // moving ours before theirs pauses where x is a file, and the abort gives the
        // submodule its folder back.
        {"a reorder pauses where a submodule was a file",
         [](const TempRepo& r) { r.write_file("x", "file x\n"); },
         [](const TempRepo& r) { r.write_file("f.txt", "ours\n"); },
         [](const TempRepo& r) {
             r.remove_file("x");
             r.git({"update-index", "--add", "--cacheinfo", "160000," + std::string(40, '1') + ",x"});
             std::filesystem::create_directory(r.path() / "x");
         },
         true},
    };
}

struct Built {
    std::string base, ours, theirs;
    sc::RepositoryCommand command;
};

Built build(const TempRepo& repo, const Shape& shape) {
    Built b;
    repo.write_file("f.txt", "base\n");
    if (shape.base) shape.base(repo);
    b.base = repo.commit_all("base");
    if (shape.reorder) {
        repo.write_file("f.txt", "theirs\n");
        shape.theirs(repo);
        b.theirs = repo.commit_all("topic change");
        shape.ours(repo);
        b.ours = repo.commit_all("main change");
        b.command = reorder({b.ours}, b.theirs, "before");
        return b;
    }
    repo.branch("topic");
    repo.write_file("f.txt", "main\n");
    shape.ours(repo);
    b.ours = repo.commit_all("main change");
    repo.checkout("topic");
    repo.write_file("f.txt", "topic\n");
    shape.theirs(repo);
    b.theirs = repo.commit_all("topic change");
    repo.checkout("main");
    b.command = cherry_pick({b.theirs}, "refs/heads/main");
    return b;
}

// git's own stop on the same conflict, in a twin made before the run.
void git_stops(const TempRepo& twin, const Shape& shape, const Built& b) {
    if (!shape.reorder) {
        EXPECT_NE(twin.git_result({"cherry-pick", b.theirs}).exit_code, 0);
        return;
    }
    const auto todo = twin.path().parent_path() / "todo.txt";
    {
        std::ofstream out(todo);
        out << "pick " << b.ours << " main change\npick " << b.theirs << " topic change\n";
    }
    auto options = test_support::git_options(twin.path());
    options.env["GIT_SEQUENCE_EDITOR"] = "cp " + todo.string();
    EXPECT_NE(test_support::run_process({"git", "rebase", "-q", "-i", b.base}, options).exit_code, 0);
}

enum class Abort { Ours, Gits };

TEST(ConflictSideFiles, IndexRecordsThemAndBothAbortsRemoveThem) {
    for (const Shape& shape : shapes()) {
        for (const Abort abort : {Abort::Ours, Abort::Gits}) {
            SCOPED_TRACE(std::string(shape.name) + (abort == Abort::Ours ? ", our abort" : ", git's abort"));
            TempRepo repo;
            const Built b = build(repo, shape);
            Twin twin(repo);
            const auto before = snapshot(repo);

            std::string index_at_pause, status_at_pause;
            std::map<std::string, std::string> files_at_pause;
            auto run = run_command(repo, b.command, [&](const auto&, int i) -> std::optional<sc::UserAction> {
                if (i == 0) return sc::user_action::CheckoutConflictToDisk{};
                index_at_pause = repo.git({"ls-files", "-s"});
                status_at_pause = repo.status_porcelain();
                files_at_pause = files_with_plain_markers(repo);
                return std::nullopt;  // cancelled: the pause stays on disk
            });
            ASSERT_TRUE(run.result.has_value()) << error_text(run);
            ASSERT_EQ(run.pauses.size(), 2u);

            // The pause is git's stop: the same index, the same files, nothing untracked.
            git_stops(twin.repo(), shape, b);
            EXPECT_EQ(index_at_pause, twin.repo().git({"ls-files", "-s"}));
            EXPECT_EQ(files_at_pause, files_with_plain_markers(twin.repo()));
            EXPECT_EQ(status_at_pause.find("??"), std::string::npos) << status_at_pause;

            if (abort == Abort::Ours) {
                auto aborted = run_command(repo, sc::repository_command::AbortExternalOperation{});
                ASSERT_TRUE(aborted.result.has_value()) << error_text(aborted);
                expect_unchanged(before, repo);
            } else {
                const auto r = repo.git_result({"cherry-pick", "--abort"});
                ASSERT_EQ(r.exit_code, 0) << r.err;
                expect_same_but_head(before, repo);
            }
        }
    }
}

}  // namespace
