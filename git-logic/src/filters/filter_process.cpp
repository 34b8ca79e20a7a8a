/*
 * Talks to one long-running filter child over git's packet protocol. start launches the child and
 * agrees on version and capabilities; after that filter sends a request with its content, and
 * answer reads status, content and a second status. Delayed files are found with list_available
 * and collected with fetch_delayed. Requests and answers share one stream, so a failure in the
 * middle leaves it at an unknown place: give_up then stops the child and sets broken_, after which
 * can refuses every capability.
 */
#include "git_logic/filters/filter_process.hpp"

#include <cstdio>
#include <utility>

#include <fmt/format.h>

namespace git_logic::filters {
namespace {

constexpr std::size_t kMaxPacketData = 65516;  // git's LARGE_PACKET_DATA_MAX

// "key=value\n" → value, when the line has that key.
std::optional<std::string_view> value_of(std::string_view line, std::string_view key) {
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    if (line.size() <= key.size() || line.substr(0, key.size()) != key || line[key.size()] != '=') return std::nullopt;
    return line.substr(key.size() + 1);
}

std::string shown(const std::string& line, bool flush) {
    if (flush) return "<flush packet>";
    return !line.empty() && line.back() == '\n' ? line.substr(0, line.size() - 1) : line;
}

}  // namespace

// Returns null with the reason in failure, or a process whose handshake is done. On a failed
// handshake the child is stopped first, and the destructor's end() still runs when the pointer
// goes out of scope.
std::unique_ptr<FilterProcess> FilterProcess::start(const std::string& command, const std::string& folder,
                                                    std::string_view path, const FilterWaiting& waiting,
                                                    FilterResult& failure) {
    auto child = FilterChild::start(command, folder);
    if (!child) {
        failure.problem = fmt::format("cannot fork to run subprocess '{}'", command);
        return nullptr;
    }
    std::unique_ptr<FilterProcess> process(new FilterProcess(command, std::move(*child)));
    FilterWait wait(waiting, path);
    SigpipeHold hold;
    std::string problem;
    if (process->handshake(wait, problem)) return process;
    hold.note_raised();
    process->child_.stop();
    failure.cancelled = wait.cancelled();
    // Cancelling also makes reads and writes fail, so it is checked first and reported as such. An
    // empty problem means the exchange broke off, with no wrong answer to quote.
    failure.problem = failure.cancelled ? "the operation was cancelled"
                      : problem.empty() ? fmt::format("initialization for subprocess '{}' failed", command)
                                        : fmt::format("{}; initialization for subprocess '{}' failed", problem, command);
    return nullptr;
}

// The order is fixed by the protocol: greeting and version, the child's reply, then the
// capabilities. Each side ends its list with a flush packet, and the child waits for ours before
// it answers.
bool FilterProcess::handshake(FilterWait& wait, std::string& problem) {
    if (!write_packet("git-filter-client\n", wait) || !write_packet("version=2\n", wait) || !write_flush(wait))
        return false;
    std::string line;
    bool flush = false;
    if (!read_packet(line, flush, wait)) return false;
    if (flush || line != "git-filter-server\n") {
        problem = fmt::format("Unexpected line '{}', expected git-filter-server", shown(line, flush));
        return false;
    }
    bool version_2 = false;
    while (read_packet(line, flush, wait) && !flush) version_2 = version_2 || value_of(line, "version") == "2";
    // The loop ends on a flush packet or a failed read; without the flush the list was cut short,
    // and its versions are not judged.
    if (!flush) return false;
    if (!version_2) {
        problem = fmt::format("Subprocess '{}' requested unsupported version", command_);
        return false;
    }
    if (!write_packet("capability=clean\n", wait) || !write_packet("capability=smudge\n", wait) ||
        !write_packet("capability=delay\n", wait) || !write_flush(wait))
        return false;
    while (read_packet(line, flush, wait) && !flush) {
        const auto capability = value_of(line, "capability");
        clean_ = clean_ || capability == "clean";
        smudge_ = smudge_ || capability == "smudge";
        delay_ = delay_ || capability == "delay";
    }
    return flush;
}

FilterProcess::~FilterProcess() { child_.end(); }

// Only clean and smudge are answered here. The delay capability is looked at in filter, where the
// request must allow it as well.
bool FilterProcess::can(std::string_view capability) const {
    if (broken_) return false;
    return capability == "clean" ? clean_ : capability == "smudge" ? smudge_ : false;
}

// The length is four hex digits and counts itself: "version=2\n" has 10 bytes, so the header is
// "000e". Data may have at most 65531 bytes, the most four digits can express; write_content cuts
// its pieces below that.
bool FilterProcess::write_packet(std::string_view data, FilterWait& wait) {
    // Four digits and the terminating null that snprintf adds; only the digits are sent.
    char header[5];
    std::snprintf(header, sizeof header, "%04zx", data.size() + 4);
    return child_.write(std::string_view(header, 4), wait) && child_.write(data, wait);
}

bool FilterProcess::write_flush(FilterWait& wait) { return child_.write("0000", wait); }

// Content of 100000 bytes goes out as packets of 65516 and 34484 bytes, then the flush. Empty
// content is the flush alone, which the child still needs to see where the content ends.
bool FilterProcess::write_content(std::string_view content, FilterWait& wait) {
    while (!content.empty()) {
        const std::size_t n = std::min(content.size(), kMaxPacketData);
        if (!write_packet(content.substr(0, n), wait)) return false;
        content.remove_prefix(n);
    }
    return write_flush(wait);
}

// Undoes write_packet: "000e" gives 14, so 10 bytes of data follow. False means a failed read or a
// malformed header, and the stream cannot be followed from there.
bool FilterProcess::read_packet(std::string& data, bool& flush, FilterWait& wait) {
    char header[4];
    if (!child_.read(header, sizeof header, wait)) return false;
    std::size_t size = 0;
    for (const char c : header) {
        const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
        if (digit < 0) return false;
        size = size * 16 + static_cast<std::size_t>(digit);
    }
    flush = size == 0;
    data.clear();
    if (flush) return true;
    // Lengths 1 to 3 would not even cover the header. Length 4 is an empty packet, which differs
    // from a flush.
    if (size < 4) return false;
    data.resize(size - 4);
    return child_.read(data.data(), data.size(), wait);
}

// The status the process sends in a list ending with a flush packet; the last one counts, and an
// empty list leaves `status` as it was.
bool FilterProcess::read_status(std::string& status, FilterWait& wait) {
    std::string line;
    bool flush = false;
    while (read_packet(line, flush, wait)) {
        if (flush) return true;
        if (const auto value = value_of(line, "status")) status = *value;
    }
    return false;
}

// Sets refused when the output would not take the bytes, which lets answer tell that apart from a
// child that failed. The rest of the content is then still unread in the stream.
bool FilterProcess::read_content(FilterOutput& content, FilterWait& wait, bool& refused) {
    std::string packet;
    bool flush = false;
    while (read_packet(packet, flush, wait)) {
        if (flush) return true;
        if (!content.append(packet)) {
            refused = true;
            return false;
        }
    }
    return false;
}

// Needs the wait under which the exchange failed, since that one knows whether it was cancelled.
// Setting broken_ is what makes FilterProcesses drop this process.
FilterResult FilterProcess::give_up(const FilterWait& wait) {
    broken_ = true;
    child_.stop();
    FilterResult failed;
    failed.cancelled = wait.cancelled();
    failed.problem = failed.cancelled ? "the operation was cancelled" : fmt::format("external filter '{}' failed", command_);
    return failed;
}

// Sends the header lines, a flush, then the content with its own flush. Optional lines are left
// out when there is no value, so the child sees no empty ref, treeish or blob.
bool FilterProcess::send_request(std::string_view capability, std::string_view path, const CheckoutMetadata& checkout,
                                 std::string_view blob_hex, bool can_delay, std::string_view content,
                                 FilterWait& wait) {
    if (!write_packet("command=" + std::string(capability) + "\n", wait) ||
        !write_packet("pathname=" + std::string(path) + "\n", wait))
        return false;
    if (checkout.ref && !write_packet("ref=" + *checkout.ref + "\n", wait)) return false;
    if (checkout.treeish && !write_packet("treeish=" + checkout.treeish->to_hex() + "\n", wait)) return false;
    if (!blob_hex.empty() && !write_packet("blob=" + std::string(blob_hex) + "\n", wait)) return false;
    if (can_delay && !write_packet("can-delay=1\n", wait)) return false;
    return write_flush(wait) && write_content(content, wait);
}

bool FilterProcess::list_available(std::vector<std::string>& paths, const FilterWaiting& waiting,
                                   std::string_view waiting_for, bool& cancelled) {
    paths.clear();
    cancelled = false;
    if (broken_) return false;
    FilterWait wait(waiting, waiting_for);
    SigpipeHold hold;
    bool listed = write_packet("command=list_available_blobs\n", wait) && write_flush(wait);
    if (!listed) hold.note_raised();
    std::string line;
    bool flush = false;
    // The assignment keeps the outcome of the last read: a flush leaves listed true, a failed read
    // leaves it false.
    while (listed && (listed = read_packet(line, flush, wait)) && !flush)
        if (const auto available = value_of(line, "pathname")) paths.emplace_back(*available);
    // Starts empty, so a child that sends no status at all is treated as failed. Any status but
    // "success" gives up the whole process.
    std::string status;
    if (listed && (!read_status(status, wait) || status != "success")) listed = false;
    if (listed) return true;
    cancelled = give_up(wait).cancelled;
    return false;
}

FilterResult FilterProcess::answer(std::string_view capability, std::string_view path, bool can_delay,
                                   const FilterOutputPlace& output, FilterWait& wait, SigpipeHold& hold) {
    std::string status;
    if (!read_status(status, wait)) return give_up(wait);
    // Accepted only if this request offered the delay; otherwise "delayed" falls through to the
    // end and the process is given up.
    if (can_delay && status == "delayed") {
        FilterResult delayed;
        delayed.delayed = true;
        return delayed;
    }
    if (status == "success") {
        FilterOutput filtered(output);
        bool refused = false;
        // The second status list may be empty, and then the first "success" stands. A child that
        // fails while producing content says so here, and its "error" or "abort" is handled below,
        // with the content dropped.
        if (!read_content(filtered, wait, refused) || !read_status(status, wait)) {
            hold.note_raised();
            FilterResult failed = give_up(wait);
            // More than the output can hold (its limit, the disk, memory): this file's failure.
            if (refused && !failed.cancelled) {
                failed.too_large = true;
                failed.problem = filtered.refusal_text(fmt::format("external filter '{}'", command_), path);
            }
            return failed;
        }
        if (status == "success") {
            FilterResult result;
            result.content = std::move(filtered);
            return result;
        }
    }
    // As git: "error" fails the file alone, "abort" the capability too; any other answer is a
    // process that does not speak the protocol, given up.
    if (status == "error") return {};
    if (status == "abort") {
        (capability == "clean" ? clean_ : smudge_) = false;
        return {};
    }
    return give_up(wait);
}

FilterResult FilterProcess::filter(std::string_view capability, std::string_view path, std::string_view content,
                                   const FilterWaiting& waiting, const Request& request) {
    // A missing capability gives an empty result without a word to the child, which goes on
    // running.
    if (!can(capability)) return {};
    FilterWait wait(waiting, path);
    SigpipeHold hold;
    // Needs leave from the caller, the child's offer in the handshake, and a smudge; clean is
    // never delayed.
    const bool can_delay = request.may_delay && delay_ && capability == "smudge";
    if (!send_request(capability, path, request.checkout, request.blob_hex, can_delay, content, wait)) {
        hold.note_raised();
        return give_up(wait);
    }
    return answer(capability, path, can_delay, request.output, wait, hold);
}

FilterResult FilterProcess::fetch_delayed(std::string_view path, const FilterWaiting& waiting, const Request& request) {
    // As git's retry of a delayed checkout: the same request, without the content and without
    // leave to delay it again.
    Request again = request;
    again.may_delay = false;
    return filter("smudge", path, {}, waiting, again);
}

}  // namespace git_logic::filters
