/*
 * Pins the exact texts and JSON that BackendError produces, along with the ways other failures
 * become one. Table rows feed each error through display, debug and the JSON writers, and the
 * results are compared byte for byte. The git tests go from a libgit2 return code, through the
 * error the library recorded, to a GitError text and then a BackendError. The later tests cover
 * the adders, which return the value on success and otherwise a Generic error carrying the
 * caller's context, except where a job's own error passes through.
 */
#include <gtest/gtest.h>
#include <git2.h>

#include <boost/json/serialize.hpp>

#include "shared_contracts/error.hpp"
#include "shared_contracts/json_writer.hpp"
#include "test_support/temp_repo.hpp"

using namespace shared_contracts;

// Each row holds one error with its three expected texts: the sentence for display, the JSON with
// keys in declared order, and the debug form. Variants whose JSON is a bare string, such as Git,
// Terminal and Generic, also show their debug form without a field name.
TEST(BackendError, DisplayJsonAndDebugOfEveryVariant) {
    using E = BackendError;
    struct Case {
        BackendError error;
        std::string display;
        std::string declared_json;
        std::string debug;
    } cases[] = {
        {E::BranchNotFound{"refs/heads/x"}, "Branch 'refs/heads/x' not found.",
         R"({"BranchNotFound":{"name":"refs/heads/x"}})", R"(BranchNotFound { name: "refs/heads/x" })"},
        {E::CommitNotFound{"abc"}, "Commit 'abc' not found.", R"({"CommitNotFound":{"oid":"abc"}})",
         R"(CommitNotFound { oid: "abc" })"},
        {E::Git{"bad"}, "Git operation failed: bad", R"({"Git":"bad"})", R"(Git("bad"))"},
        {E::InternalError{"m"}, "Internal error: m", R"({"InternalError":{"message":"m"}})",
         R"(InternalError { message: "m" })"},
        {E::AuthenticationRequired{"https://h/r.git"}, "Authentication is required for remote: https://h/r.git",
         R"({"AuthenticationRequired":{"remote_url":"https://h/r.git"}})",
         R"(AuthenticationRequired { remote_url: "https://h/r.git" })"},
        {E::NetworkError{"down"}, "Network error: down", R"({"NetworkError":{"message":"down"}})",
         R"(NetworkError { message: "down" })"},
        {E::ExternalServiceError{"S", "M"}, "External service error - S: M",
         R"({"ExternalServiceError":{"service":"S","message":"M"}})",
         R"(ExternalServiceError { service: "S", message: "M" })"},
        {E::Panic{"boom"}, "A critical backend error occurred: boom", R"({"Panic":{"message":"boom"}})",
         R"(Panic { message: "boom" })"},
        {E::Terminal{"t"}, "Terminal error: t", R"({"Terminal":"t"})", R"(Terminal("t"))"},
        {E::Generic{"x"}, "An unexpected Git error occurred: x", R"({"Generic":"x"})", R"(Generic("x"))"},
    };
    // The rows must stand in the order of the kind values, because the counter expects
    // BranchNotFound to be 0 and Generic to be 9. A new variant therefore needs its row at the
    // position of its kind, or every row after it fails.
    int kind = 0;
    for (const auto& c : cases) {
        EXPECT_EQ(static_cast<int>(c.error.kind()), kind++);
        EXPECT_EQ(c.error.display(), c.display);
        EXPECT_EQ(fmt::format("{}", c.error), c.display);
        EXPECT_EQ(to_json(c.error), c.declared_json);
        EXPECT_EQ(c.error.debug(), c.debug);
    }
}

// Two writers give different key orders for the same error: to_json keeps service before message,
// while to_reply_json sorts, so message comes first. ExternalServiceError has two fields, which is
// what makes the difference visible; with one field both writers agree.
TEST(BackendError, ReplyJsonSortsTheKeysOfExternalServiceError) {
    BackendError e = BackendError::ExternalServiceError{"S", "M"};
    EXPECT_EQ(to_reply_json(e), R"({"ExternalServiceError":{"message":"M","service":"S"}})");
    EXPECT_EQ(to_json(e), R"({"ExternalServiceError":{"service":"S","message":"M"}})");
    EXPECT_EQ(to_reply_json(BackendError::generic("x")), R"({"Generic":"x"})");
    // Boost.JSON writes members in insertion order, so to_json_value has to insert them already
    // sorted for this to match the reply text.
    EXPECT_EQ(boost::json::serialize(to_json_value(e)), to_reply_json(e));
    EXPECT_EQ(boost::json::serialize(to_json_value(BackendError::panic("p"))), R"({"Panic":{"message":"p"}})");
}

TEST(BackendError, DebugQuotingEscapes) {
    BackendError e = BackendError::generic("a\"b\\c\td\re\nf" + std::string(1, '\0') + "\x01" + "é");
    EXPECT_EQ(e.debug(), "Generic(\"a\\\"b\\\\c\\td\\re\\nf\\0\\u{1}é\")");
}

TEST(BackendError, TextsAreCopiedDeeply) {
    BackendError a = BackendError::generic("one");
    BackendError b = a;
    // Giving a new text to the source must leave the copy on its old one, so the two cannot share
    // a buffer that is changed in place.
    a = BackendError::generic("two");
    EXPECT_EQ(b.display(), "An unexpected Git error occurred: one");
    EXPECT_TRUE(b.is<BackendError::Generic>());
    EXPECT_EQ(b.get_if<BackendError::Generic>()->text, "one");
}

// The class part and the code part are added independently, each as name and number. Class 0 and
// class 35 add nothing, nor do codes 0, -1, -2, -25 and -32. So class 0 with code -3 gives only
// the code part, and class 1 with code -2 only the class part.
TEST(GitErrorText, ClassAndCodePartsTable) {
    struct Case {
        GitError e;
        std::string text;
    } cases[] = {
        {{"m", 0, -1}, "m"},
        {{"no error", 0, -3}, "no error; code=NotFound (-3)"},
        {{"m", 4, -3}, "m; class=Reference (4); code=NotFound (-3)"},
        {{"m", 1, -2}, "m; class=NoMemory (1)"},
        {{"m", 34, -37}, "m; class=Http (34); code=Timeout (-37)"},
        {{"m", 35, -25}, "m"},
        {{"m", 12, -16}, "m; class=Net (12); code=Auth (-16)"},
        {{"m", 22, -24}, "m; class=Merge (22); code=MergeConflict (-24)"},
        {{"m", 2, -33}, "m; class=Os (2); code=HashsumMismatch (-33)"},
        {{"m", 2, -32}, "m; class=Os (2)"},
        {{"m", 2, 0}, "m; class=Os (2)"},
    };
    // The row's message, class and code are printed on failure, because the loop would otherwise
    // not tell which row broke.
    for (const auto& c : cases) EXPECT_EQ(c.e.text(), c.text) << c.e.message << c.e.klass << c.e.code;
}

TEST(GitErrorText, FromARealLibgit2Failure) {
    // libgit2 must be initialised before its other functions are called; it counts these calls,
    // and the shutdown at the end balances this one.
    git_libgit2_init();
    test_support::TempRepo repo;
    repo.commit_file("a.txt", "a\n", "first");
    git_repository* r = nullptr;
    ASSERT_EQ(git_repository_open(&r, repo.path().c_str()), 0);
    git_reference* ref = nullptr;
    // The failed lookup leaves its message and class in libgit2's last-error record. The return
    // code carries neither, so from_git_error must run before another libgit2 call can replace
    // that record.
    const int rc = git_reference_lookup(&ref, r, "refs/heads/missing");
    ASSERT_EQ(rc, GIT_ENOTFOUND);
    auto e = BackendError::from_git_error(rc);
    EXPECT_EQ(e.display(),
              "Git operation failed: reference 'refs/heads/missing' not found; class=Reference (4); code=NotFound (-3)");
    // The error was taken and cleared: a later failure without a recorded error says "no error".
    EXPECT_EQ(git_error_to_string(GIT_ENOTFOUND), "no error; code=NotFound (-3)");

    // The lookup is repeated to record a fresh error, because the first one was consumed above.
    // Without it the mapped text would start with "no error" after the context.
    const int rc2 = git_reference_lookup(&ref, r, "refs/heads/missing");
    auto mapped = map_git_error_with_context(rc2, "Failed to get HEAD reference");
    ASSERT_FALSE(mapped);
    EXPECT_EQ(mapped.error(),
              BackendError::generic("Failed to get HEAD reference: reference 'refs/heads/missing' not found; "
                                    "class=Reference (4); code=NotFound (-3)"));
    // Code 0 is success, so the context goes unused.
    EXPECT_TRUE(map_git_error_with_context(0, "unused"));
    // The repository is freed while the library is still initialised.
    git_repository_free(r);
    git_libgit2_shutdown();
}

TEST(ErrorContextAdders, WrapAndRequireRules) {
    // Wrap: "context: inner"; require: the context alone.
    auto wrapped = map_oid_parse_error_with_context(ObjectId::from_hex("abc"), "Invalid start OID");
    ASSERT_FALSE(wrapped);
    EXPECT_EQ(wrapped.error(), BackendError::generic("Invalid start OID: Invalid OID length: expected 40 characters, got 3"));

    auto missing = oid_or_message(std::nullopt, "No HEAD commit");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), BackendError::generic("No HEAD commit"));
    // A present value comes back unchanged and the message is dropped.
    EXPECT_EQ(*some_or_message(std::optional<int>(7), "x"), 7);

    // A null path means there is no working directory; any other path is returned as given,
    // trailing slash included.
    EXPECT_EQ(require_workdir(nullptr).error(), BackendError::generic("Repository has no working directory"));
    EXPECT_EQ(*require_workdir("/r/"), "/r/");
    int* none = nullptr;
    EXPECT_EQ(require_open_repository(none).error(), BackendError::generic("RepositoryNotOpen"));
    EXPECT_EQ(require_cached_commit(std::optional<int>{}).error(),
              BackendError::generic("Should have cached commit on success but found None"));

    // The inner error enters through its display text, so the prefix "Git operation failed: "
    // stays in the message while the variant changes from Git to Generic.
    Result<int> inner = std::unexpected(BackendError::git("x"));
    EXPECT_EQ(map_sequencer_state_error(inner).error(),
              BackendError::generic("Failed to write Git sequencer state to disk: Git operation failed: x"));

    // The number at the end is the error code's value; ENOENT is 2.
    auto io = map_io_error_with_context(std::make_error_code(std::errc::no_such_file_or_directory), "Failed to read");
    EXPECT_EQ(io.error(), BackendError::generic("Failed to read: No such file or directory (os error 2)"));
}

TEST(ErrorContextAdders, JoinErrorsPassTheJobsOwnOutcome) {
    using Joined = std::expected<Result<int>, JoinError>;
    EXPECT_EQ(*map_join_error_with_context(Joined(Result<int>(3)), "ctx"), 3);
    // A job that ran to its end and failed passes its own error through unchanged.
    auto own = map_join_error_with_context(Joined(Result<int>(std::unexpected(BackendError::panic("p")))), "ctx");
    EXPECT_EQ(own.error(), BackendError::panic("p"));
    auto cancelled = map_join_error_with_context(Joined(std::unexpected(JoinError::cancelled("7"))), "Task failed");
    EXPECT_EQ(cancelled.error(), BackendError::generic("Task failed: task 7 was cancelled"));
    // The message is quoted and escaped like a debug string; with no message the text stops after
    // "panicked".
    EXPECT_EQ(JoinError::panicked("7", "bad \"x\"").text, "task 7 panicked with message \"bad \\\"x\\\"\"");
    EXPECT_EQ(JoinError::panicked("7", std::nullopt).text, "task 7 panicked");
}
