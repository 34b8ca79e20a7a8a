// A replay paused on disk whose `.gitattributes` itself conflicts: git checks the merge out with
// the attributes of the merged tree, the conflicted `.gitattributes` read with its markers (the
// very text it writes there), so the files it writes, what its status then reads and what its
// abort compares all agree. Ours must write the same bytes, and after a status of the paused
// state both aborts must end where the pick started.
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "replay_test_support.hpp"

namespace {

using namespace replay_test;

struct AttributesCase {
    const char* name;
    std::string autocrlf;
    std::string main_rules;    // .gitattributes on main
    std::string picked_rules;  // .gitattributes of the picked commit
    std::string conflict_style = {};  // merge.conflictStyle, where set
};

void PrintTo(const AttributesCase& c, std::ostream* os) { *os << c.name; }

class ConflictedAttributes : public ::testing::TestWithParam<AttributesCase> {};

// A repository with the case's settings and a first commit of `.gitattributes` and a.txt.
void start_repository(TempRepo& repo, const AttributesCase& c) {
    repo.git({"config", "core.autocrlf", c.autocrlf});
    if (!c.conflict_style.empty()) repo.git({"config", "merge.conflictStyle", c.conflict_style});
    repo.write_file(".gitattributes", c.conflict_style.empty() ? "# rules\n" : "a.txt eol=lf\n");
    repo.write_file("a.txt", "a1\na2\n");
}

// Back on main with its files as a checkout of main writes them.
void check_out_main_afresh(TempRepo& repo) {
    repo.checkout("main");
    repo.git({"rm", "-rq", "--cached", "."});
    repo.git({"reset", "-q", "--hard"});
}

// Picks `picked` onto main here and in the twin: the first pause goes to disk and the run is
// then cancelled there, so the pause stays on disk; git's cherry-pick stops on its conflict.
void pause_on_disk(TempRepo& repo, Twin& twin, const std::string& picked) {
    auto run = run_command(repo, cherry_pick({picked}, "refs/heads/main"), [](const auto&, int i) -> std::optional<sc::UserAction> {
        if (i == 0) return sc::user_action::CheckoutConflictToDisk{};
        return std::nullopt;
    });
    ASSERT_TRUE(run.result.has_value()) << error_text(run);
    ASSERT_NE(twin.repo().git_result({"cherry-pick", picked}).exit_code, 0);
}

// The paused state as git's: `paths`, the index with its line endings, and status.
void expect_paused_as_git(TempRepo& repo, Twin& twin, std::initializer_list<const char*> paths) {
    for (const char* path : paths) {
        SCOPED_TRACE(path);
        EXPECT_EQ(repo.read_file(path), twin.repo().read_file(path));
    }
    EXPECT_EQ(repo.git({"ls-files", "-s", "--eol"}), twin.repo().git({"ls-files", "-s", "--eol"}));
    EXPECT_EQ(repo.status_porcelain(), twin.repo().status_porcelain());
}

// A status of the paused state (git's refreshes the index), then our abort and git's: each ends
// at the start.
void expect_both_aborts_end_at(const RepoSnapshot& before, TempRepo& repo, Twin& twin) {
    write_ops_test::refresh_index(repo);
    write_ops_test::refresh_index(twin.repo());
    auto ours = run_command(repo, sc::repository_command::AbortExternalOperation{});
    EXPECT_TRUE(ours.result.has_value()) << error_text(ours);
    expect_unchanged(before, repo);
    const auto git_abort = twin.repo().git_result({"cherry-pick", "--abort"});
    EXPECT_EQ(git_abort.exit_code, 0) << git_abort.err;
    EXPECT_EQ(twin.repo().git({"ls-files", "-s"}), before.index_entries);
    EXPECT_EQ(files_below(twin.repo().path(), twin.repo().path() / ".git"), before.files);
}

// A clean file the pick adds (c.txt) and one it changes (a.txt), both written while the
// attributes file is in conflict.
TEST_P(ConflictedAttributes, PauseWritesWhatGitWritesAndBothAbortsEndAtTheStart) {
    const AttributesCase& c = GetParam();
    TempRepo repo;
    start_repository(repo, c);
    repo.commit_all("base");
    repo.branch("side");
    repo.write_file(".gitattributes", c.main_rules);
    repo.commit_all("main rules");
    repo.checkout("side");
    repo.write_file(".gitattributes", c.picked_rules);
    repo.write_file("a.txt", "a1\na2 side\n");
    repo.write_file("c.txt", "c1\nc2\n");
    const auto picked = repo.commit_all("side rules");
    check_out_main_afresh(repo);
    const auto before = snapshot(repo);
    Twin twin(repo);
    ASSERT_NO_FATAL_FAILURE(pause_on_disk(repo, twin, picked));

    expect_paused_as_git(repo, twin, {".gitattributes", "a.txt", "c.txt"});

    expect_both_aborts_end_at(before, repo, twin);
}

// The text files that conflict themselves (a.txt, both sides changing one line; b.txt, changed
// by the pick and removed on main; d.txt, added on both sides), written with their markers or the
// one side there is while the attributes file is in conflict: git converts them with the merged
// attributes, as every other file of the merge.
TEST_P(ConflictedAttributes, ConflictedFilesTakeTheMergedAttributes) {
    const AttributesCase& c = GetParam();
    TempRepo repo;
    start_repository(repo, c);
    repo.write_file("b.txt", "b1\nb2\n");
    repo.commit_all("base");
    repo.branch("side");
    repo.write_file(".gitattributes", c.main_rules);
    repo.write_file("a.txt", "a1\na2 main\n");
    repo.git({"rm", "-q", "b.txt"});
    repo.write_file("d.txt", "d1 main\n");
    repo.commit_all("main rules");
    repo.checkout("side");
    repo.write_file(".gitattributes", c.picked_rules);
    repo.write_file("a.txt", "a1\na2 side\n");
    repo.write_file("b.txt", "b1\nb2 side\n");
    repo.write_file("d.txt", "d1 side\n");
    const auto picked = repo.commit_all("side rules");
    check_out_main_afresh(repo);
    const auto before = snapshot(repo);
    Twin twin(repo);
    ASSERT_NO_FATAL_FAILURE(pause_on_disk(repo, twin, picked));

    EXPECT_EQ(files_below(repo.path(), repo.path() / ".git"), files_below(twin.repo().path(), twin.repo().path() / ".git"));
    expect_paused_as_git(repo, twin, {".gitattributes", "a.txt", "b.txt", "d.txt"});

    expect_both_aborts_end_at(before, repo, twin);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ConflictedAttributes,
    ::testing::Values(AttributesCase{"autocrlf_crlf_then_binary_text", "true", "*.txt text eol=crlf\n", "*.txt -text\n"},
                      AttributesCase{"lf_then_crlf", "false", "*.txt text eol=lf\n", "*.txt text eol=crlf\n"},
                      AttributesCase{"crlf_then_lf", "false", "*.txt eol=crlf\n", "*.txt eol=lf\n"},
                      // The base's rules stand between the markers too.
                      AttributesCase{"diff3_base_rules", "false", "*.txt eol=crlf\n", "c.txt eol=lf\n", "diff3"},
                      AttributesCase{"zdiff3_autocrlf", "true", "*.txt eol=crlf\n", "c.txt eol=lf\n", "zdiff3"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
