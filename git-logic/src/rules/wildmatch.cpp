#include "git_logic/rules/wildmatch.hpp"

#include <cstdint>
#include <vector>

namespace git_logic::rules {

namespace {

// wildmatch's answers: a match, no match here, no match for any later start of the text, and no
// match until an enclosing "**" takes another directory.
enum WildResult { kMatch = 0, kNoMatch = 1, kAbortAll = -1, kAbortToStarStar = -2 };

bool ascii_upper(unsigned char c) { return c >= 'A' && c <= 'Z'; }
bool ascii_lower(unsigned char c) { return c >= 'a' && c <= 'z'; }
bool ascii_digit(unsigned char c) { return c >= '0' && c <= '9'; }
bool ascii_alpha(unsigned char c) { return ascii_upper(c) || ascii_lower(c); }
unsigned char to_upper(unsigned char c) { return ascii_lower(c) ? static_cast<unsigned char>(c - 32) : c; }

bool in_class(std::string_view name, unsigned char c, bool casefold, bool& known) {
    known = true;
    if (name == "alnum") return ascii_alpha(c) || ascii_digit(c);
    if (name == "alpha") return ascii_alpha(c);
    if (name == "blank") return c == ' ' || c == '\t';
    if (name == "cntrl") return c < 0x20 || c == 0x7f;
    if (name == "digit") return ascii_digit(c);
    if (name == "graph") return c > 0x20 && c < 0x7f;
    if (name == "lower") return ascii_lower(c);
    if (name == "print") return c >= 0x20 && c < 0x7f;
    if (name == "punct") return c > 0x20 && c < 0x7f && !ascii_alpha(c) && !ascii_digit(c);
    if (name == "space") return c == ' ' || (c >= '\t' && c <= '\r');
    if (name == "upper") return ascii_upper(c) || (casefold && ascii_lower(c));
    if (name == "xdigit") return ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    known = false;
    return false;
}

// One match of a pattern against a text. git's recursion tries each place a "*" may end at
// again for every way the stars before it were matched, which is exponential in the number of
// stars ("**/" forty times against a deep path never ends); yet the answer of a step depends
// only on where it starts in the pattern and in the text. Once a match has taken more steps than
// a plain pattern ever needs, each step's answer is kept, so that no start is matched twice and
// a match costs at most (pattern length + 1) * (text length + 1) steps: git's answers, bounded.
struct Match {
    std::string_view pat;
    std::string_view text;
    bool pathname;
    bool casefold;
    std::size_t steps = 0;
    std::vector<std::int8_t> known;  // per (p, t): a WildResult + 3, or 0 for not yet known

    static constexpr std::size_t kStepsBeforeKeeping = 256;
    static constexpr std::int8_t kUnknown = 0;

