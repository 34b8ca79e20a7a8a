#pragma once
// This process's file-size limit lowered to `bytes` while this object lives, with SIGXFSZ
// ignored: a write past the limit fails with EFBIG, as a write to a full disk fails. The limit
// and the signal's handler are put back on destruction.
#include <sys/resource.h>

#include <csignal>

namespace test_support {

class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) : old_handler_(std::signal(SIGXFSZ, SIG_IGN)) {
        if (::getrlimit(RLIMIT_FSIZE, &old_limit_) != 0) return;
        struct rlimit limit = old_limit_;
        limit.rlim_cur = bytes;
        held_ = ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
    }
    ~FileSizeLimit() {
        if (held_) ::setrlimit(RLIMIT_FSIZE, &old_limit_);
        std::signal(SIGXFSZ, old_handler_);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

    // Whether the lower limit is in force.
    bool held() const { return held_; }

private:
    void (*old_handler_)(int);
    struct rlimit old_limit_ {};
    bool held_ = false;
};

}  // namespace test_support
