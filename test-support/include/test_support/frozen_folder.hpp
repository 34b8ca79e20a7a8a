#pragma once
// A folder in which nothing can be created, renamed or removed while this object lives, as on a
// read-only or full file system: read-only modes do not stop root, so root sets the immutable
// flag (chattr +i) as well. Put back on destruction.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "test_support/process.hpp"

namespace test_support {

class FrozenFolder {
public:
    explicit FrozenFolder(std::filesystem::path folder) : folder_(std::move(folder)) { set(false); }
    ~FrozenFolder() { set(true); }
    FrozenFolder(const FrozenFolder&) = delete;
    FrozenFolder& operator=(const FrozenFolder&) = delete;

    // Whether a file really cannot be made in it (the immutable flag needs a file system that
    // has it).
    bool frozen() const {
        const auto probe = folder_ / ".frozen-probe";
        { std::ofstream out(probe); }
        std::error_code ec;
        if (!std::filesystem::exists(probe, ec)) return true;
        std::filesystem::remove(probe, ec);
        return false;
    }

private:
    void set(bool writable) const {
        if (::geteuid() == 0) run_process({"chattr", writable ? "-i" : "+i", folder_.string()});
        run_process({"chmod", writable ? "u+w" : "a-w", folder_.string()});
    }
    std::filesystem::path folder_;
};

}  // namespace test_support
