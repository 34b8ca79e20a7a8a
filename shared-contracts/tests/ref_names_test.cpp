// Names of references and remotes against git itself: `git check-ref-format --allow-onelevel`
// for references and `git remote add` for remotes decide which names pass.
#include "shared_contracts/ref_names.hpp"

#include <gtest/gtest.h>

#include "test_support/temp_repo.hpp"

using shared_contracts::ref_name_refusal;
using shared_contracts::remote_name_refusal;

namespace {

// One list serves both tests and mixes names git takes with names it refuses; no verdict is stored
// beside them. The entries must stay distinct, because adding the same remote twice would fail for
// a reason unrelated to its spelling. The literal with \x7f is split in two since a following b
// would be read as another hex digit.
const std::vector<std::string> kNames = {
    "refs/heads/main", "refs/remotes/origin/main", "main", "HEAD", "refs/heads/a.b", "refs/heads/a@b",
    "refs/heads/@", "@", "refs/heads/é", "team/x", "a-b_c", "refs/heads/x.lockx",
    "", "..", "a..b", "refs/heads/a..b", "a@{1}", "refs/heads/@{u}", "a.lock", "refs/heads/a.lock",
    "refs/heads/a.lock/b", ".hidden", "refs/heads/.b", "refs/heads/b.", "a.", "/a", "a/", "a//b",
    "a b", "a~1", "a^", "a:b", "a?", "a*", "a[b", "a\\b", "a\x01", "a\x7f" "b", "a\tb", ".", "a/./b",
};

}  // namespace

TEST(RefNames, ReferenceNamesAsGitChecksThem) {
    const test_support::TempRepo repo;
    for (const auto& name : kNames) {
        // Exit code 0 is git's yes, so the expected answer comes from the installed git.
        const bool git_takes = repo.git_result({"check-ref-format", "--allow-onelevel", name}).exit_code == 0;
        const auto refusal = ref_name_refusal(name);
        // An empty refusal means the name is accepted; value_or supplies a word for the message in
        // that case.
        EXPECT_EQ(!refusal.has_value(), git_takes) << "'" << name << "': " << refusal.value_or("taken");
    }
    // A NUL cannot reach git's command line; to libgit2 it ends the name.
    for (const std::string& name : {std::string("refs/heads/b1\0zz", 16), std::string("\0", 1), std::string("a\0", 2)})
        EXPECT_EQ(ref_name_refusal(name), "it contains a NUL byte");
    EXPECT_EQ(ref_name_refusal(""), "it is empty");
    EXPECT_EQ(ref_name_refusal("refs/heads/a..b"), "it contains `..`");
    EXPECT_EQ(ref_name_refusal("a@{1}"), "it contains `@{`");
    EXPECT_EQ(ref_name_refusal("refs/heads/a.lock"), "a component ends with `.lock`");
}

TEST(RefNames, RemoteNamesAsGitAddsThem) {
    const test_support::TempRepo repo;
    for (const auto& name : kNames) {
        // The -- ends option parsing, so a name can't be read as a flag. Accepted remotes stay in
        // the repository for the rest of the loop.
        const bool git_takes = repo.git_result({"remote", "add", "--", name, "https://example.invalid/r.git"}).exit_code == 0;
        const auto refusal = remote_name_refusal(name);
        EXPECT_EQ(!refusal.has_value(), git_takes) << "'" << name << "': " << refusal.value_or("taken");
    }
    // The explicit length 7 carries the string past its NUL; without it the literal would end
    // after "or".
    EXPECT_EQ(remote_name_refusal(std::string("or\0igin", 7)), "it contains a NUL byte");
    EXPECT_EQ(remote_name_refusal(""), "it is empty");
}
