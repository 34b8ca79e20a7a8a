// A cancelled write is told by its kind, never by its text: a failure whose message happens to
// read as the cancellation's (a filter's, a hook's, a server's) is a failure, and is put back as
// one.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "git_logic/worktree/write_cancellation.hpp"

namespace {

using git_logic::worktree::is_write_cancelled;
using git_logic::worktree::write_cancelled;
using shared_contracts::BackendError;

TEST(WriteCancellationKind, OnlyTheCancellationItselfIsTakenForOne) {
    const BackendError cancelled = write_cancelled();
    const auto* generic = cancelled.get_if<BackendError::Generic>();
    ASSERT_NE(generic, nullptr);
    const std::string text = generic->text;
    EXPECT_TRUE(is_write_cancelled(write_cancelled()));
    EXPECT_TRUE(write_cancelled().is_cancellation());
    EXPECT_FALSE(write_cancelled().is_refusal());
    const std::vector<BackendError> look_alike = {BackendError::generic(text), BackendError::refusal(text),
                                                  BackendError::git(text), BackendError::terminal(text)};
    for (const auto& error : look_alike) EXPECT_FALSE(is_write_cancelled(error)) << error.debug();
    // To the page it is a Generic error with its text, as before.
    EXPECT_EQ(write_cancelled(), BackendError::generic(text));
    EXPECT_EQ(write_cancelled().variant_name(), BackendError::generic(text).variant_name());
}

}  // namespace
