#pragma once
// A text in its quoted debug form: surrounded by double quotes, with quotes, backslashes
// and control characters escaped ("a\"b\n" for a"b + newline). Used wherever a log line
// or an error text shows a text value as it is, for example a job's failure message.
#include <cstdio>
#include <string>
#include <string_view>

namespace shared_contracts::concurrency {

inline std::string debug_quote(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back('"');
    for (unsigned char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    char buf[12];
                    std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
                    out += buf;
                } else {
                    out.push_back(static_cast<char>(c));
                }
        }
    }
    out.push_back('"');
    return out;
}

}  // namespace shared_contracts::concurrency
