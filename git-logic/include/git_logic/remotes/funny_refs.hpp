#pragma once
// References a server lists under names git refuses (check_refname_format: control characters,
// DEL among them, "..", "@{", ".lock", ...) are never taken: git ignores each with a warning.
#include <git2.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace git_logic::remotes {

// Why git refuses the name of a listed reference (a peeled "name^{}" entry: of its name), or
// nothing; an emptied name is no reference.
std::optional<std::string> funny_ref_refusal(std::string_view listed_name);

// The log line of a reference left out: "Ignoring funny ref '<name>' locally: ..."
void log_funny_ref(const char* log_target, std::string_view name, const std::string& refusal);

// Takes out of what the connected `remote` listed every reference whose name git refuses (its
// peeled "^{}" entry with it): the name is emptied in place, so that no refspec, wanted object,
// FETCH_HEAD line or reference update takes it, and the log of `log_target` says "Ignoring
// funny ref '<name>' locally" as git does. The number taken out.
std::size_t skip_funny_refs(git_remote* remote, const char* log_target);

}  // namespace git_logic::remotes
