#pragma once
// The text of a commit composed from a title and an optional body.
#include <string>
#include <string_view>

#include "shared_contracts/command_args.hpp"

namespace git_logic::commits {

// The refusal of a new commit whose title is empty or only white space.
inline constexpr const char* kEmptyCommitMessage = "Commit message cannot be empty";

// The text with Unicode white space (the White_Space property) removed at both ends.
// Bytes that are not valid UTF-8 are never removed.
std::string_view trim_unicode_whitespace(std::string_view text);

// The text cleaned up as `git commit` cleans up a message it is given: trailing white space
// removed from every line, runs of empty lines made one, empty lines at either end dropped, and
// every line, the last included, ended by a newline. Nothing is left of a text of white space.
std::string clean_up_message_text(std::string_view text);

// The trimmed title; then, when the trimmed body is not empty, an empty line and the trimmed
// body; cleaned up as above, so it ends with one newline as every message git writes.
std::string format_commit_message(const shared_contracts::CommitMessage& message);

}  // namespace git_logic::commits
