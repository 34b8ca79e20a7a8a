/*
 * Owns a file descriptor and writes whole buffers to one. A negative fd_ means nothing is owned.
 * Errors are returned as errno values, with 0 for success.
 */
#include "shared_contracts/unique_fd.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace shared_contracts {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

int UniqueFd::close() {
    if (fd_ < 0) return 0;
    // fd_ is cleared before the call, so the destructor does not close the same number again, even
    // when close fails.
    return ::close(std::exchange(fd_, -1)) == 0 ? 0 : errno;
}

UniqueFd::~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
}

int write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        // write may take fewer bytes than offered, so the loop goes on with the rest; an
        // interrupted call is repeated with nothing removed.
        const ssize_t n = ::write(fd, bytes.data(), std::min(bytes.size(), kLargestWrite));
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return 0;
}

}  // namespace shared_contracts
