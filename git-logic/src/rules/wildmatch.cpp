#include "git_logic/rules/wildmatch.hpp"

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

// A transcription of git's wildmatch over string views (a position past the end reads as NUL).
int dowild(std::string_view pat, std::size_t p, std::string_view text, std::size_t t, bool pathname, bool casefold) {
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
                        if (P(p) == '/' && dowild(pat, p + 1, text, t, pathname, casefold) == kMatch) return kMatch;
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
                    const int matched = dowild(pat, p, text, t, pathname, casefold);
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
    return dowild(pattern, 0, text, 0, pathname, casefold) == kMatch;
}

}  // namespace git_logic::rules
