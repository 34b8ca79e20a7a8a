#pragma once
// The one owner of a file descriptor for every component: closed exactly once, on every path.
#include <cstddef>
#include <string_view>
#include <utility>

namespace shared_contracts {

class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd();

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release() { return std::exchange(fd_, -1); }
    // Closes it now, where what close says matters (a file just written): 0 or an errno.
    int close();

private:
    int fd_ = -1;
};

// The most one write(2) of write_all takes. A larger write into a new file makes the kernel find
// large page-cache folios for it: 2 GiB written 1 MiB at a time took 3.6-5.4 s of system time
// here, 256 KiB at a time 0.6 s (16 KiB at a time, as git writes a blob, 1.1 s).
inline constexpr std::size_t kLargestWrite = std::size_t{256} << 10;

// Writes all of `bytes` to the descriptor (a write cut short or interrupted goes on), at most
// kLargestWrite bytes a call: 0 or an errno.
int write_all(int fd, std::string_view bytes);

}  // namespace shared_contracts
