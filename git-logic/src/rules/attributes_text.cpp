/*
 * Turns gitattributes text from a file or a blob into rules that libgit2 reads the way git itself
 * would. The file readers share read_bounded, while read_attributes_blob goes through
 * bounded_attributes_blob; both routes check the size limit before taking the content. The text
 * then goes to attributes_as_git_reads, which hands it line by line to rule_of and writes one line
 * for each rule kept. An empty optional means the source was unreadable or too large, whereas an
 * empty string means it held no usable rule.
 */
#include "git_logic/rules/attributes_text.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "git_logic/repository/git_handles.hpp"
#include "git_logic/repository/read_ops_log.hpp"
#include "git_logic/safe_paths/beneath.hpp"

namespace git_logic::rules {

namespace {

constexpr std::string_view kBlank = " \t\r\n";  // what ends an unquoted pattern for git

// Wider than kBlank by \v and \f: git keeps these two inside an unquoted pattern, so for_libgit2
// has to escape them or libgit2 would end the pattern there.
bool libgit2_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f' || c == '\n'; }

// git's unquote_c_style: the text of the quoted name at the start of `line` and what follows its
// closing quote; nothing when it is no well-formed quoted name.
std::optional<std::pair<std::string, std::string_view>> unquote(std::string_view line) {
    std::string out;
    std::size_t i = 1;
    while (i < line.size()) {
        const char c = line[i++];
        if (c == '"') return std::pair{std::move(out), line.substr(i)};
        if (c != '\\') {
            out.push_back(c);
            continue;
        }
        if (i >= line.size()) return std::nullopt;
        const char e = line[i++];
        switch (e) {
            case '"': case '\\': out.push_back(e); break;
            case 'a': out.push_back('\a'); break;
            case 'b': out.push_back('\b'); break;
            case 'f': out.push_back('\f'); break;
            case 'n': out.push_back('\n'); break;
            case 'r': out.push_back('\r'); break;
            case 't': out.push_back('\t'); break;
            case 'v': out.push_back('\v'); break;
            default: {
                // An octal escape needs exactly three digits, and a first digit of at most 3 keeps
                // the value within a byte: \303 gives (3 << 6) | (0 << 3) | 3 = 195.
                if (e < '0' || e > '3' || i + 1 >= line.size()) return std::nullopt;
                const char d1 = line[i], d2 = line[i + 1];
                if (d1 < '0' || d1 > '7' || d2 < '0' || d2 > '7') return std::nullopt;
                out.push_back(static_cast<char>(((e - '0') << 6) | ((d1 - '0') << 3) | (d2 - '0')));
                i += 2;
            }
        }
    }
    // No closing quote was found; rule_of then reads the line as an unquoted pattern that begins
    // with the quote character.
    return std::nullopt;
}

// The pattern `glob` (as git matches it) in the form libgit2 reads as that one pattern: each blank
// in it escaped with "\" where git's matcher does not take it as escaped already.
std::optional<std::string> for_libgit2(std::string_view glob) {
    std::string out;
    bool escaped = false;
    for (const char c : glob) {
        // The output holds one rule per line, so a pattern with a newline in it would break into
        // two; the rule is dropped instead.
        if (c == '\n' || c == '\r' || c == '\0') return std::nullopt;
        if (libgit2_space(c) && !escaped) out.push_back('\\');
        escaped = !escaped && c == '\\';
        out.push_back(c);
    }
    return out;
}

// git leaves out a negated pattern, saying so; libgit2 would match every path the pattern does not.
std::nullopt_t negative_pattern() {
    repository::read_ops_logger().warn(
        "Negative patterns are ignored in git attributes\nUse '\\!' for literal leading exclamation.");
    return std::nullopt;
}

// One line's rule for libgit2; nothing for a line that sets nothing, or one to leave out.
std::optional<std::string> rule_of(std::string_view line) {
    const std::size_t start = line.find_first_not_of(kBlank);
    if (start == std::string_view::npos || line[start] == '#') return std::nullopt;
    line.remove_prefix(start);
    std::optional<std::string> pattern;
    std::string_view states;
    if (auto quoted = line.front() == '"' ? unquote(line) : std::nullopt) {
        if (quoted->first.starts_with('!')) return negative_pattern();
        pattern = for_libgit2(quoted->first);
        states = quoted->second;
    } else {
        const std::size_t end = std::min(line.find_first_of(kBlank), line.size());
        const std::string_view glob = line.substr(0, end);
        states = line.substr(end);
        // "\" before the blank: libgit2 would read on; git's pattern matches no path.
        if (glob.ends_with('\\') && !states.empty()) return std::nullopt;
        if (glob.starts_with('!')) return negative_pattern();
        pattern = for_libgit2(glob);
    }
    if (!pattern || pattern->empty()) return std::nullopt;
    std::string rule = std::move(*pattern);
    rule.push_back(' ');
    // A \r\n line ending leaves \r at the end; turned into a space, it falls to the trimming
    // below. `*.c text\r` becomes `*.c  text`, with two spaces because `states` still has its
    // leading blank.
    for (const char c : states) rule.push_back(c == '\r' ? ' ' : c);
    while (!rule.empty() && rule.back() == ' ') rule.pop_back();
    return rule;
}

// Type and size come from the open descriptor, so they describe the very file that is read, and
// the size is checked before the buffer is allocated.
std::optional<std::string> read_bounded(const safe_paths::UniqueFd& fd, std::string_view name) {
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    if (!attributes_size_readable(static_cast<std::uint64_t>(st.st_size), name, AttributesOrigin::File))
        return std::nullopt;
    std::string text(static_cast<std::size_t>(st.st_size), '\0');
    std::size_t got = 0;
    while (got < text.size()) {
        const ssize_t n = ::read(fd.get(), text.data() + got, text.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    text.resize(got);  // what grew meanwhile is not read
    return attributes_as_git_reads(text, name);
}

}  // namespace

bool attributes_size_readable(std::uint64_t size, std::string_view name, AttributesOrigin origin) {
    if (size < kAttributesFileLimit) return true;
    repository::read_ops_logger().warn("ignoring overly large gitattributes {} '{}'",
                                       origin == AttributesOrigin::File ? "file" : "blob", name);
    return false;
}

std::string attributes_as_git_reads(std::string_view text, std::string_view name) {
    std::string out;
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    std::size_t number = 0;
    while (!text.empty()) {
        const std::size_t eol = text.find('\n');
        const std::string_view line = text.substr(0, eol);
        text.remove_prefix(eol == std::string_view::npos ? text.size() : eol + 1);
        // Skipped and blank lines count too, so the number in the warning is the line's place in
        // the source.
        ++number;
        if (line.size() >= kAttributesLineLimit) {
            repository::read_ops_logger().warn("ignoring overly long attributes line {} of '{}'", number, name);
            continue;
        }
        if (auto rule = rule_of(line)) {
            out += *rule;
            out.push_back('\n');
        }
    }
    return out;
}

std::optional<std::string> read_attributes_beneath(int root, std::string_view path) {
    return read_bounded(safe_paths::open_regular_file_beneath(root, path), path);
}

std::optional<std::string> read_attributes_file(const std::string& full_path) {
    // O_NONBLOCK keeps the open from waiting on a FIFO without a writer, which read_bounded then
    // rejects as no regular file; O_NOCTTY keeps a terminal from becoming the controlling one.
    return read_bounded(safe_paths::UniqueFd(::open(full_path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY)),
                        full_path);
}

// The object header gives type and size, so an oversized blob is refused before it is looked up.
// Each failure yields an empty handle and clears libgit2's error, so no stale message stays
// behind; `warn` decides only whether an oversized blob is logged. The caller owns the returned
// handle.
repository::BlobHandle bounded_attributes_blob(git_repository* repository, const git_oid& id, std::string_view path,
                                               bool warn) {
    git_odb* raw_odb = nullptr;
    if (git_repository_odb(&raw_odb, repository) < 0) {
        git_error_clear();
        return {};
    }
    const repository::OdbHandle odb(raw_odb);
    std::size_t size = 0;
    git_object_t type = GIT_OBJECT_INVALID;
    if (git_odb_read_header(&size, &type, odb.get(), &id) < 0 || type != GIT_OBJECT_BLOB) {
        git_error_clear();
        return {};
    }
    if (warn ? !attributes_size_readable(size, path, AttributesOrigin::Blob) : size >= kAttributesFileLimit) return {};
    git_blob* raw = nullptr;
    if (git_blob_lookup(&raw, repository, &id) < 0) {
        git_error_clear();
        return {};
    }
    return repository::BlobHandle(raw);
}

std::optional<std::string> read_attributes_blob(git_repository* repository, const git_oid& id, std::string_view path) {
    const repository::BlobHandle blob = bounded_attributes_blob(repository, id, path, true);
    if (!blob) return std::nullopt;
    // The view points into memory owned by `blob`, which has to outlive the conversion; the
    // returned string is a copy.
    const std::string_view text(static_cast<const char*>(git_blob_rawcontent(blob.get())),
                                static_cast<std::size_t>(git_blob_rawsize(blob.get())));
    return attributes_as_git_reads(text, path);
}

}  // namespace git_logic::rules
