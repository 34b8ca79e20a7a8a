// core.ignorecase=true makes git match attribute patterns in either case (a repository copied
// from a case-insensitive disk carries it). The paths of git's own ignorecase checks of
// attributes (each folder's file, a pattern with a folder, one below a nested file), with rules
// whose effect shows in the bytes: a whole-file commit, a switch and a discard each equal git's
// on a twin.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "commit_ops_test_support.hpp"
#include "operation_run_support.hpp"

namespace {

using namespace operation_run;
using write_ops_test::Twin;

// The rules: every match gives CRLF in the working tree and LF in a commit.
void write_rules(const test_support::TempRepo& repo) {
    // git lowers the path, not an escaped letter or one in brackets: "\\Q" and "[P]3" match
    // nothing, "[!S]4" every "?4".
    repo.write_file(".gitattributes", "f eol=crlf\nk[[:upper:]] eol=crlf\n[x-z]?.t eol=crlf\n\\Q eol=crlf\n"
                                      "[M-N][0-9] eol=crlf\n[P]3 eol=crlf\n[!S]4 eol=crlf\n");
    repo.write_file("a/.gitattributes", "g eol=crlf\nb/g eol=crlf\n");
    repo.write_file("a/b/.gitattributes", "h eol=crlf\nd/* eol=crlf\n");
}

// The paths git's checks look up with ignorecase (F matching f, a/b/D/g matching a/b's "d/*"...),
// and a few that no rule reaches either way.
// (a/b/G is left out: with ignorecase it names the same index entry as a/B/g.)
const std::vector<std::string> kPaths = {"F", "a/F", "a/c/F", "a/G", "a/B/g", "a/b/H", "a/b/D/g", "kq", "Yz.t",
                                         "q", "n.txt", "a/b/d2/g2", "m1", "M2", "P3", "S4"};

// Without a/B/g: git adds it as a/b/g, the folder's case the index has.
const std::vector<std::string> kCommitPaths = {"F", "a/F", "a/c/F", "a/G", "a/b/H", "a/b/D/g", "kq", "Yz.t",
                                               "q", "n.txt", "a/b/d2/g2", "m1", "M2", "P3", "S4"};

std::string files_of(const test_support::TempRepo& repo, const std::vector<std::string>& paths = kPaths) {
    std::string out;
    for (const auto& path : paths) out += path + ": " + repo.read_file(path) + "|\n";
    return out;
}

sc::RepositoryCommand switch_to(std::string ref) { return rc::SwitchWorkspaceBranch{{sc::BranchRef(std::move(ref))}}; }

TEST(IgnoreCaseAttributes, SwitchAndDiscardWriteWhatGitWrites) {
    Harness h;
    h.repo.commit_file("README", "r\n", "start");
    h.repo.branch("other");
    h.repo.checkout("other");
    write_rules(h.repo);
    for (const auto& path : kPaths) h.repo.write_file(path, "one\ntwo\n");
    h.repo.commit_all("files and rules");
    h.repo.checkout("main");
    h.repo.git({"config", "core.ignorecase", "true"});
    Twin twin(h.repo);

    auto run = run_command(h, switch_to("refs/heads/other"));
    ASSERT_EQ(run.result, Result<RunOutcome>(RunOutcome::Completed)) << (run.result ? "" : error_text(run.result.error()));
    twin.repo().git({"switch", "-q", "other"});
    EXPECT_EQ(files_of(h.repo), files_of(twin.repo()));
    EXPECT_EQ(repository_view(h.repo), repository_view(twin.repo()));

    for (const test_support::TempRepo* repo : {static_cast<const test_support::TempRepo*>(&h.repo), &twin.repo()})
        for (const auto& path : kPaths) repo->write_file(path, "changed\n");
    run = run_command(h, rc::DiscardWorkingDirectoryChanges{{sc::discard_mode::All{}}});
    ASSERT_EQ(run.result, Result<RunOutcome>(RunOutcome::Completed)) << (run.result ? "" : error_text(run.result.error()));
    twin.repo().git({"checkout", "-q", "--", "."});
    EXPECT_EQ(files_of(h.repo), files_of(twin.repo()));
    EXPECT_EQ(repository_view(h.repo), repository_view(twin.repo()));
}

TEST(IgnoreCaseAttributes, WholeFileCommitStoresWhatGitStores) {
    commit_ops_test::Harness h;
    h.repo.git({"config", "core.ignorecase", "true"});
    write_rules(h.repo);
    h.repo.commit_all("rules");
    for (const auto& path : kCommitPaths) h.repo.write_file(path, "one\r\ntwo\r\n");
    Twin twin(h.repo);
    std::vector<sc::FileModificationIntent> intents;
    for (const auto& path : kCommitPaths) intents.push_back(commit_ops_test::whole(path));
    auto run = commit_ops_test::run_operation(
        h, rc::StageAndCommit{{sc::CommitMessage{"Commit title", std::nullopt}, std::move(intents)}});
    EXPECT_EQ(run.result, RunOutcome::Completed) << commit_ops_test::error_text(run.result);
    twin.repo().git({"add", "-A"});
    twin.repo().git({"commit", "-q", "-m", "Commit title"});
    EXPECT_EQ(h.repo.git({"ls-tree", "-r", "HEAD"}), twin.repo().git({"ls-tree", "-r", "HEAD"}));
    EXPECT_EQ(h.repo.git({"ls-files", "-s", "--eol"}), twin.repo().git({"ls-files", "-s", "--eol"}));
}

}  // namespace