    int dowild(std::size_t p, std::size_t t);
    int step(std::size_t p, std::size_t t);
};

int Match::dowild(std::size_t p, std::size_t t) {
    if (++steps <= kStepsBeforeKeeping || p > pat.size() || t > text.size()) return step(p, t);
    const std::size_t width = text.size() + 1;
    if (known.empty()) known.assign((pat.size() + 1) * width, kUnknown);
    std::int8_t& slot = known[p * width + t];
    if (slot != kUnknown) return slot - 3;
    const int result = step(p, t);
    slot = static_cast<std::int8_t>(result + 3);
    return result;
}

// A transcription of git's wildmatch over string views (a position past the end reads as NUL).
int Match::step(std::size_t p, std::size_t t) {
    const auto P = [&](std::size_t i) -> unsigned char { return i < pat.size() ? static_cast<unsigned char>(pat[i]) : 0; };
    const auto T = [&](std::size_t i) -> unsigned char { return i < text.size() ? static_cast<unsigned char>(text[i]) : 0; };
    for (; P(p) != 0; ++t, ++p) {
        unsigned char p_ch = P(p);
        unsigned char t_ch = T(t);
        if (t_ch == 0 && p_ch != '*') return kAbortAll;
        if (casefold) t_ch = ascii_fold(t_ch), p_ch = ascii_fold(p_ch);
        switch (p_ch) {
            case '\\':
                p_ch = P(++p);
                [[fallthrough]];
            default:
                if (t_ch != p_ch) return kNoMatch;
                continue;
            case '?':
                if (pathname && t_ch == '/') return kNoMatch;
                continue;
            case '*': {
                bool match_slash;
                if (P(++p) == '*') {
                    const bool after_start_or_slash = p < 2 || pat[p - 2] == '/';
                    while (P(++p) == '*') {
                    }
                    if (!pathname) {
                        match_slash = true;
                    } else if (after_start_or_slash && (P(p) == 0 || P(p) == '/' || (P(p) == '\\' && P(p + 1) == '/'))) {
                        if (P(p) == '/' && dowild(p + 1, t) == kMatch) return kMatch;
                        match_slash = true;
                    } else {
                        match_slash = false;
                    }
                } else {
                    match_slash = !pathname;
                }
                if (P(p) == 0) {
                    // A trailing "**" takes everything; a trailing "*" only what has no more "/".
                    if (!match_slash && text.find('/', t) != std::string_view::npos) return kNoMatch;
                    return kMatch;
                }
                if (!match_slash && P(p) == '/') {
                    // One "*" before a "/" takes the rest of this directory's name.
                    const std::size_t slash = text.find('/', t);
                    if (slash == std::string_view::npos) return kNoMatch;
                    t = slash;  // the loop's step consumes the "/"
                    break;
                }
                for (;;) {
                    if (t_ch == 0) break;
                    const int matched = dowild(p, t);
                    if (matched != kNoMatch) {
                        if (!match_slash || matched != kAbortToStarStar) return matched;
                    } else if (!match_slash && t_ch == '/') {
                        return kAbortToStarStar;
                    }
                    t_ch = T(++t);
                }
                return kAbortAll;
            }
            case '[': {
                p_ch = P(++p);
                if (p_ch == '^') p_ch = '!';
                const bool negated = p_ch == '!';
                if (negated) p_ch = P(++p);
                unsigned char prev_ch = 0;
                bool matched = false;
                do {
                    if (p_ch == 0) return kAbortAll;
                    if (p_ch == '\\') {
                        p_ch = P(++p);
                        if (p_ch == 0) return kAbortAll;
                        if (t_ch == p_ch) matched = true;
                    } else if (p_ch == '-' && prev_ch && P(p + 1) && P(p + 1) != ']') {
                        p_ch = P(++p);
                        if (p_ch == '\\') {
                            p_ch = P(++p);
                            if (p_ch == 0) return kAbortAll;
                        }
                        if (t_ch <= p_ch && t_ch >= prev_ch) {
                            matched = true;
                        } else if (casefold && ascii_lower(t_ch)) {
                            const unsigned char upper = to_upper(t_ch);
                            if (upper <= p_ch && upper >= prev_ch) matched = true;
                        }
                        p_ch = 0;  // no range may start at a range's end
                    } else if (p_ch == '[' && P(p + 1) == ':') {
                        const std::size_t s = p += 2;
                        while ((p_ch = P(p)) != 0 && p_ch != ']') ++p;
                        if (p_ch == 0) return kAbortAll;
                        if (p < s + 1 || P(p - 1) != ':') {
                            // No ":]": an ordinary "[" in the set.
                            p = s - 2;
                            p_ch = '[';
                            if (t_ch == p_ch) matched = true;
                            continue;
                        }
                        bool known = false;
                        if (in_class(pat.substr(s, p - s - 1), t_ch, casefold, known)) matched = true;
                        if (!known) return kAbortAll;
                        p_ch = 0;
                    } else if (t_ch == p_ch) {
                        matched = true;
                    }
                } while (prev_ch = p_ch, (p_ch = P(++p)) != ']');
                if (matched == negated || (pathname && t_ch == '/')) return kNoMatch;
                continue;
            }
        }
    }
    return T(t) != 0 ? kNoMatch : kMatch;
}

}  // namespace

bool wildmatch(std::string_view pattern, std::string_view text, bool pathname, bool casefold) {
    Match match{pattern, text, pathname, casefold};
    return match.dowild(0, 0) == kMatch;
}

}  // namespace git_logic::rules
