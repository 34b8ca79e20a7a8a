#include "git_logic/rules/ignore_rules.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "git_logic/config/config_values.hpp"
#include "git_logic/config/search_paths.hpp"
#include "git_logic/worktree/writer/worktree_path.hpp"

namespace git_logic::rules {

namespace {

// wildmatch's answers: a match, no match here, no match for any later start of the text, and no
// match until an enclosing "**" takes another directory.
enum WildResult { kMatch = 0, kNoMatch = 1, kAbortAll = -1, kAbortToStarStar = -2 };

bool ascii_upper(unsigned char c) { return c >= 'A' && c <= 'Z'; }
bool ascii_lower(unsigned char c) { return c >= 'a' && c <= 'z'; }
bool ascii_digit(unsigned char c) { return c >= '0' && c <= '9'; }
bool ascii_alpha(unsigned char c) { return ascii_upper(c) || ascii_lower(c); }
unsigned char to_lower(unsigned char c) { return ascii_upper(c) ? static_cast<unsigned char>(c + 32) : c; }
unsigned char to_upper(unsigned char c) { return ascii_lower(c) ? static_cast<unsigned char>(c - 32) : c; }
bool glob_special(unsigned char c) { return c == '*' || c == '?' || c == '[' || c == '\\'; }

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
        if (casefold) t_ch = to_lower(t_ch), p_ch = to_lower(p_ch);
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

std::size_t literal_length(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size() && !glob_special(static_cast<unsigned char>(s[i]))) ++i;
    return i;
}

bool same_text(std::string_view a, std::string_view b, bool casefold) {
    if (a.size() != b.size()) return false;
    if (!casefold) return a == b;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (to_lower(static_cast<unsigned char>(a[i])) != to_lower(static_cast<unsigned char>(b[i]))) return false;
    return true;
}

// Trailing blanks go unless the last of them is escaped with "\".
void trim_trailing_spaces(std::string& line) {
    std::size_t last_space = std::string::npos;
    for (std::size_t i = 0; i < line.size(); ++i) {
        if (line[i] == ' ') {
            if (last_space == std::string::npos) last_space = i;
        } else if (line[i] == '\\') {
            if (++i >= line.size()) return;
            last_space = std::string::npos;
        } else {
            last_space = std::string::npos;
        }
    }
    if (last_space != std::string::npos) line.resize(last_space);
}

std::optional<std::string> read_regular_file(int fd) {
    if (fd < 0) return std::nullopt;
    struct stat st {};
    std::string text;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return std::nullopt;
    }
    text.resize(static_cast<std::size_t>(st.st_size));
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t got = ::read(fd, text.data() + done, text.size() - done);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        done += static_cast<std::size_t>(got);
    }
    text.resize(done);
    ::close(fd);
    return text;
}

IgnoreList read_list(const std::string& path) {
    if (path.empty()) return {};
    auto text = read_regular_file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    return text ? parse_ignore_list(*text, "") : IgnoreList{};
}

// core.excludesFile, or git's default under the user's configuration folder.
std::string excludes_file_path(git_config* config, const std::string& workdir) {
    if (config) {
        if (auto path = config::path_setting(config, "core.excludesfile")) {
            if (!path->empty() && path->front() != '/') *path = workdir + "/" + *path;
            return *path;
        }
    }
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg) return std::string(xdg) + "/git/ignore";
    if (const char* home = std::getenv("HOME")) return std::string(home) + "/.config/git/ignore";
    return {};
}

}  // namespace

bool wildmatch(std::string_view pattern, std::string_view text, bool pathname, bool casefold) {
    return dowild(pattern, 0, text, 0, pathname, casefold) == kMatch;
}

