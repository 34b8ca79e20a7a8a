#pragma once
// Running a filter driver's configured command (filter.<name>.clean) as git runs it: through
// `sh -c` with the command as the configuration holds it, "%f" replaced by the file's path in
// shell quotes, in the working tree's top folder, the content on its standard input and the
// filtered content read from its standard output.
#include <optional>
#include <string>
#include <string_view>

namespace git_logic::gix_status {

// The command with git's substitutions: "%f" becomes the path, single-quoted for the shell
// (a "'" or "!" in it closed, escaped and reopened), "%%" becomes "%"; any other "%" stays.
std::string expand_filter_command(std::string_view command, std::string_view path);

// The command's output, or nothing when it could not be started, failed to read or write its
// streams, or did not exit with status 0. A command that exits before it has read all of its
// input is not a failure for that alone (as in git).
std::optional<std::string> run_filter_command(const std::string& command, const std::string& folder,
                                              std::string_view input);

}  // namespace git_logic::gix_status
