#pragma once
// The text of a commit composed from a title and an optional body.
#include <string>
#include <string_view>

#include "shared_contracts/command_args.hpp"

namespace git_logic::write_ops {

// The text with Unicode white space (the White_Space property) removed at both ends.
// Bytes that are not valid UTF-8 are never removed.
std::string_view trim_unicode_whitespace(std::string_view text);

// The trimmed title; then, when the trimmed body is not empty, an empty line and the trimmed
// body. No newline at the end.
std::string format_commit_message(const shared_contracts::CommitMessage& message);

}  // namespace git_logic::write_ops
