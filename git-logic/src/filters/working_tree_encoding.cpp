/*
 * Converts text between UTF-8 and the encoding a path's working-tree-encoding attribute names,
 * following git's rules for byte order marks. encode_for_worktree and decode_from_worktree are the
 * two directions; the libgit2 filter registered here uses the second, on the way to the object
 * database. Its check copies the encoding name into a payload, stream collects the file and points
 * at that payload, close decodes everything at once, and cleanup frees the payload, which
 * therefore has to outlive the stream's close.
 */
#include "git_logic/filters/working_tree_encoding.hpp"

#include <git2.h>
#include <git2/sys/filter.h>
#include <strings.h>

#include <cerrno>
#include <new>

#include <fmt/format.h>

#include "git_logic/repository/text_encoding.hpp"

namespace git_logic::filters {
namespace {

// git's is_encoding_utf8: "UTF-8" or "UTF8", in any case.
bool is_utf8(const char* name) { return ::strcasecmp(name, "UTF-8") == 0 || ::strcasecmp(name, "UTF8") == 0; }

// git's same_utf_encoding: "UTF-16LE-BOM" and "utf16le-bom" are one name.
bool same_utf_name(std::string_view name, std::string_view wanted) {
    if (name.size() < 3 || ::strncasecmp(name.data(), "UTF", 3) != 0) return false;
    name.remove_prefix(3);
    // Cut without a test, so wanted must itself start with "UTF"; the callers pass literals that
    // do.
    wanted.remove_prefix(3);
    if (!name.empty() && name.front() == '-') name.remove_prefix(1);
    if (!wanted.empty() && wanted.front() == '-') wanted.remove_prefix(1);
    // The lengths must agree as well, so "UTF-16" does not match "UTF-16LE".
    return name.size() == wanted.size() && ::strncasecmp(name.data(), wanted.data(), name.size()) == 0;
}

std::optional<std::string> convert(std::string_view text, const char* to, const char* from = "UTF-8") {
    return repository::convert_encoding(text, to, from);
}

}  // namespace

bool names_other_encoding(const char* value) {
    // libgit2 reports set, unset and unspecified through special values. They are sorted out first
    // so that none is taken for the name of an encoding.
    if (value == nullptr || GIT_ATTR_IS_UNSPECIFIED(value) || GIT_ATTR_IS_TRUE(value) || GIT_ATTR_IS_FALSE(value))
        return false;
    return *value != '\0' && !is_utf8(value);
}

std::optional<std::string> encode_for_worktree(std::string_view text, const std::string& encoding) {
    // An empty file stays empty and gets no byte order mark, even for the -BOM names.
    if (text.empty()) return std::string();
    if (same_utf_name(encoding, "UTF-16LE-BOM")) {
        auto converted = convert(text, "UTF-16LE");
        // The mark is put in by hand, after converting to the name without it: "A" becomes ff fe
        // 41 00.
        if (converted) converted->insert(0, "\xff\xfe", 2);
        return converted;
    }
    if (same_utf_name(encoding, "UTF-16BE-BOM")) {
        auto converted = convert(text, "UTF-16BE");
        if (converted) converted->insert(0, "\xfe\xff", 2);
        return converted;
    }
    // The name is tried as given first; only when that fails does the fallback below apply.
    if (auto converted = convert(text, encoding.c_str())) return converted;
    // git's fallback names: "latin-1" for ISO-8859-1.
    if (::strcasecmp(encoding.c_str(), "latin-1") == 0) return convert(text, "ISO-8859-1");
    return std::nullopt;
}

namespace {

bool has_bom(std::string_view bytes, bool wide) {
    // The lengths are spelled out because these marks hold NUL bytes: read as a C string, the
    // second would be empty, and all content would seem to start with it.
    if (wide) return bytes.starts_with(std::string_view("\xff\xfe\0\0", 4)) || bytes.starts_with(std::string_view("\0\0\xfe\xff", 4));
    return bytes.starts_with("\xff\xfe") || bytes.starts_with("\xfe\xff");
}

}  // namespace

std::optional<std::string> decode_from_worktree(std::string_view bytes, const std::string& encoding) {
    if (bytes.empty()) return std::string();
    // git's validate_encoding: a byte order named and marked too, or neither.
    for (const char* ordered : {"UTF-16BE", "UTF-16LE", "UTF-32BE", "UTF-32LE"})
        if (same_utf_name(encoding, ordered) && has_bom(bytes, ordered[4] == '3')) return std::nullopt;
    // Index 4 is the first digit after "UTF-", here and in the loop above: '3' selects the
    // four-byte marks, '1' the two-byte ones.
    for (const char* marked : {"UTF-16", "UTF-32"})
        if (same_utf_name(encoding, marked) && !has_bom(bytes, marked[4] == '3')) return std::nullopt;
    // The -BOM names are decoded as plain UTF-16, the name that leaves the byte order to the mark
    // in the content.
    const std::string from = same_utf_name(encoding, "UTF-16LE-BOM") || same_utf_name(encoding, "UTF-16BE-BOM")
                                 ? std::string("UTF-16")
                             : ::strcasecmp(encoding.c_str(), "latin-1") == 0 ? std::string("ISO-8859-1")
                                                                             : encoding;
    return convert(bytes, "UTF-8", from.c_str());
}

namespace {

constexpr const char* kFilterName = "stravel-working-tree-encoding";
constexpr int kPriority = 150;  // after the drivers' clean (200), before ident (100) and crlf (0)

// Collects the content and passes it on decoded when it closes.
struct DecodeStream {
    // Must stay the first member, as the callbacks cast its address back to the DecodeStream.
    git_writestream base;
    git_writestream* next;
    // Borrowed from the payload that check allocates and cleanup deletes.
    const std::string* encoding;
    std::string path;
    std::string content;

