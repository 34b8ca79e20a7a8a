/*
 * Decides whether a path is ignored, following git's rules. Pattern text is parsed into lists:
 * IgnoreRules holds the two that apply to the whole repository, while a .gitignore with patterns
 * becomes a frame linked to the frame above it. is_excluded searches from the deepest frame up,
 * then the two repository lists, and the first list with a match decides. Frames must be built
 * from the top folder down, with frame_for_subdirectory asked before enter; IgnoreLookup does this
 * for single paths and keeps the frames it built.
 */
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
#include "git_logic/rules/wildmatch.hpp"
#include "git_logic/safe_paths/beneath.hpp"

namespace git_logic::rules {

namespace {

std::size_t literal_length(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size() && !is_glob_special(static_cast<unsigned char>(s[i]))) ++i;
    return i;
}

bool same_text(std::string_view a, std::string_view b, bool casefold) {
    if (a.size() != b.size()) return false;
    if (!casefold) return a == b;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (ascii_fold(static_cast<unsigned char>(a[i])) != ascii_fold(static_cast<unsigned char>(b[i]))) return false;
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

std::optional<std::string> read_regular_file(const safe_paths::UniqueFd& fd) {
    if (!fd) return std::nullopt;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    std::string text(static_cast<std::size_t>(st.st_size), '\0');
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t got = ::read(fd.get(), text.data() + done, text.size() - done);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        done += static_cast<std::size_t>(got);
    }
    text.resize(done);
    return text;
}

IgnoreList read_list(const std::string& path) {
    if (path.empty()) return {};
    auto text = read_regular_file(safe_paths::UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)));
    return text ? parse_ignore_list(*text, "") : IgnoreList{};
}

// core.excludesFile, or git's default under the user's configuration folder.
std::string excludes_file_path(git_config* config, const std::string& workdir) {
    if (config) {
        if (auto path = config::path_setting(config, "core.excludesfile")) {
            // A relative path counts from the working tree. An empty setting is returned as it is,
            // so read_list yields no patterns and the default file is not used.
            if (!path->empty() && path->front() != '/') *path = workdir + "/" + *path;
            return *path;
        }
    }
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg) return std::string(xdg) + "/git/ignore";
    if (const char* home = std::getenv("HOME")) return std::string(home) + "/.config/git/ignore";
    return {};
}

}  // namespace

IgnoreList parse_ignore_list(std::string_view text, std::string base) {
    IgnoreList list;
    list.base = std::move(base);
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    while (!text.empty()) {
        const std::size_t eol = text.find('\n');
        std::string line(text.substr(0, eol));
        text.remove_prefix(eol == std::string_view::npos ? text.size() : eol + 1);
        if (line.empty() || line.front() == '#') continue;
        // Has to come before the trimming: in `foo  \r` the \r would hide the trailing spaces.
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
        // Judged after the trailing slash is gone, so `build/` still matches at any depth, while
        // `/build` and `a/build` are tied to the list's folder.
        pattern.basename_only = p.find('/') == std::string_view::npos;
        pattern.literal_prefix = literal_length(p);
        // A `*` followed by literal text only, such as `*.o`, lets last_match compare the end of
        // the name instead of running wildmatch.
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

// Returns the parent's frame unchanged when the folder adds no patterns, so a null frame means
// there are none so far. A new frame shares ownership of its parent, which keeps the whole chain
// alive. O_NOFOLLOW leaves a .gitignore that is a symbolic link unread.
IgnoreFramePtr IgnoreRules::enter(const IgnoreFramePtr& parent, int dirfd, std::string_view rel_dir) const {
    if (parent && parent->excluded) return parent;
    auto text = read_regular_file(safe_paths::UniqueFd(::openat(dirfd, ".gitignore", O_RDONLY | O_NOFOLLOW | O_CLOEXEC)));
    if (!text) return parent;
    auto list = parse_ignore_list(*text, rel_dir.empty() ? std::string() : std::string(rel_dir) + "/");
    if (list.patterns.empty()) return parent;
    return std::make_shared<const IgnoreFrame>(IgnoreFrame{parent, std::move(list), false});
}

// `frame` belongs to the folder above. Once a folder is excluded, everything below it stays
// excluded: with `build/` ignored, a later `!build/keep.txt` does not bring that file back.
IgnoreFramePtr IgnoreRules::frame_for_subdirectory(const IgnoreFramePtr& frame, std::string_view rel_dir) const {
    if (frame && frame->excluded) return frame;
    return is_excluded(frame.get(), rel_dir, true) ? excluded_frame_ : frame;
}

const IgnorePattern* IgnoreRules::last_match(const IgnoreList& list, std::string_view path, std::string_view basename,
                                             bool is_directory) const {
    // Searched from the end because the last matching pattern in a list wins.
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
        // The leading slash only anchors the pattern and has no counterpart in `path`; it was
        // counted in the literal prefix, so that shrinks with it.
        if (text.front() == '/') {
            text.remove_prefix(1);
            --prefix;
        }
        const std::string_view base = list.base;
        // Length of the base without its final slash: `src/` gives 3, so `src/a.c` must have its
        // slash at index 3 and leaves the name `a.c`. The size test comes first so that this index
        // exists; it also rules out the folder `src` itself.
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

// A negated match also ends the search, so `!keep.log` in a deeper folder wins over `*.log` above
// it. The folders above `path` are not tested here; their exclusion has to be in `frame` already.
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

IgnoreLookup IgnoreLookup::load(git_repository* repository) {
    const char* workdir = git_repository_workdir(repository);
    return IgnoreLookup(IgnoreRules::load(repository), workdir ? workdir : "");
}

IgnoreLookup::IgnoreLookup(IgnoreRules rules, std::string workdir) : rules_(std::move(rules)), workdir_(std::move(workdir)) {}

// Gets the parent's frame first by calling itself, so `a/b` needs the top folder, then `a`.
// Results are kept, null ones included, so a .gitignore changed after its folder was looked up is
// not read again.
IgnoreFramePtr IgnoreLookup::frame_of(const std::string& dir) {
    if (const auto known = frames_.find(dir); known != frames_.end()) return known->second;
    IgnoreFramePtr frame;
    if (dir.empty()) {
        const safe_paths::UniqueFd top = safe_paths::open_folder(workdir_);
        frame = top ? rules_.enter(nullptr, top.get(), "") : nullptr;
    } else {
        const std::size_t slash = dir.rfind('/');
        frame = rules_.frame_for_subdirectory(frame_of(slash == std::string::npos ? std::string() : dir.substr(0, slash)), dir);
        if (!frame || !frame->excluded) {
            // A folder reached through a link has no rules of its own: git lists no such folder.
            if (const safe_paths::UniqueFd top = safe_paths::open_folder(workdir_))
                if (auto parent = safe_paths::open_path_parent(top.get(), dir + "/.gitignore"))
                    frame = rules_.enter(frame, parent->dir.get(), dir);
        }
    }
    frames_.emplace(dir, frame);
    return frame;
}

// `path` is relative to the working tree. For `a/b/c.o` the frame of `a/b` is used, but the whole
// path is passed on because patterns with a slash are matched against it.
bool IgnoreLookup::excluded(std::string_view path, bool is_directory) {
    const std::size_t slash = path.rfind('/');
    const IgnoreFramePtr frame = frame_of(slash == std::string_view::npos ? std::string() : std::string(path.substr(0, slash)));
    return rules_.is_excluded(frame.get(), path, is_directory);
}

}  // namespace git_logic::rules
