/*
 * Reads a commit straight from the object database and parses its header by hand, as a fallback
 * for commits libgit2 refuses to parse. A failed read or an object of another type gives nothing;
 * a commit without a valid tree line gives a placeholder row; otherwise the record holds whatever
 * could be found. The body then ends with a notice and the raw header, so the reader can see what
 * was odd.
 */
#include "git_logic/history/lenient_commit.hpp"

#include <fmt/format.h>

#include <charconv>
#include <optional>
#include <string>
#include <string_view>

#include "git_logic/repository/git_handles.hpp"
#include "git_logic/repository/text_encoding.hpp"
#include "shared_contracts/error.hpp"
#include "shared_contracts/timestamp.hpp"

namespace git_logic::history {

using shared_contracts::ObjectId;

namespace {

using OdbObjectHandle = repository::GitHandle<git_odb_object, git_odb_object_free>;

// The text up to a NUL, as git shows it; bytes that are not UTF-8 become U+FFFD, never dropped.
std::string text_of(std::string_view bytes) { return repository::to_utf8_lossy(bytes.substr(0, bytes.find('\0'))); }

// git's split_ident_line: "Name <email> seconds tz"; a part that cannot be found stays empty.
struct Ident {
    shared_contracts::Author author;
    // Unset when no valid number follows the email, which differs from a real 0.
    std::optional<std::int64_t> seconds;
};

// "Ann <a@b> 1700000000 +0100" has its brackets at 4 and 8, giving name "Ann", email "a@b" and
// seconds 1700000000; the zone is not kept. Without a '<' and a later '>' all parts stay empty.
Ident parsed_ident(std::string_view line) {
    Ident out;
    const auto open = line.find('<');
    const auto close = open == std::string_view::npos ? open : line.find('>', open);
    if (close == std::string_view::npos) return out;
    std::string_view name = line.substr(0, open);
    while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
    out.author = {text_of(name), text_of(line.substr(open + 1, close - open - 1))};
    std::string_view rest = line.substr(close + 1);
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    std::int64_t seconds = 0;
    const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), seconds);
    // The number must end the line or be followed by a space, so "12x" is refused; one too large
    // for 64 bits sets ec and is refused too.
    if (ec == std::errc() && end != rest.data() && (end == rest.data() + rest.size() || *end == ' '))
        out.seconds = seconds;
    return out;
}

// The placeholder has time 0 and no parents, so a history walk can still show the row but goes no
// further through it.
LenientCommit unreadable(const ObjectId& id, const std::string& why) {
    shared_contracts::CachedCommit record;
    record.id = id;
    record.title = fmt::format("(This commit cannot be read: {})", why);
    record.timestamp = shared_contracts::utc_from_unix_seconds(0);
    return LenientCommit{0, {}, std::make_shared<const shared_contracts::CachedCommit>(std::move(record)), false};
}

}  // namespace

std::optional<LenientCommit> read_lenient_commit(git_repository* repository, const ObjectId& id) {
    git_odb* raw_odb = nullptr;
    if (git_repository_odb(&raw_odb, repository) < 0) {
        // The failure is reported by the empty result alone. A caller that needs an earlier
        // libgit2 error must save it before calling.
        git_error_clear();
        return std::nullopt;
    }
    const repository::OdbHandle odb(raw_odb);
    const git_oid oid = id.to_git_oid();
    git_odb_object* raw = nullptr;
    if (git_odb_read(&raw, odb.get(), &oid) < 0) {
        git_error_clear();
        return std::nullopt;
    }
    // The views below point into this object's buffer, so the handle has to live until the record
    // is built.
    const OdbObjectHandle object(raw);
    if (git_odb_object_type(raw) != GIT_OBJECT_COMMIT) return std::nullopt;
    const std::string_view bytes(static_cast<const char*>(git_odb_object_data(raw)), git_odb_object_size(raw));

    // The first blank line ends the header. Without one, the whole object is header and the
    // message is empty.
    const auto header_end = bytes.find("\n\n");
    const std::string_view header = bytes.substr(0, header_end);
    const std::string_view message =
        header_end == std::string_view::npos ? std::string_view() : bytes.substr(header_end + 2);
    // The length is checked before the id is cut out, and the dereference of the parsed tree id
    // below relies on this test.
    if (!header.starts_with("tree ") || header.size() < 5 + GIT_OID_HEXSZ ||
        !ObjectId::from_hex(header.substr(5, GIT_OID_HEXSZ)))
        return unreadable(id, "it names no tree");

    LenientCommit out;
    shared_contracts::CachedCommit record;
    record.id = id;
    record.tree_id = *ObjectId::from_hex(header.substr(5, GIT_OID_HEXSZ));
    for (std::size_t start = 0; start < header.size();) {
        // The last line may have no newline: in a 50-byte header, a line starting at 40 then ends
        // at 50, and start becomes 51, which ends the loop.
        const auto end = std::min(header.find('\n', start), header.size());
        const std::string_view line = header.substr(start, end - start);
        start = end + 1;
        if (line.starts_with("parent ")) {
            // A parent line naming no object (the null id) is no parent: nothing can be read there.
            if (auto parent = ObjectId::from_hex(line.substr(7)); parent && !parent->is_zero()) {
                out.parents.push_back(*parent);
                record.parent_oids.push_back(*parent);
            }
        } else if (line.starts_with("author ")) {
            record.author = parsed_ident(line.substr(7)).author;
        } else if (line.starts_with("committer ")) {
            const Ident committer = parsed_ident(line.substr(10));
            record.committer = committer.author;
            // The row's time is the committer's, as for commits libgit2 can parse; an unreadable
            // date counts as 0.
            out.time = committer.seconds.value_or(0);
        }
    }
    record.timestamp = shared_contracts::utc_from_unix_seconds(out.time);
    const std::string text = text_of(message);
    const auto title_end = text.find('\n');
    // "Fix\n\nWhy" gives the title "Fix"; the rest, "\nWhy", loses its leading newline and becomes
    // the body "Why".
    record.title = text.substr(0, title_end);
    std::string body = title_end == std::string::npos ? std::string() : text.substr(title_end + 1);
    while (!body.empty() && (body.front() == '\n')) body.erase(body.begin());
    // With this newline and the one that opens the notice, a blank line separates the two.
    if (!body.empty() && body.back() != '\n') body += '\n';
    body += fmt::format("\n(Git Stravel read this commit leniently: its header is not as Git writes it.)\n{}\n",
                        text_of(header));
    record.body = std::move(body);
    out.record = std::make_shared<const shared_contracts::CachedCommit>(std::move(record));
    return out;
}

}  // namespace git_logic::history
