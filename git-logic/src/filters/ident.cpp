/*
 * Expands `$Id$` keywords to carry the blob's hex id on the way to the working tree, and collapses
 * them to `$Id$` again on the way to the object database. Two string functions do the work, and a
 * libgit2 filter wraps them: check decides whether a file takes part, stream builds an
 * IdentStream, and close converts the collected content in one go, because a keyword can be split
 * between two writes. Both functions return nothing when the text holds no keyword, and the caller
 * then goes on with the original bytes.
 */
#include "git_logic/filters/ident.hpp"

#include <git2.h>
#include <git2/sys/filter.h>

#include <new>

namespace git_logic::filters {
namespace {

// git's count_ident: how many `$Id$` and `$Id: … $` (on one line) the text holds.
std::size_t count_ident(std::string_view text) {
    std::size_t count = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        if (text[i++] != '$') continue;
        // The shortest keyword needs three bytes after its dollar, `Id$`; with fewer left, no
        // later dollar can start one either.
        if (text.size() - i < 3) break;
        if (text.compare(i, 2, "Id") != 0) continue;
        const char next = text[i + 2];
        // The byte after `Id` is used up too, so a closing dollar never opens the next keyword:
        // `$Id$Id$` counts as one.
        i += 3;
        if (next == '$') ++count;
        if (next != ':') continue;
        while (i < text.size()) {
            const char c = text[i++];
            if (c == '$') {
                ++count;
                break;
            }
            if (c == '\n') break;
        }
    }
    return count;
}

}  // namespace

std::optional<std::string> ident_to_worktree(std::string_view text, std::string_view blob_hex) {
    if (count_ident(text) == 0) return std::nullopt;
    std::string out;
    out.reserve(text.size() + 64);
    std::string_view rest = text;
    while (true) {
        const std::size_t dollar = rest.find('$');
        if (dollar == std::string_view::npos) break;
        out.append(rest.substr(0, dollar + 1));
        rest.remove_prefix(dollar + 1);
        // The dollar is already copied, so the search goes on right behind it: in `$$Id$` the
        // second dollar still starts a keyword.
        if (rest.size() < 3 || rest.substr(0, 2) != "Id") continue;
        if (rest[2] == '$') {
            rest.remove_prefix(3);
        } else if (rest[2] == ':') {
            const std::size_t close = rest.find('$', 3);
            if (close == std::string_view::npos) break;  // no closing dollar: nothing more to expand
            if (rest.substr(3, close - 3).find('\n') != std::string_view::npos) continue;
            // A space before the one that ends it: another system's id, kept.
            const std::size_t space = rest.substr(0, close).find(' ', 4);
            // The search starts at 4, past the blank after the colon. In `Id: abc $` it finds the
            // space at 7, which is close - 1, so the id is replaced; in `Id: a b $` it finds the
            // one at 5 and the text stays.
            if (space != std::string_view::npos && space < close - 1) continue;
            rest.remove_prefix(close + 1);
        } else {
            continue;
        }
        out += "Id: ";
        out += blob_hex;
        out += " $";
    }
    // Also copies what a break above left over, such as an unclosed `$Id:`.
    out.append(rest);
    return out;
}

std::optional<std::string> ident_to_git(std::string_view text) {
    if (count_ident(text) == 0) return std::nullopt;
    std::string out;
    // Collapsing only shortens the text, so this is enough.
    out.reserve(text.size());
    std::string_view rest = text;
    while (true) {
        const std::size_t dollar = rest.find('$');
        if (dollar == std::string_view::npos) break;
        out.append(rest.substr(0, dollar + 1));
        rest.remove_prefix(dollar + 1);
        // A bare `$Id$` fails this test and is copied as it stands.
        if (rest.size() > 3 && rest.substr(0, 3) == "Id:") {
            const std::size_t close = rest.find('$', 3);
            if (close == std::string_view::npos) break;
            if (rest.substr(3, close - 3).find('\n') != std::string_view::npos) continue;
            out += "Id$";
            rest.remove_prefix(close + 1);
        }
    }
    out.append(rest);
    return out;
}

namespace {

constexpr const char* kFilterName = "stravel-ident";
// Just below libgit2's ident (100): before it on the way to the working tree, after it on the way
// to the object database.
constexpr int kPriority = 99;

// Collects the content and passes it on converted when it closes.
struct IdentStream {
    // Must stay the first member: the callbacks get a git_writestream* and cast it back to the
    // whole stream.
    git_writestream base;
    git_writestream* next;
    bool to_worktree = false;
    char blob_hex[GIT_OID_HEXSZ + 1] = {};
    std::string content;

    static int write(git_writestream* s, const char* buffer, size_t len) {
        try {
            reinterpret_cast<IdentStream*>(s)->content.append(buffer, len);
        } catch (...) {
            // Exceptions must not pass through libgit2's C code, so they end here as an error
            // code.
            git_error_set_oom();
            return -1;
        }
        return 0;
    }
    static int close(git_writestream* s) {
        auto* self = reinterpret_cast<IdentStream*>(s);
        try {
            const auto converted = self->to_worktree ? ident_to_worktree(self->content, self->blob_hex)
                                                     : ident_to_git(self->content);
            // Refers to either string without a copy; both live until the write below is done.
            const std::string& out = converted ? *converted : self->content;
            if (const int rc = self->next->write(self->next, out.data(), out.size()); rc < 0) return rc;
            return self->next->close(self->next);
        } catch (...) {
            git_error_set_oom();
            return -1;
        }
    }
    static void free_stream(git_writestream* s) { delete reinterpret_cast<IdentStream*>(s); }
};

int check(git_filter*, void**, const git_filter_source* src, const char** attr_values) {
    const char* value = attr_values ? attr_values[0] : nullptr;
    if (!GIT_ATTR_IS_TRUE(value)) return GIT_PASSTHROUGH;
    // As libgit2's: to the working tree only with the blob's id to put in.
    if (git_filter_source_mode(src) == GIT_FILTER_TO_WORKTREE && git_filter_source_id(src) == nullptr)
        return GIT_PASSTHROUGH;
    return 0;
}

int stream(git_writestream** out, git_filter*, void**, const git_filter_source* src, git_writestream* next) {
    auto* s = new (std::nothrow) IdentStream{};
    if (s == nullptr) return -1;
    s->base.write = &IdentStream::write;
    s->base.close = &IdentStream::close;
    s->base.free = &IdentStream::free_stream;
    s->next = next;
    s->to_worktree = git_filter_source_mode(src) == GIT_FILTER_TO_WORKTREE;
    // The id is not null here: check passes over sources to the working tree that have none.
    if (s->to_worktree) git_oid_tostr(s->blob_hex, sizeof s->blob_hex, git_filter_source_id(src));
    *out = &s->base;
    return 0;
}

}  // namespace

void register_ident_filter() {
    // Static because libgit2 keeps the pointer, not a copy, after registering.
    static git_filter filter{};
    git_filter_init(&filter, GIT_FILTER_VERSION);
    filter.attributes = "+ident";
    filter.check = &check;
    filter.stream = &stream;
    if (git_filter_register(kFilterName, &filter, kPriority) < 0) git_error_clear();
}

}  // namespace git_logic::filters
