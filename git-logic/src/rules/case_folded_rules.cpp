#include "git_logic/rules/case_folded_rules.hpp"

#include <algorithm>

namespace git_logic::rules {

namespace {

bool ascii_upper(unsigned char c) { return c >= 'A' && c <= 'Z'; }
bool ascii_lower(unsigned char c) { return c >= 'a' && c <= 'z'; }
bool ascii_letter(unsigned char c) { return ascii_upper(c) || ascii_lower(c); }
char other_case(unsigned char c) { return static_cast<char>(ascii_lower(c) ? c - 32 : c + 32); }

// git's case-folded match lowers each character of the path, and each letter of the pattern but
// one escaped or in a bracket expression. A pattern letter `c` that stays as written thus matches
// a path's `c` in either case where it is small, and nothing where it is a capital.
void both_cases(unsigned char c, std::string& out) {
    out += '[';
    out += static_cast<char>(c);
    out += other_case(c);
    out += ']';
}

// The bracket expression opening at `pattern[start]` ("[") as git matches it case-folded, put
// into `out`; `end` is set past its "]". False where it never closes (the "[" is then matched
// as written), or where it can match no character (`never`).
bool fold_bracket(std::string_view pattern, std::size_t start, std::string& out, std::size_t& end, bool& never) {
    std::size_t i = start + 1;
    bool negated = false;
    if (i < pattern.size() && (pattern[i] == '!' || pattern[i] == '^')) negated = true, ++i;
    std::string body;
    bool first = true;
    unsigned char previous = 0;
    std::size_t previous_at = 0;  // where the previous character's part of `body` starts
    const auto literal = [&](unsigned char c) {
        if (ascii_upper(c)) return;  // a lowered path character is never a capital
        if (c == ']' || c == '\\' || c == '-' || c == '[' || c == '!' || c == '^') body += '\\';
        body += static_cast<char>(c);
        if (ascii_lower(c)) body += other_case(c);
    };
    while (i < pattern.size() && (first || pattern[i] != ']')) {
        first = false;
        unsigned char c = static_cast<unsigned char>(pattern[i]);
        if (c == '[' && i + 1 < pattern.size() && pattern[i + 1] == ':') {
            const std::size_t close = pattern.find(":]", i + 2);
            if (close != std::string_view::npos) {
                std::string_view name = pattern.substr(i + 2, close - i - 2);
                if (name == "upper" || name == "lower") name = "alpha";  // each takes any letter folded
                body += "[:";
                body += name;
                body += ":]";
                i = close + 2;
                previous = 0;
                continue;
            }
        }
        if (c == '\\' && i + 1 < pattern.size()) c = static_cast<unsigned char>(pattern[++i]);
        if (c == '-' && previous != 0 && i + 1 < pattern.size() && pattern[i + 1] != ']') {
            std::size_t step = 1;
            unsigned char high = static_cast<unsigned char>(pattern[i + 1]);
            if (high == '\\' && i + 2 < pattern.size()) high = static_cast<unsigned char>(pattern[i + 2]), step = 2;
            // A range takes a character whose small or capital form is in it.
            body.resize(previous_at);
            for (unsigned int x = previous; x <= high; ++x) {
                const auto ch = static_cast<unsigned char>(x);
                if (ascii_letter(ch)) {
                    body += static_cast<char>(ch);
                    body += other_case(ch);
                } else {
                    if (ch == ']' || ch == '\\' || ch == '-' || ch == '[' || ch == '!' || ch == '^') body += '\\';
                    body += static_cast<char>(ch);
                }
            }
            i += step + 1;
            previous = 0;
            continue;
        }
        previous_at = body.size();
        literal(c);
        previous = c;
        ++i;
    }
    if (i >= pattern.size()) return false;
    end = i + 1;
    if (body.empty()) {
        if (!negated) never = true;
        else out += '?';
        return true;
    }
    out += '[';
    if (negated) out += '!';
    out += body;
    out += ']';
    return true;
}

// The pattern as git matches it case-folded, in libgit2's case-exact syntax; nothing where it can
// match no path.
std::optional<std::string> fold(std::string_view pattern) {
    std::string out;
    std::size_t i = 0;
    while (i < pattern.size()) {
        const unsigned char c = static_cast<unsigned char>(pattern[i]);
        if (c == '\\' && i + 1 < pattern.size()) {
            const unsigned char next = static_cast<unsigned char>(pattern[i + 1]);
            if (ascii_upper(next)) return std::nullopt;
            if (ascii_lower(next)) both_cases(next, out);
            else out += pattern.substr(i, 2);
            i += 2;
            continue;
        }
        if (c == '[') {
            std::size_t end = 0;
            bool never = false;
            if (fold_bracket(pattern, i, out, end, never)) {
                if (never) return std::nullopt;
                i = end;
                continue;
            }
        }
        if (ascii_letter(c)) both_cases(static_cast<unsigned char>(c | 0x20), out);
        else out.push_back(static_cast<char>(c));
        ++i;
    }
    return out;
}

}  // namespace

std::optional<std::string> case_folded_pattern(std::string_view pattern) { return fold(pattern); }

std::string case_folded_rules(std::string_view rules) {
    std::string out;
    while (!rules.empty()) {
        const std::size_t eol = rules.find('\n');
        std::string_view line = rules.substr(0, eol);
        rules.remove_prefix(eol == std::string_view::npos ? rules.size() : eol + 1);
        if (line.starts_with("[attr]")) {
            out += line;
            out.push_back('\n');
            continue;
        }
        std::size_t end = 0;
        while (end < line.size() && line[end] != ' ' && line[end] != '\t') end += line[end] == '\\' ? 2 : 1;
        end = std::min(end, line.size());
        const auto folded = fold(line.substr(0, end));
        if (!folded) continue;  // a rule that reaches no path
        out += *folded;
        out += line.substr(end);
        out.push_back('\n');
    }
    return out;
}

std::string unspecified_where_unreached(std::string_view rules) {
    std::string out;
    while (!rules.empty()) {
        const std::size_t eol = rules.find('\n');
        std::string_view line = rules.substr(0, eol);
        rules.remove_prefix(eol == std::string_view::npos ? rules.size() : eol + 1);
        if (line.starts_with("[attr]")) continue;
        std::size_t end = 0;
        while (end < line.size() && line[end] != ' ' && line[end] != '\t') end += line[end] == '\\' ? 2 : 1;
        end = std::min(end, line.size());
        if (end == 0 || fold(line.substr(0, end))) continue;
        std::string unset(line.substr(0, end));
        std::string_view rest = line.substr(end);
        while (!rest.empty()) {
            const std::size_t start = rest.find_first_not_of(" \t");
            if (start == std::string_view::npos) break;
            rest.remove_prefix(start);
            std::string_view name = rest.substr(0, rest.find_first_of(" \t"));
            rest.remove_prefix(name.size());
            if (name.starts_with('-') || name.starts_with('!')) name.remove_prefix(1);
            name = name.substr(0, name.find('='));
            if (!name.empty()) (unset += " !") += name;
        }
        out += unset;
        out.push_back('\n');
    }
    return out;
}

}  // namespace git_logic::rules
