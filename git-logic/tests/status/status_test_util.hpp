#pragma once
// Small helpers shared by the status scan's tests.
#include <string>
#include <vector>

namespace status_test {

// The fields of git's NUL-separated output (`-z`).
inline std::vector<std::string> split_nul(const std::string& s) {
    std::vector<std::string> out;
    for (std::size_t pos = 0; pos < s.size();) {
        auto end = s.find('\0', pos);
        if (end == std::string::npos) end = s.size();
        out.push_back(s.substr(pos, end - pos));
        pos = end + 1;
    }
    return out;
}

}  // namespace status_test