IgnoreList parse_ignore_list(std::string_view text, std::string base) {
    IgnoreList list;
    list.base = std::move(base);
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    while (!text.empty()) {
        const std::size_t eol = text.find('\n');
        std::string line(text.substr(0, eol));
        text.remove_prefix(eol == std::string_view::npos ? text.size() : eol + 1);
        if (line.empty() || line.front() == '#') continue;
        if (line.back() == '\r') line.pop_back();
        trim_trailing_spaces(line);
        IgnorePattern pattern;
        std::string_view p = line;
        if (p.starts_with('!')) {
            pattern.negative = true;
            p.remove_prefix(1);
        }
        if (p.ends_with('/')) {
            pattern.directory_only = true;
            p.remove_suffix(1);
        }
        if (p.empty()) continue;  // matches no name
        pattern.basename_only = p.find('/') == std::string_view::npos;
        pattern.literal_prefix = literal_length(p);
        pattern.ends_with = p.front() == '*' && literal_length(p.substr(1)) == p.size() - 1;
        pattern.text = std::string(p);
        list.patterns.push_back(std::move(pattern));
    }
    return list;
}

IgnoreRules::IgnoreRules(IgnoreList info_exclude, IgnoreList excludes_file, bool ignore_case)
    : info_exclude_(std::move(info_exclude)), excludes_file_(std::move(excludes_file)), ignore_case_(ignore_case) {}

IgnoreRules IgnoreRules::load(git_repository* repository) {
    const repository::ConfigHandle snapshot = config::config_snapshot(repository);
    git_config* config = snapshot.get();
    const bool ignore_case = config::config_bool(config, "core.ignorecase", false);
    const char* workdir = git_repository_workdir(repository);
    std::string top = workdir ? workdir : "";
    while (top.size() > 1 && top.back() == '/') top.pop_back();
    const std::string excludes = excludes_file_path(config, top);
    std::string common = git_repository_commondir(repository);
    if (!common.empty() && common.back() != '/') common.push_back('/');
    return IgnoreRules(read_list(common + "info/exclude"), read_list(excludes), ignore_case);
}

