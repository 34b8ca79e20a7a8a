/*
 * Checks the summary that compute_fast_metadata gives of a repository: HEAD, the operation in
 * progress, the two conflict sides, LFS use, remotes and the reported path. The tests build real
 * repositories with git, often leaving one stopped halfway through an operation, and read it back
 * through metadata_of. Several compare HEAD with git's own answer from git_head_state. Most
 * conflicts start from diverged(), whose two branches change the same line, so the git command has
 * to fail before the metadata is read. Path normalisation is tested apart, on plain strings.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "../read_ops_test_util.hpp"
#include "git_logic/view_model/fast_metadata.hpp"
#include "git_logic/repository/open_repository.hpp"
#include "git_logic/repository/repository_state.hpp"

using namespace git_logic::repository;
using namespace git_logic::view_model;
using namespace read_ops_test;
using shared_contracts::ConflictMetadata;
using shared_contracts::ConflictOperation;
using shared_contracts::ObjectId;
using test_support::TempRepo;
namespace side = shared_contracts::conflict_side;
namespace state = shared_contracts::git_repo_state;
namespace head = shared_contracts::head_state;

namespace {

// On failure this records the error text and returns empty metadata, so the calling test carries
// on. Callers therefore assert that an optional field is present before they look inside it.
FastMetadata metadata_of(const TempRepo& repo) {
    auto result = compute_fast_metadata(repo.path().string());
    EXPECT_TRUE(result.has_value()) << (result ? "" : result.error().display());
    return result ? std::move(*result) : FastMetadata{};
}

// What git itself says HEAD is.
std::optional<shared_contracts::HeadState> git_head_state(const TempRepo& repo) {
    // The two commands fail independently: symbolic-ref on a detached HEAD, rev-parse on a branch
    // without commits. A name without an id is thus an unborn branch, and an id without a name a
    // detached HEAD.
    const auto symbolic = repo.git_result({"symbolic-ref", "-q", "HEAD"});
    const auto head_id = repo.git_result({"rev-parse", "-q", "--verify", "HEAD"});
    std::optional<ObjectId> id;
    // The first 40 characters are the hex id; the cut drops the newline after it.
    if (head_id.exit_code == 0) id = oid(head_id.out.substr(0, 40));
    if (symbolic.exit_code == 0) {
        std::string name = symbolic.out;
        while (!name.empty() && name.back() == '\n') name.pop_back();
        return head::AttachedBranch{name, id};
    }
    return head::DetachedHead{id};
}

side::Commit commit_side(const ObjectId& id, std::string title) { return side::Commit{id, std::move(title)}; }

class FastMetadataTest : public ::testing::Test {
protected:
    // Runs before each test body. Cases such as "lfs, not configured" or the check for no remotes
    // hold only if no setting reaches libgit2 from outside the test's own repository.
    void SetUp() override { isolate_libgit2_config(); }

    // main: base, main-change; feature: feature-change (both edit f.txt).
    TempRepo diverged() {
        TempRepo repo;
        repo.commit_file("f.txt", "base\n", "Base");
        // The branch is created before main moves on, so both changes have "Base" as parent and
        // edit the same line. Created one commit later, feature would build on main's change and
        // merge without a conflict.
        repo.branch("feature");
        repo.commit_file("f.txt", "main\n", "Main change");
        repo.checkout("feature");
        repo.commit_file("f.txt", "feature\n", "Feature change");
        // Ends on main, which makes main "ours" in the tests that start an operation straight
        // away.
        repo.checkout("main");
        return repo;
    }
};

TEST_F(FastMetadataTest, UnbornHeadOnNonDefaultBranch) {
    // A name other than the usual default shows that the branch is read from HEAD and not assumed.
    TempRepo repo({.initial_branch = "trunk"});
    const auto meta = metadata_of(repo);
    EXPECT_EQ(meta.workspace_head, std::optional<shared_contracts::HeadState>(head::AttachedBranch{"refs/heads/trunk", std::nullopt}));
    EXPECT_EQ(meta.workspace_head, git_head_state(repo));
    // With no commit there is no id for our side, so the conflict metadata is missing altogether,
    // unlike in a clean repository that has commits.
    EXPECT_FALSE(meta.conflict_metadata_on_disk.has_value());
    EXPECT_EQ(meta.git_repo_state, shared_contracts::GitRepoState(state::Clean{}));
    EXPECT_EQ(meta.lfs_status, shared_contracts::LfsStatus::NotUsed);
    EXPECT_FALSE(meta.has_remotes);
    EXPECT_EQ(meta.repository_path, repo.path().string());
}

TEST_F(FastMetadataTest, CleanAttachedAndDetachedHeads) {
    TempRepo repo;
    const auto first = oid(repo.commit_file("a.txt", "1\n", "First"));
    const auto tip = oid(repo.commit_file("a.txt", "2\n", "Second"));

    auto meta = metadata_of(repo);
    EXPECT_EQ(meta.workspace_head, git_head_state(repo));
    EXPECT_EQ(meta.workspace_head, std::optional<shared_contracts::HeadState>(head::AttachedBranch{"refs/heads/main", tip}));
    // A clean repository with commits still carries conflict metadata: our side comes from HEAD,
    // the other is a placeholder with the zero id. Its presence alone therefore does not mean a
    // conflict; git_repo_state tells that.
    EXPECT_EQ(meta.conflict_metadata_on_disk,
              (ConflictMetadata{side::Branch{"main", tip}, commit_side(ObjectId::zero(), "Incoming changes"),
                                ConflictOperation::Unknown}));

    repo.checkout(first.to_hex());
    meta = metadata_of(repo);
    EXPECT_EQ(meta.workspace_head, git_head_state(repo));
    EXPECT_EQ(meta.workspace_head, std::optional<shared_contracts::HeadState>(head::DetachedHead{first}));
    ASSERT_TRUE(meta.conflict_metadata_on_disk);
    // With a detached HEAD our side is still a Branch, named "HEAD" and holding the checked-out
    // commit.
    EXPECT_EQ(meta.conflict_metadata_on_disk->ours, shared_contracts::ConflictSide(side::Branch{"HEAD", first}));
}

TEST_F(FastMetadataTest, MergeTheirsIsBranchWhenALocalBranchPointsThere) {
    auto repo = diverged();
    // Both ids are taken before the merge starts, so the expected values do not depend on the
    // state it leaves behind.
    const auto ours = oid(repo.head());
    const auto feature = oid(repo.rev_parse("feature"));
    // A nonzero exit means that git stopped at the conflict. A merge that succeeded would be
    // committed, and there would be no merge in progress to read.
    ASSERT_NE(repo.make_merge_conflict("feature"), 0);
    const auto meta = metadata_of(repo);
    EXPECT_EQ(meta.git_repo_state, shared_contracts::GitRepoState(state::Merging{}));
    EXPECT_EQ(meta.conflict_metadata_on_disk,
              (ConflictMetadata{side::Branch{"main", ours}, side::Branch{"feature", feature}, ConflictOperation::Merge}));
}

TEST_F(FastMetadataTest, MergeOfACommitNoBranchPointsAt) {
    auto repo = diverged();
    repo.checkout("feature");
    // This extra commit moves the feature branch ahead, so feature~1, the commit merged below, is
    // no longer the tip of any branch. Their side must then be the commit itself, with its subject
    // line as title.
    repo.commit_file("other.txt", "x\n", "Feature tip");
    repo.checkout("main");
    const auto merged = oid(repo.rev_parse("feature~1"));
    ASSERT_NE(repo.make_merge_conflict(merged.to_hex()), 0);
    const auto meta = metadata_of(repo);
    ASSERT_TRUE(meta.conflict_metadata_on_disk);
    EXPECT_EQ(meta.conflict_metadata_on_disk->theirs, shared_contracts::ConflictSide(commit_side(merged, "Feature change")));
}

TEST_F(FastMetadataTest, StateFilesThatDoNotNameOneCommit) {
    auto repo = diverged();
    // A real merge sets up the repository first, and then only MERGE_HEAD is rewritten. The result
    // can thus change only through the contents of that file.
    ASSERT_NE(repo.make_merge_conflict("feature"), 0);
    struct Case {
        const char* name;
        std::string merge_head;
    };
    const auto feature = repo.rev_parse("feature");
    // A commit that exists, so the "two heads" case falls back because of the number of ids and
    // not because one is unknown.
    const auto base = repo.rev_parse("main~1");
    for (const auto& c : {Case{"two heads", feature + "\n" + base + "\n"}, Case{"garbage", "not an id\n"},
                          Case{"short id", feature.substr(0, 12) + "\n"}}) {
        // The temporary stream is destroyed at the end of the statement, which flushes and closes
        // the file before metadata_of reads it.
        std::ofstream(repo.git_dir() / "MERGE_HEAD", std::ios::trunc) << c.merge_head;
        const auto meta = metadata_of(repo);
        ASSERT_TRUE(meta.conflict_metadata_on_disk) << c.name;
        // All three contents end in the same placeholder, zero id and default title. Even the
        // 12-character id is not looked up as an abbreviation, although it is the start of a real
        // commit's id.
        EXPECT_EQ(meta.conflict_metadata_on_disk->theirs,
                  shared_contracts::ConflictSide(commit_side(ObjectId::zero(), "Incoming merge")))
            << c.name;
    }
    // Whitespace around one id is trimmed.
    std::ofstream(repo.git_dir() / "MERGE_HEAD", std::ios::trunc) << "  " << feature << " \n\n";
    // With a full id the lookup of a matching local branch works again, as in an untouched merge.
    EXPECT_EQ(metadata_of(repo).conflict_metadata_on_disk->theirs,
              shared_contracts::ConflictSide(side::Branch{"feature", oid(feature)}));
}

// Both targets are tips of local branches, where a merge would report a Branch. For these two
// operations their side must stay a Commit that carries its subject as title.
TEST_F(FastMetadataTest, CherryPickAndRevertNeverNameABranch) {
    struct Case {
        const char* command;
        shared_contracts::GitRepoState state;
        ConflictOperation operation;
    };
    for (const auto& c : {Case{"cherry-pick", state::CherryPicking{}, ConflictOperation::CherryPick},
                          Case{"revert", state::Reverting{}, ConflictOperation::Revert}}) {
        auto repo = diverged();
        std::string target = "feature";
        // Cherry-pick can use the feature branch as it is. For revert a branch is put on main~1
        // first, since without one pointing at the target the case would not show that the branch
        // name is ignored.
        if (std::string_view(c.command) == "revert") {
            // Reverting the base commit conflicts with main's later change of the same line.
            repo.branch("base-tip", "main~1");
            target = "base-tip";
        }
        const auto target_id = oid(repo.rev_parse(target));
        // The --no-edit option keeps git from opening an editor for the commit message. The
        // command must fail, because a finished pick or revert leaves no state to read.
        ASSERT_NE(repo.git_result({c.command, "--no-edit", target}).exit_code, 0) << c.command;
        const auto meta = metadata_of(repo);
        EXPECT_EQ(meta.git_repo_state, c.state) << c.command;
        ASSERT_TRUE(meta.conflict_metadata_on_disk);
        const auto title = repo.git({"log", "-1", "--format=%s", target});
        EXPECT_EQ(meta.conflict_metadata_on_disk->theirs, shared_contracts::ConflictSide(commit_side(target_id, title)))
            << c.command;
        EXPECT_EQ(meta.conflict_metadata_on_disk->operation, c.operation);
    }
}

TEST_F(FastMetadataTest, InteractiveRebaseReadsOnto) {
    auto repo = diverged();
    repo.checkout("feature");
    ASSERT_NE(repo.git_result({"rebase", "-i", "main"}).exit_code, 0);
    // Makes sure that git keeps its state in rebase-merge with an "onto" file; the rest of the
    // test depends on that layout.
    ASSERT_TRUE(std::filesystem::exists(repo.git_dir() / "rebase-merge" / "onto"));
    const auto meta = metadata_of(repo);
    EXPECT_EQ(meta.git_repo_state, shared_contracts::GitRepoState(state::Rebasing{}));
    ASSERT_TRUE(meta.conflict_metadata_on_disk);
    // In a rebase their side is the commit being rebased onto. That is the tip of main here, so
    // the branch is named.
    EXPECT_EQ(meta.conflict_metadata_on_disk->theirs,
              shared_contracts::ConflictSide(side::Branch{"main", oid(repo.rev_parse("main"))}));
    EXPECT_EQ(meta.conflict_metadata_on_disk->operation, ConflictOperation::Rebase);
    EXPECT_EQ(meta.workspace_head, git_head_state(repo));  // detached during the rebase

    // Without "onto" the side falls back to the default title.
    std::filesystem::remove(repo.git_dir() / "rebase-merge" / "onto");
    // Only the one file is gone and the rebase-merge directory remains, so this is still a rebase,
    // now with the zero id and the title "Base commit".
    EXPECT_EQ(metadata_of(repo).conflict_metadata_on_disk->theirs,
              shared_contracts::ConflictSide(commit_side(ObjectId::zero(), "Base commit")));
}

TEST_F(FastMetadataTest, MailboxApplyIsRebasing) {
    auto repo = diverged();
    // The patch holds feature's single change, made against the base text. Main has since changed
    // that line, so `git am` cannot apply it and leaves its rebase-apply directory behind.
    const auto patch = repo.git({"format-patch", "-1", "--stdout", "feature"});
    const auto am = repo.git_result({"am"}, patch + "\n");
    ASSERT_NE(am.exit_code, 0);
    ASSERT_TRUE(std::filesystem::exists(repo.git_dir() / "rebase-apply"));
    const auto meta = metadata_of(repo);
    // An interrupted `git am` has no state of its own: it is reported as a rebase, in both the
    // repository state and the conflict operation.
    EXPECT_EQ(meta.git_repo_state, shared_contracts::GitRepoState(state::Rebasing{}));
    ASSERT_TRUE(meta.conflict_metadata_on_disk);
    EXPECT_EQ(meta.conflict_metadata_on_disk->operation, ConflictOperation::Rebase);
    // git am keeps no "onto": the base side is unknown.
    if (!std::filesystem::exists(repo.git_dir() / "rebase-apply" / "onto"))
        EXPECT_EQ(meta.conflict_metadata_on_disk->theirs,
                  shared_contracts::ConflictSide(commit_side(ObjectId::zero(), "Base commit")));
}

TEST_F(FastMetadataTest, BisectLocksTheRepository) {
    auto repo = diverged();
    // Starting is enough; no good or bad commit has to be marked for the bisect to count as
    // active.
    repo.git({"bisect", "start"});
    const auto meta = metadata_of(repo);
    const auto* locked = std::get_if<state::Locked>(&meta.git_repo_state);
    ASSERT_NE(locked, nullptr);
    EXPECT_EQ(locked->title, "Bisect in Progress");
    // The expected text is joined from two literals of 92 and 29 characters. The total of 121
    // catches a blank lost or doubled at the joint.
    EXPECT_EQ(locked->description.size(), 121u);
    EXPECT_EQ(locked->description,
              "A `git bisect` operation is active. This client does not support bisect. Please resolve the "
              "bisection from your terminal.");
    ASSERT_TRUE(meta.conflict_metadata_on_disk);
    EXPECT_EQ(meta.conflict_metadata_on_disk->theirs,
              shared_contracts::ConflictSide(commit_side(ObjectId::zero(), "Incoming changes")));
    // A bisect has no incoming side, so the conflict fields match those of a clean repository;
    // only git_repo_state shows that something is going on.
    EXPECT_EQ(meta.conflict_metadata_on_disk->operation, ConflictOperation::Unknown);
}

TEST_F(FastMetadataTest, LfsStatusFromCommittedGitattributes) {
    struct Case {
        const char* name;
        const char* attributes;  // nullptr: no .gitattributes committed
        std::vector<std::pair<std::string, std::string>> config;
        shared_contracts::LfsStatus expected;
    };
    using shared_contracts::LfsStatus;
    // Two things decide the result: whether a pattern line sets filter=lfs, and whether a clean or
    // smudge command is configured. Both give Active, the attribute alone gives Misconfigured, and
    // without the attribute it is NotUsed whatever the configuration says. The first field of a
    // line is the pattern, so "filter=lfs" alone sets nothing. The last rows cover a quoted
    // pattern with a space, tabs, a CRLF ending and a final line without a newline.
    const std::vector<Case> cases = {
        {"no attributes file", nullptr, {{"filter.lfs.clean", "git-lfs clean -- %f"}}, LfsStatus::NotUsed},
        {"attributes without lfs", "*.txt text\n", {{"filter.lfs.clean", "x"}}, LfsStatus::NotUsed},
        {"lfs, clean only", "*.bin filter=lfs diff=lfs merge=lfs -text\n", {{"filter.lfs.clean", "git-lfs clean -- %f"}}, LfsStatus::Active},
        {"lfs, smudge only", "*.bin filter=lfs\n", {{"filter.lfs.smudge", "git-lfs smudge -- %f"}}, LfsStatus::Active},
        {"lfs, not configured", "*.bin filter=lfs\n", {}, LfsStatus::Misconfigured},
        // The attribute's value, not a piece of text.
        {"another filter named lfs...", "*.bin filter=lfsx\n", {{"filter.lfs.clean", "x"}}, LfsStatus::NotUsed},
        {"a comment", "# *.bin filter=lfs\n  # filter=lfs\n*.txt text\n", {{"filter.lfs.clean", "x"}}, LfsStatus::NotUsed},
        {"a longer attribute name", "*.bin xfilter=lfs\n", {{"filter.lfs.clean", "x"}}, LfsStatus::NotUsed},
        {"a pattern alone", "filter=lfs\n", {{"filter.lfs.clean", "x"}}, LfsStatus::NotUsed},
        {"a quoted pattern, tabs", "\"a b.bin\"\tfilter=lfs\r\n", {{"filter.lfs.clean", "x"}}, LfsStatus::Active},
        {"among other lines", "*.txt text\n\n  *.bin  -text filter=lfs diff=lfs", {{"filter.lfs.clean", "x"}}, LfsStatus::Active},
    };
    for (const auto& c : cases) {
        // A new repository for each case keeps the filter settings of one row out of the next.
        TempRepo repo;
        // Without attributes another file is committed, so HEAD exists and NotUsed comes from the
        // missing .gitattributes and not from an unborn branch.
        if (c.attributes) repo.commit_file(".gitattributes", c.attributes, "Attributes");
        else repo.commit_file("a.txt", "a\n", "No attributes");
        for (const auto& [key, value] : c.config) repo.git({"config", key, value});
        EXPECT_EQ(metadata_of(repo).lfs_status, c.expected) << c.name;
    }

    // Only HEAD's committed top-level file counts: working-tree and nested files do not.
    TempRepo repo;
    repo.commit_file("sub/.gitattributes", "*.bin filter=lfs\n", "Nested");
    repo.write_file(".gitattributes", "*.bin filter=lfs\n");
    // No filter is configured here, so if either file counted, the result would be Misconfigured
    // instead of NotUsed.
    EXPECT_EQ(metadata_of(repo).lfs_status, shared_contracts::LfsStatus::NotUsed);
}

TEST_F(FastMetadataTest, RemotesAndOpeningFailures) {
    TempRepo repo;
    repo.commit_file("a.txt", "a\n", "A");
    EXPECT_FALSE(metadata_of(repo).has_remotes);
    // A remote is a "remote.<name>.url" or "remote.<name>.pushurl" entry (libgit2's remote list).
    repo.git({"config", "remote.halfway.fetch", "+refs/heads/*:refs/remotes/halfway/*"});
    repo.git({"config", "remotes.grouped.url", "https://example.invalid/other.git"});
    // Neither setting makes a remote: the first has only a fetch rule, and the second is in the
    // "remotes" section, with an s.
    EXPECT_FALSE(metadata_of(repo).has_remotes);
    repo.git({"config", "remote.pushonly.pushurl", "https://example.invalid/push.git"});
    EXPECT_TRUE(metadata_of(repo).has_remotes);
    // The push-only remote is removed again, so that the next check can be true only because of
    // origin.
    repo.git({"config", "--remove-section", "remote.pushonly"});
    repo.git({"remote", "add", "origin", "https://example.invalid/repo.git"});
    EXPECT_TRUE(metadata_of(repo).has_remotes);

    // Exact path only: a subfolder of a working tree is not a repository.
    std::filesystem::create_directories(repo.path() / "sub");
    // The parent folder is a repository, so a lookup that climbed the tree would succeed here. The
    // result must be a Git error instead.
    auto sub = compute_fast_metadata((repo.path() / "sub").string());
    ASSERT_FALSE(sub.has_value());
    EXPECT_TRUE(sub.error().is<shared_contracts::BackendError::Git>());
    EXPECT_FALSE(open_repository((repo.path() / "sub").string()).has_value());

    // The Git directory itself opens too; a trailing slash is dropped from the reported path.
    EXPECT_TRUE(open_repository(repo.git_dir().string()).has_value());
    // Opened with a slash at the end, the repository must report the same path as without it.
    EXPECT_EQ(metadata_of(TempRepo::at(repo.path().string() + "/")).repository_path, repo.path().string());

    // The bytes 0xFF and 0xFE never occur in valid UTF-8. The exact message matters: a plain
    // failure to open the path would give an error as well, but would not show that the encoding
    // is checked.
    auto bad = compute_fast_metadata("/tmp/\xFF\xFEnot-utf8");
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().display(), "Git operation failed: the path is not valid UTF-8");
}

// Works on the text alone and never asks the file system, so "." and ".." parts stay as they are.
// A lone "/" is kept, because dropping it would turn the root into an empty path.
TEST(NormalizePathSeparators, KeepsBackslashesAndDropsTrailingSlashes) {
    for (const auto& [in, out] : std::initializer_list<std::pair<std::string_view, std::string_view>>{
             {"/work/repo/", "/work/repo"},
             {"/work/repo///", "/work/repo"},
             {"/work/repo", "/work/repo"},
             {"/", "/"},
             {"", ""},
             {"/work/a\\b", "/work/a\\b"},  // "\" is a file-name byte here
             {"/work/./x/../y/", "/work/./x/../y"},
         })
        EXPECT_EQ(normalize_path_separators(in), out) << in;
}

}  // namespace
