#include "git_logic/history/plain_commit.hpp"

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>

#include "git_logic/history/cached_commit_record.hpp"
#include "shared_contracts/timestamp.hpp"

namespace git_logic::history {

using shared_contracts::ObjectId;

namespace {

// libgit2's whitespace, with and without the line feed.
bool space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == '\v'; }
bool space_not_lf(char c) { return c != '\n' && space(c); }

// The value of each lower-case hex digit, 0xff for every other byte.
constexpr auto kHexValue = [] {
    std::array<std::uint8_t, 256> table{};
    table.fill(0xff);
    for (int c = '0'; c <= '9'; ++c) table[c] = static_cast<std::uint8_t>(c - '0');
    for (int c = 'a'; c <= 'f'; ++c) table[c] = static_cast<std::uint8_t>(c - 'a' + 10);
    return table;
}();

// The header line `name <40 lower-case hex digits>` at the start of `rest`, consumed with its
// line feed; nothing (and `rest` kept) when it is not one.
std::optional<ObjectId> id_line(std::string_view& rest, std::string_view name) {
    if (rest.size() < name.size() + ObjectId::kHexSize + 1 || !rest.starts_with(name) ||
        rest[name.size() + ObjectId::kHexSize] != '\n')
        return std::nullopt;
    ObjectId::Bytes bytes{};
    const char* hex = rest.data() + name.size();
    unsigned bad = 0;
    for (std::size_t i = 0; i < ObjectId::kSize; ++i) {
        const unsigned high = kHexValue[static_cast<unsigned char>(hex[2 * i])];
        const unsigned low = kHexValue[static_cast<unsigned char>(hex[2 * i + 1])];
        bad |= high | low;
        bytes[i] = static_cast<std::uint8_t>(high << 4 | low);
    }
    if (bad & 0xf0) return std::nullopt;
    rest.remove_prefix(name.size() + ObjectId::kHexSize + 1);
    return ObjectId(bytes);
}

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && space(text.front())) text.remove_prefix(1);
    while (!text.empty() && space(text.back())) text.remove_suffix(1);
    return text;
}

struct Ident {
    std::string_view name, email;
    std::int64_t seconds = 0;
};

// `<name> <<email>> <seconds> <+|-><hhmm>`, one '<' and one '>' in it (where libgit2 and git
// could part ways on which to take), the seconds as decimal digits, the zone as four digits;
// name and e-mail trimmed of libgit2's whitespace as libgit2 trims them.
std::optional<Ident> ident_of(std::string_view line) {
    // Exactly one '<' and one '>', the '<' first: found with memchr, the line is not walked
    // byte by byte.
    const char* const begin = line.data();
    const char* const end = begin + line.size();
    const auto* open_at = static_cast<const char*>(std::memchr(begin, '<', line.size()));
    const auto* close_at = static_cast<const char*>(std::memchr(begin, '>', line.size()));
    if (open_at == nullptr || close_at == nullptr || close_at < open_at ||
        std::memchr(open_at + 1, '<', static_cast<std::size_t>(end - open_at - 1)) != nullptr ||
        std::memchr(close_at + 1, '>', static_cast<std::size_t>(end - close_at - 1)) != nullptr)
        return std::nullopt;
    const auto open = static_cast<std::size_t>(open_at - begin);
    const auto close = static_cast<std::size_t>(close_at - begin);
    Ident out;
    out.name = trimmed(line.substr(0, open));
    out.email = trimmed(line.substr(open + 1, close - open - 1));
    std::string_view when = line.substr(close + 1);
    if (when.size() < 1 + 1 + 6 || when[0] != ' ') return std::nullopt;
    when.remove_prefix(1);
    const auto zone = when.size() - 6;
    if (zone == 0 || zone > 18 || when[zone] != ' ' || (when[zone + 1] != '+' && when[zone + 1] != '-')) return std::nullopt;
    for (std::size_t i = zone + 2; i < when.size(); ++i)
        if (when[i] < '0' || when[i] > '9') return std::nullopt;
    for (std::size_t i = 0; i < zone; ++i) {
        if (when[i] < '0' || when[i] > '9') return std::nullopt;
        out.seconds = out.seconds * 10 + (when[i] - '0');
    }
    return out;
}

// The header line `name <ident>` at the start of `rest`, consumed with its line feed.
std::optional<Ident> ident_line(std::string_view& rest, std::string_view name) {
    if (!rest.starts_with(name)) return std::nullopt;
    const auto end = rest.find('\n');
    if (end == std::string_view::npos) return std::nullopt;
    auto ident = ident_of(rest.substr(name.size(), end - name.size()));
    if (ident) rest.remove_prefix(end + 1);
    return ident;
}