IgnoreFramePtr IgnoreRules::enter(const IgnoreFramePtr& parent, int dirfd, std::string_view rel_dir) const {
    if (parent && parent->excluded) return parent;
    auto text = read_regular_file(::openat(dirfd, ".gitignore", O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!text) return parent;
    auto list = parse_ignore_list(*text, rel_dir.empty() ? std::string() : std::string(rel_dir) + "/");
    if (list.patterns.empty()) return parent;
    return std::make_shared<const IgnoreFrame>(IgnoreFrame{parent, std::move(list), false});
}

IgnoreFramePtr IgnoreRules::frame_for_subdirectory(const IgnoreFramePtr& frame, std::string_view rel_dir) const {
    if (frame && frame->excluded) return frame;
    return is_excluded(frame.get(), rel_dir, true) ? excluded_frame_ : frame;
}

const IgnorePattern* IgnoreRules::last_match(const IgnoreList& list, std::string_view path, std::string_view basename,
                                             bool is_directory) const {
    for (auto it = list.patterns.rbegin(); it != list.patterns.rend(); ++it) {
        const IgnorePattern& pattern = *it;
        if (pattern.directory_only && !is_directory) continue;
        std::string_view text = pattern.text;
        if (pattern.basename_only) {
            if (pattern.literal_prefix == text.size()) {
                if (same_text(text, basename, ignore_case_)) return &pattern;
            } else if (pattern.ends_with) {
                if (text.size() - 1 <= basename.size() &&
                    same_text(text.substr(1), basename.substr(basename.size() - (text.size() - 1)), ignore_case_))
                    return &pattern;
            } else if (wildmatch(text, basename, false, ignore_case_)) {
                return &pattern;
            }
            continue;
        }
        // Anchored to the list's directory: the pattern has the base in front of it.
        std::size_t prefix = pattern.literal_prefix;
        if (text.front() == '/') {
            text.remove_prefix(1);
            --prefix;
        }
        const std::string_view base = list.base;
        const std::size_t base_len = base.empty() ? 0 : base.size() - 1;
        if (path.size() < base_len + 1 || (base_len && path[base_len] != '/') ||
            !same_text(path.substr(0, base_len), base.substr(0, base_len), ignore_case_))
            continue;
        std::string_view name = base_len ? path.substr(base_len + 1) : path;
        if (prefix) {
            if (prefix > name.size() || !same_text(text.substr(0, prefix), name.substr(0, prefix), ignore_case_)) continue;
            text.remove_prefix(prefix);
            name.remove_prefix(prefix);
            if (text.empty() && name.empty()) return &pattern;
        }
        if (wildmatch(text, name, true, ignore_case_)) return &pattern;
    }
    return nullptr;
}

bool IgnoreRules::is_excluded(const IgnoreFrame* frame, std::string_view path, bool is_directory) const {
    const std::size_t slash = path.rfind('/');
    const std::string_view basename = slash == std::string_view::npos ? path : path.substr(slash + 1);
    for (const IgnoreFrame* f = frame; f; f = f->parent.get()) {
        if (f->excluded) return true;
        if (const IgnorePattern* match = last_match(f->list, path, basename, is_directory)) return !match->negative;
    }
    for (const IgnoreList* list : {&info_exclude_, &excludes_file_})
        if (const IgnorePattern* match = last_match(*list, path, basename, is_directory)) return !match->negative;
    return false;
}

bool IgnoreRules::path_is_excluded(const std::string& workdir, std::string_view path, bool is_directory) const {
    int fd = ::open(workdir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return is_excluded(nullptr, path, is_directory);
    IgnoreFramePtr frame = enter(nullptr, fd, "");
    for (std::size_t slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', slash + 1)) {
        const std::string_view dir = path.substr(0, slash);
        frame = frame_for_subdirectory(frame, dir);
        if (frame && frame->excluded) break;
        const std::size_t start = dir.rfind('/') == std::string_view::npos ? 0 : dir.rfind('/') + 1;
        const int next = ::openat(fd, std::string(dir.substr(start)).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ::close(fd);
        fd = next;
        if (fd < 0) break;
        frame = enter(frame, fd, dir);
    }
    if (fd >= 0) ::close(fd);
    return is_excluded(frame.get(), path, is_directory);
}

IgnoreLookup IgnoreLookup::load(git_repository* repository) {
    IgnoreLookup lookup;
    lookup.rules_ = IgnoreRules::load(repository);
    if (const char* workdir = git_repository_workdir(repository)) lookup.workdir_ = workdir;
    return lookup;
}

IgnoreFramePtr IgnoreLookup::frame_of(const std::string& dir) {
    if (const auto known = frames_.find(dir); known != frames_.end()) return known->second;
    IgnoreFramePtr frame;
    if (dir.empty()) {
        const worktree::UniqueFd top = worktree::open_folder(workdir_);
        frame = top ? rules_.enter(nullptr, top.get(), "") : nullptr;
    } else {
        const std::size_t slash = dir.rfind('/');
        frame = rules_.frame_for_subdirectory(frame_of(slash == std::string::npos ? std::string() : dir.substr(0, slash)), dir);
        if (!frame || !frame->excluded) {
            // A folder reached through a link has no rules of its own: git lists no such folder.
            if (const worktree::UniqueFd top = worktree::open_folder(workdir_))
                if (auto parent = worktree::open_path_parent(top.get(), dir + "/.gitignore"))
                    frame = rules_.enter(frame, parent->dir.get(), dir);
        }
    }
    frames_.emplace(dir, frame);
    return frame;
}

bool IgnoreLookup::excluded(std::string_view path, bool is_directory) {
    const std::size_t slash = path.rfind('/');
    const IgnoreFramePtr frame = frame_of(slash == std::string_view::npos ? std::string() : std::string(path.substr(0, slash)));
    return rules_.is_excluded(frame.get(), path, is_directory);
}

}  // namespace git_logic::rules
