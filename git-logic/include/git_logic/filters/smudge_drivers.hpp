#pragma once
// The "smudge" side of filter drivers (the `filter` attribute), which libgit2 does not run:
// as git runs them for every file it writes. A driver's long-running `filter.<name>.process`
// is used when it has one (the operation's, filter_processes.hpp, shared with the clean side;
// outside any operation one kept for the writes that follow), else its
// `filter.<name>.smudge` command (with "%f" as the path), both in the working tree's top folder
// (filter_command.hpp, filter_process.hpp). A driver that fails, or has neither, leaves the
// content as it is; when it is marked `filter.<name>.required` the write fails instead, with
// git's "<path>: smudge filter <name> failed". A name with no `filter.<name>.*` setting at all
// is no driver, as for git.
#include <git2.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "git_logic/filters/checkout_metadata.hpp"
#include "git_logic/filters/filter_command.hpp"
#include "git_logic/filters/filter_processes.hpp"
#include "shared_contracts/error.hpp"

namespace git_logic::filters {

class SmudgeDrivers {
public:
    explicit SmudgeDrivers(git_repository* repository);
    SmudgeDrivers(SmudgeDrivers&&) noexcept;
    SmudgeDrivers& operator=(SmudgeDrivers&&) noexcept;
    ~SmudgeDrivers();

    // `content` smudged by the driver `name` for `path`: nothing where it is left as it is.
    // `checkout` and `blob_hex` (the id of the blob written, when there is one): what a process
    // is told of the file.
    shared_contracts::Result<std::optional<std::string>> smudge(const std::string& name, std::string_view path,
                                                                std::string_view content,
                                                                const CheckoutMetadata& checkout = {},
                                                                std::string_view blob_hex = {});

private:
    git_repository* repository_ = nullptr;
    std::shared_ptr<FilterProcesses> processes_;
};

}  // namespace git_logic::filters
