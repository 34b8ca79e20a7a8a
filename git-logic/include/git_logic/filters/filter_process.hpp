#pragma once
// A long-running filter driver (filter.<name>.process), spoken to as git speaks to it: one
// process for many files, over git's packet-line protocol, version 2 (a handshake naming the
// capabilities, then per file a command, the path, the blob's id, the content, and the process's
// status and filtered content; a smudge also names the reference and commit checked out, as git
// names them, checkout_metadata.hpp). A process that can `delay` a smudge is let to where the
// caller can wait for it (a checkout of many files): the file is then fetched later, once the
// process lists it among its available blobs (filter_processes.hpp, as git's
// finish_delayed_checkout). Every wait on it can be cancelled (filter_command.hpp); a process that
// breaks the protocol, closes its pipes, sends more for a file than its output can hold or is
// cancelled is given up and ended at once, as git's subprocess_stop ends it.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "git_logic/filters/checkout_metadata.hpp"
#include "git_logic/filters/filter_command.hpp"

namespace git_logic::filters {

class FilterProcess {
public:
    // Starts `command` in `folder` (through the shell, as git does) and shakes hands; nothing
    // when it cannot start or does not answer as a filter process (`failure` then says why).
    // `path` is the file it is started for.
    static std::unique_ptr<FilterProcess> start(const std::string& command, const std::string& folder,
                                                std::string_view path, const FilterWaiting& waiting,
                                                FilterResult& failure);
    // Ends the process as git does at the end of a command: its input closes and it is waited
    // for (a process that does not exit by itself is ended).
    ~FilterProcess();
    FilterProcess(const FilterProcess&) = delete;
    FilterProcess& operator=(const FilterProcess&) = delete;

    // Whether the process said it can "clean" or "smudge" (and did not abort it).
    bool can(std::string_view capability) const;
    // The content filtered by `capability` for `path`: nothing when the process refuses it
    // ("status=error", or "abort": not asked for that capability again) or breaks (then it is
    // ended, and broken()). `checkout` and `blob_hex` (the blob written, when there is one)
    // are what a smudge request tells of the file. With `may_delay` a process that can delay a
    // smudge is told so, and may answer `delayed`; a delayed file is asked for again with
    // `fetch_delayed` once `list_available` names it.
    struct Request {
        CheckoutMetadata checkout;
        std::string_view blob_hex;
        bool may_delay = false;
        FilterOutputPlace output;  // where the output is held, and what it may come to
    };
    FilterResult filter(std::string_view capability, std::string_view path, std::string_view content,
                        const FilterWaiting& waiting, const Request& request);
    // The delayed smudge of `path` once it is available: asked again without its content.
    FilterResult fetch_delayed(std::string_view path, const FilterWaiting& waiting, const Request& request);
    // The paths the process lists as available now (git's list_available_blobs); false when it
    // fails (then it is ended, and broken()). `waiting_for` names the file shown as waited on.
    bool list_available(std::vector<std::string>& paths, const FilterWaiting& waiting, std::string_view waiting_for,
                        bool& cancelled);
    // Whether it was given up.
    bool broken() const { return broken_; }

private:
    FilterProcess(std::string command, FilterChild child) : command_(std::move(command)), child_(std::move(child)) {}
    bool handshake(FilterWait& wait, std::string& problem);
    bool write_packet(std::string_view data, FilterWait& wait);
    bool write_flush(FilterWait& wait);
    bool write_content(std::string_view content, FilterWait& wait);
    // One packet: its data, or nothing at a flush packet; false on an error.
    bool read_packet(std::string& data, bool& flush, FilterWait& wait);
    bool read_status(std::string& status, FilterWait& wait);
    // The content packets up to a flush, into `content`; false on an error or where the output
    // cannot hold them (`refused` then).
    bool read_content(FilterOutput& content, FilterWait& wait, bool& refused);
    FilterResult give_up(const FilterWait& wait);
    // One request: git's keys in git's order (command, pathname, ref, treeish, blob, can-delay),
    // a flush, then the content and a flush.
    bool send_request(std::string_view capability, std::string_view path, const CheckoutMetadata& checkout,
                      std::string_view blob_hex, bool can_delay, std::string_view content, FilterWait& wait);
    // The status and content that answer a request just sent.
    FilterResult answer(std::string_view capability, std::string_view path, bool can_delay,
                        const FilterOutputPlace& output, FilterWait& wait, SigpipeHold& hold);

    std::string command_;
    FilterChild child_;
    bool clean_ = false;
    bool smudge_ = false;
    bool delay_ = false;
    bool broken_ = false;
};

}  // namespace git_logic::filters