// libgit2's summary: the first paragraph, each run of whitespace holding a line feed made one
// space, other runs kept, a run at the end dropped.
std::string_view summary_of(std::string_view message, std::string& out) {
    std::size_t space_at = std::string_view::npos;
    bool space_has_lf = false;
    // The common case, a first line with no run to collapse, is a view of the message.
    std::size_t copied_to = 0;
    bool own = false;
    const auto put_run = [&](std::size_t from, std::size_t to) {
        if (!own && from == copied_to) {
            copied_to = to;
            return;
        }
        if (!own) {
            out.assign(message.substr(0, copied_to));
            own = true;
        }
        out.append(message.substr(from, to - from));
    };
    const auto put_space = [&] {
        if (!own) {
            out.assign(message.substr(0, copied_to));
            own = true;
        }
        out.push_back(' ');
    };
    for (std::size_t i = 0; i < message.size(); ++i) {
        const char c = message[i];
        if (c == '\n') {
            if (i + 1 == message.size() || message[i + 1] == '\n') break;
            std::size_t next = i + 1;
            while (next < message.size() && space_not_lf(message[next])) ++next;
            if (next == message.size() || message[next] == '\n') break;
        }
        if (space(c)) {
            if (space_at == std::string_view::npos) {
                space_at = i;
                space_has_lf = false;
            }
            space_has_lf |= c == '\n';
            continue;
        }
        if (space_at != std::string_view::npos) {
            if (space_has_lf)
                put_space();
            else
                put_run(space_at, i);
            space_at = std::string_view::npos;
        }
        put_run(i, i + 1);
    }
    return own ? std::string_view(out) : message.substr(0, copied_to);
}

// libgit2's body: after the first line that ends at a blank line (or at the end), trimmed of
// whitespace at both ends; nothing when that leaves nothing.
std::optional<std::string_view> body_of(std::string_view message) {
    std::size_t i = 0;
    for (; i < message.size(); ++i)
        if (message[i] == '\n' && (i + 1 == message.size() || message[i + 1] == '\n')) break;
    const std::string_view body = trimmed(message.substr(i));
    if (body.empty()) return std::nullopt;
    return body;
}

}  // namespace

std::optional<PlainCommit> parse_plain_commit(const ObjectId& id, std::string_view bytes, ParentSeen seen) {
    if (std::memchr(bytes.data(), '\0', bytes.size()) != nullptr) return std::nullopt;
    std::string_view rest = bytes;
    shared_contracts::CachedCommit record;
    const auto tree = id_line(rest, "tree ");
    if (!tree) return std::nullopt;
    record.tree_id = *tree;
    while (rest.starts_with("parent ")) {
        const auto parent = id_line(rest, "parent ");
        if (!parent) return std::nullopt;
        // A parent line naming the null id (old tools wrote some) names no commit.
        if (!parent->is_zero()) {
            record.parent_oids.push_back(*parent);
            if (seen.call != nullptr) seen.call(seen.context, *parent);
        }
    }
    const auto author = ident_line(rest, "author ");
    if (!author) return std::nullopt;
    const auto committer = ident_line(rest, "committer ");
    if (!committer) return std::nullopt;
    // The other header lines up to the blank line; of them only the encoding is read (the last
    // one, as libgit2 keeps it).
    std::string_view encoding;
    bool has_encoding = false;
    for (;;) {
        if (rest.empty()) return std::nullopt;  // no message separator
        if (rest.front() == '\n') {
            rest.remove_prefix(1);
            break;
        }
        const auto end = rest.find('\n');
        if (end == std::string_view::npos) return std::nullopt;
        const std::string_view line = rest.substr(0, end);
        if (line.starts_with("author ") || line.starts_with("committer ")) return std::nullopt;
        if (line.starts_with("encoding ")) {
            encoding = line.substr(9);
            has_encoding = true;
        }
        rest.remove_prefix(end + 1);
    }
    std::string encoding_name;
    const char* declared = nullptr;
    if (has_encoding) {
        encoding_name.assign(encoding);
        declared = encoding_name.c_str();
    }
    std::string_view message = rest;
    while (!message.empty() && message.front() == '\n') message.remove_prefix(1);

    record.id = id;
    std::string collapsed;
    record.title = commit_text_utf8(summary_of(message, collapsed), declared);
    if (const auto body = body_of(message)) record.body = commit_text_utf8(*body, declared);
    record.author = {commit_text_utf8(author->name, declared), commit_text_utf8(author->email, declared)};
    record.committer = {commit_text_utf8(committer->name, declared), commit_text_utf8(committer->email, declared)};
    record.timestamp = shared_contracts::utc_from_unix_seconds(committer->seconds);
    return PlainCommit{committer->seconds, std::make_shared<const shared_contracts::CachedCommit>(std::move(record))};
}

}  // namespace git_logic::history
