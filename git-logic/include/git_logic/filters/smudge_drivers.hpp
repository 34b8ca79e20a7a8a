#pragma once
// The "smudge" side of filter drivers (the `filter` attribute), which libgit2 does not run:
// as git runs them for every file it writes. A driver's long-running `filter.<name>.process`
// is used when it has one (the registry attached to the handle written for, filter_processes.hpp,
// shared with the clean side; where it has none, one of its own for the writes that follow),
// else its
// `filter.<name>.smudge` command (with "%f" as the path), both in the working tree's top folder
// (filter_command.hpp, filter_process.hpp). A driver that fails, or has neither, leaves the
// content as it is; when it is marked `filter.<name>.required` the write fails instead, with
// git's "<path>: smudge filter <name> failed". A name with no `filter.<name>.*` setting at all
// is no driver, as for git.
#include <git2.h>

#include <functional>
#include <map>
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
    // is told of the file. With `delayed`, a process may delay the file: `*delayed` is then set,
    // nothing is returned, and the file comes through finish_delayed.
    shared_contracts::Result<std::optional<FilterOutput>> smudge(const std::string& name, std::string_view path,
                                                                std::string_view content,
                                                                const CheckoutMetadata& checkout = {},
                                                                std::string_view blob_hex = {},
                                                                bool* delayed = nullptr);

    // Fetches the delayed files (filter_processes.hpp) and tells `arrived` of each one the bytes
    // to write: the smudged content, or where an optional driver failed it, the content as it
    // was before the smudge (said in the log, in git's words). A required driver that fails a
    // file, or whose process lists a file it never delayed, fails it all, as does a cancel.
    using Arrived = std::function<shared_contracts::Result<void>(std::string_view path, const FilterOutput& bytes)>;
    shared_contracts::Result<void> finish_delayed(const Arrived& arrived);
    bool has_delayed() const { return !delayed_.empty(); }

private:
    git_repository* repository_ = nullptr;
    FilterProcesses* processes_ = nullptr;
    std::unique_ptr<FilterProcesses> own_;  // where the handle has no registry
    struct Delayed {
        std::string name;
        bool required = false;
        std::string unsmudged;  // what is written where an optional driver fails it
    };
    std::map<std::string, Delayed, std::less<>> delayed_;
};

}  // namespace git_logic::filters