    static int write(git_writestream* s, const char* buffer, size_t len) {
        try {
            reinterpret_cast<DecodeStream*>(s)->content.append(buffer, len);
        } catch (...) {
            git_error_set_oom();
            return -1;
        }
        return 0;
    }
    static int close(git_writestream* s) {
        auto* self = reinterpret_cast<DecodeStream*>(s);
        try {
            const auto decoded = decode_from_worktree(self->content, *self->encoding);
            // Content that can't be decoded fails the file before the next stream has received
            // anything, so no half-converted blob is passed on.
            if (!decoded) {
                git_error_set_str(GIT_ERROR_FILTER, fmt::format("failed to encode '{}' from {} to UTF-8", self->path,
                                                                *self->encoding)
                                                        .c_str());
                return -1;
            }
            if (const int rc = self->next->write(self->next, decoded->data(), decoded->size()); rc < 0) return rc;
            return self->next->close(self->next);
        } catch (...) {
            git_error_set_oom();
            return -1;
        }
    }
    static void free_stream(git_writestream* s) { delete reinterpret_cast<DecodeStream*>(s); }
};

int check(git_filter*, void** payload, const git_filter_source* src, const char** attr_values) {
    // Only content bound for the object database is decoded here.
    if (git_filter_source_mode(src) != GIT_FILTER_TO_ODB) return GIT_PASSTHROUGH;
    const char* value = attr_values ? attr_values[0] : nullptr;
    if (!names_other_encoding(value)) return GIT_PASSTHROUGH;
    // A copy of its own, since stream and close need the name after this call has returned.
    auto* encoding = new (std::nothrow) std::string(value);
    if (encoding == nullptr) return -1;
    *payload = encoding;
    return 0;
}

int stream(git_writestream** out, git_filter*, void** payload, const git_filter_source* src, git_writestream* next) {
    auto* s = new (std::nothrow) DecodeStream{};
    if (s == nullptr) return -1;
    s->base.write = &DecodeStream::write;
    s->base.close = &DecodeStream::close;
    s->base.free = &DecodeStream::free_stream;
    s->next = next;
    s->encoding = static_cast<const std::string*>(*payload);
    const char* path = git_filter_source_path(src);
    // A std::string must not be assigned a null pointer, hence the empty text.
    s->path = path != nullptr ? path : "";
    *out = &s->base;
    return 0;
}

// Deleting a null payload does nothing, so it needs no test.
void cleanup(git_filter*, void* payload) { delete static_cast<std::string*>(payload); }

}  // namespace

void register_encoding_filter() {
    static git_filter filter{};
    git_filter_init(&filter, GIT_FILTER_VERSION);
    filter.attributes = "working-tree-encoding";
    filter.check = &check;
    filter.stream = &stream;
    filter.cleanup = &cleanup;
    if (git_filter_register(kFilterName, &filter, kPriority) < 0) git_error_clear();
}

}  // namespace git_logic::filters
