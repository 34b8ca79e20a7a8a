#include "git_logic/filters/filter_process.hpp"

#include <utility>

#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "git_logic/filters/filter_command.hpp"

namespace git_logic::filters {
namespace {

using worktree::UniqueFd;

constexpr std::size_t kMaxPacketData = 65516;  // git's LARGE_PACKET_DATA_MAX

bool read_exactly(int fd, char* out, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::read(fd, out, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        out += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// "key=value\n" → value, when the line has that key.
std::optional<std::string_view> value_of(std::string_view line, std::string_view key) {
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    if (line.size() <= key.size() || line.substr(0, key.size()) != key || line[key.size()] != '=') return std::nullopt;
    return line.substr(key.size() + 1);
}

}  // namespace

std::unique_ptr<FilterProcess> FilterProcess::start(const std::string& command, const std::string& folder) {
    UniqueFd child_in, to_child, from_child, child_out;
    if (!make_filter_pipe(child_in, to_child) || !make_filter_pipe(from_child, child_out)) return nullptr;
    std::unique_ptr<FilterProcess> process(new FilterProcess());
    process->pid_ = start_filter_shell(command, folder, child_in.get(), child_out.get());
    if (process->pid_ < 0) return nullptr;
    process->to_process_ = std::move(to_child);
    process->from_process_ = std::move(from_child);
    child_in = UniqueFd();
    child_out = UniqueFd();

    SigpipeHold hold;
    if (!process->write_packet("git-filter-client\n") || !process->write_packet("version=2\n") ||
        !process->write_flush()) {
        hold.note_raised();
        return nullptr;
    }
    std::string line;
    bool flush = false;
    if (!process->read_packet(line, flush) || flush || line != "git-filter-server\n") return nullptr;
    bool version_2 = false;
    while (process->read_packet(line, flush) && !flush) version_2 = version_2 || value_of(line, "version") == "2";
    if (!flush || !version_2) return nullptr;
    if (!process->write_packet("capability=clean\n") || !process->write_packet("capability=smudge\n") ||
        !process->write_flush()) {
        hold.note_raised();
        return nullptr;
    }
    while (process->read_packet(line, flush) && !flush) {
        const auto capability = value_of(line, "capability");
        process->clean_ = process->clean_ || capability == "clean";
        process->smudge_ = process->smudge_ || capability == "smudge";
    }
    if (!flush) return nullptr;
    return process;
}

FilterProcess::~FilterProcess() {
    to_process_ = UniqueFd();
    from_process_ = UniqueFd();
    if (pid_ > 0) filter_exited_cleanly(pid_);
}

bool FilterProcess::can(std::string_view capability) const {
    if (broken_) return false;
    return capability == "clean" ? clean_ : capability == "smudge" ? smudge_ : false;
}

bool FilterProcess::write_packet(std::string_view data) {
    char header[5];
    std::snprintf(header, sizeof header, "%04zx", data.size() + 4);
    return worktree::write_all(to_process_.get(), std::string_view(header, 4)) == 0 &&
           worktree::write_all(to_process_.get(), data) == 0;
}

bool FilterProcess::write_flush() { return worktree::write_all(to_process_.get(), "0000") == 0; }

bool FilterProcess::write_content(std::string_view content) {
    while (!content.empty()) {
        const std::size_t n = std::min(content.size(), kMaxPacketData);
        if (!write_packet(content.substr(0, n))) return false;
        content.remove_prefix(n);
    }
    return write_flush();
}

bool FilterProcess::read_packet(std::string& data, bool& flush) {
    char header[4];
    if (!read_exactly(from_process_.get(), header, sizeof header)) return false;
    std::size_t size = 0;
    for (const char c : header) {
        const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
        if (digit < 0) return false;
        size = size * 16 + static_cast<std::size_t>(digit);
    }
    flush = size == 0;
    data.clear();
    if (flush) return true;
    if (size < 4) return false;
    data.resize(size - 4);
    return read_exactly(from_process_.get(), data.data(), data.size());
}

// The status the process sends in a list ending with a flush packet; the last one counts, and an
// empty list leaves `status` as it was.
bool FilterProcess::read_status(std::string& status) {
    std::string line;
    bool flush = false;
    while (read_packet(line, flush)) {
        if (flush) return true;
        if (const auto value = value_of(line, "status")) status = *value;
    }
    return false;
}

bool FilterProcess::read_content(std::string& content) {
    std::string packet;
    bool flush = false;
    while (read_packet(packet, flush)) {
        if (flush) return true;
        content += packet;
    }
    return false;
}

std::optional<std::string> FilterProcess::filter(std::string_view capability, std::string_view path,
                                                 std::string_view content) {
    if (!can(capability)) return std::nullopt;
    SigpipeHold hold;
    const bool sent = write_packet("command=" + std::string(capability) + "\n") &&
                      write_packet("pathname=" + std::string(path) + "\n") && write_flush() && write_content(content);
    if (!sent) {
        hold.note_raised();
        broken_ = true;
        return std::nullopt;
    }
    std::string status;
    if (!read_status(status)) {
        broken_ = true;
        return std::nullopt;
    }
    if (status == "abort") {
        // Not asked for this capability again, as git does.
        (capability == "clean" ? clean_ : smudge_) = false;
        return std::nullopt;
    }
    if (status != "success") return std::nullopt;
    std::string filtered;
    if (!read_content(filtered) || !read_status(status)) {
        broken_ = true;
        return std::nullopt;
    }
    if (status != "success") return std::nullopt;
    return filtered;
}

}  // namespace git_logic::filters
