#pragma once
// A long-running filter driver (filter.<name>.process), spoken to as git speaks to it: one
// process for many files, over git's packet-line protocol, version 2 (a handshake naming the
// capabilities, then per file a command, the path, the content, and the process's status and
// filtered content).
#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "git_logic/worktree/worktree_path.hpp"

namespace git_logic::filters {

class FilterProcess {
public:
    // Starts `command` in `folder` (through the shell, as git does) and shakes hands; nothing when
    // it cannot start or does not answer as a filter process.
    static std::unique_ptr<FilterProcess> start(const std::string& command, const std::string& folder);
    ~FilterProcess();  // ends the process: its input closes, and it is waited for
    FilterProcess(const FilterProcess&) = delete;
    FilterProcess& operator=(const FilterProcess&) = delete;

    // Whether the process said it can "clean" or "smudge".
    bool can(std::string_view capability) const;
    // The content filtered by `capability` for `path`; nothing when the process refuses it
    // ("status=error" or "abort") or stops answering (it is not asked again then).
    std::optional<std::string> filter(std::string_view capability, std::string_view path, std::string_view content);
    // Whether it stopped answering as a filter process.
    bool broken() const { return broken_; }

private:
    FilterProcess() = default;
    bool write_packet(std::string_view data);
    bool write_flush();
    bool write_content(std::string_view content);
    // One packet: its data, or nothing at a flush packet; false on an error.
    bool read_packet(std::string& data, bool& flush);
    bool read_status(std::string& status);
    bool read_content(std::string& content);

    pid_t pid_ = -1;
    worktree::UniqueFd to_process_;
    worktree::UniqueFd from_process_;
    bool clean_ = false;
    bool smudge_ = false;
    bool broken_ = false;
};

}  // namespace git_logic::filters
