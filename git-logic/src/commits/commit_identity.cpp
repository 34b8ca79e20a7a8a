/*
 * Works out who a commit is by and when it was made. The entry point picks the variable and key
 * names for the role, takes name and email each from the first source that gives a non-empty
 * value, then uses either the role's date variable or the current time with the local offset. A
 * date text goes through three parsers in turn, all built on one cursor that moves forward through
 * the text. Calendar dates become seconds since 1970 by arithmetic when a zone is given, and
 * through the C library's local time when none is.
 */
#include "git_logic/commits/commit_identity.hpp"

#include <fmt/format.h>

#include <array>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <initializer_list>

#include "git_logic/config/config_values.hpp"
#include "git_logic/repository/git_handles.hpp"

namespace git_logic::commits {

using shared_contracts::BackendError;
using shared_contracts::Result;

namespace {

using ConfigHandle = repository::GitHandle<git_config, git_config_free>;

// The strings that differ between the two roles, so the lookup code is written once and takes one
// of these as its argument.
struct RoleNames {
    const char* word;  // "author" or "committer"
    const char* name_variable;
    const char* email_variable;
    const char* date_variable;
    const char* name_key;
    const char* email_key;
};

// Both tables are function-local statics, so the returned reference stays valid for the life of
// the program and callers may keep it.
const RoleNames& names_of(IdentityRole role) {
    static const RoleNames author{"author", "GIT_AUTHOR_NAME", "GIT_AUTHOR_EMAIL", "GIT_AUTHOR_DATE", "author.name",
                                  "author.email"};
    static const RoleNames committer{"committer", "GIT_COMMITTER_NAME", "GIT_COMMITTER_EMAIL", "GIT_COMMITTER_DATE",
                                     "committer.name", "committer.email"};
    return role == IdentityRole::Author ? author : committer;
}

// Keeps unset (nothing) apart from set but empty (an empty string). The value is copied at once
// because the buffer getenv returns may change when the environment does.
std::optional<std::string> environment(const char* variable) {
    const char* value = std::getenv(variable);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

using Source = std::function<std::optional<std::string>()>;

// The first value that is set and not empty.
std::optional<std::string> first_of(std::initializer_list<Source> sources) {
    // Sources are called one by one, and the ones after a hit never run. A variable set to an
    // empty string counts as absent: with GIT_AUTHOR_NAME="" the search moves on to author.name.
    for (const Source& source : sources) {
        auto value = source();
        if (value && !value->empty()) return value;
    }
    return std::nullopt;
}

// The placeholders are numbered because the arguments stand in the order word, name variable,
// email variable; a new argument belongs at the end.
std::string missing_identity_text(const RoleNames& role) {
    return fmt::format(
        "No {0} identity is set, so no commit was written. Tell git who you are with\n"
        "  git config --global user.name \"Your Name\"\n"
        "  git config --global user.email \"you@example.com\"\n"
        "(without --global for this repository only), or set {1} and {2}, then try again.",
        role.word, role.name_variable, role.email_variable);
}

struct NameAndEmail {
    std::string name;
    std::string email;
};

// Name and email are searched separately, so one may come from the environment and the other from
// the configuration. Both must be found, otherwise the result is the help text and not a
// half-filled identity.
Result<NameAndEmail> find_name_and_email(git_repository* repository, const RoleNames& role) {
    git_config* raw = nullptr;
    // A snapshot keeps the configuration unchanged between the lookups below, even if the file is
    // rewritten meanwhile.
    if (const int rc = git_repository_config_snapshot(&raw, repository); rc < 0)
        return std::unexpected(BackendError::from_git_error(rc));
    const ConfigHandle config(raw);
    auto name = first_of({[&] { return environment(role.name_variable); },
                          [&] { return config::config_string(config.get(), role.name_key); },
                          [&] { return config::config_string(config.get(), "user.name"); }});
    // EMAIL is the last resort, asked only after the role's own key and user.email gave nothing.
    auto email = first_of({[&] { return environment(role.email_variable); },
                           [&] { return config::config_string(config.get(), role.email_key); },
                           [&] { return config::config_string(config.get(), "user.email"); },
                           [&] { return environment("EMAIL"); }});
    if (!name || !email) return std::unexpected(BackendError::generic(missing_identity_text(role)));
    return NameAndEmail{std::move(*name), std::move(*email)};
}

// Offset east of UTC, in minutes, of the local zone at that instant.
int local_offset_minutes(std::time_t when) {
    std::tm local{};
    localtime_r(&when, &local);
    // tm_gmtoff is in seconds and includes daylight saving at that instant: 19800 gives 330,
    // -12600 gives -210.
    return static_cast<int>(local.tm_gmtoff / 60);
}

// A small cursor over the date text.
struct Reader {
    // The text is borrowed, so it must outlive the reader. A failed read may leave `pos` moved;
    // the parsers then give up and the next one starts with a fresh reader.
    std::string_view s;
    std::size_t pos = 0;

    bool done() const { return pos >= s.size(); }
    void skip_spaces() {
        while (!done() && (s[pos] == ' ' || s[pos] == '\t')) ++pos;
    }
    // Steps over `c` only when it is the next character; otherwise the position stays, which lets
    // callers test for optional separators.
    bool eat(char c) {
        if (!done() && s[pos] == c) {
            ++pos;
            return true;
        }
        return false;
    }
    // Exactly `digits` digits when given, else one or more.
    std::optional<std::int64_t> number(int digits = 0) {
        const std::size_t start = pos;
        while (!done() && std::isdigit(static_cast<unsigned char>(s[pos])) && (digits == 0 || pos - start < std::size_t(digits)))
            ++pos;
        // A fixed count stops at that many digits and leaves the rest: number(2) on "123" yields
        // 12 with "3" unread, while on "5:" it fails.
        if (pos == start || (digits != 0 && pos - start != std::size_t(digits))) return std::nullopt;
        std::int64_t v = 0;
        std::from_chars(s.data() + start, s.data() + pos, v);
        return v;
    }
    // "Z", "+hhmm", "+hh:mm" or "+hh"; nothing (and nothing read) when none is there.
    std::optional<int> zone() {
        if (eat('Z') || eat('z')) return 0;
        if (done() || (s[pos] != '+' && s[pos] != '-')) return std::nullopt;
        // The sign is kept aside and applied to the whole sum, so "-0530" becomes -(5 * 60 + 30) =
        // -330 and not -300 + 30.
        const int sign = s[pos++] == '-' ? -1 : 1;
        auto hours = number(2);
        if (!hours) return std::nullopt;
        eat(':');
        std::int64_t minutes = 0;
        // Only the end of the text may follow bare hours: "+02" gives 120, but anything else after
        // them must be two minute digits.
        if (!done()) {
            auto m = number(2);
            if (!m) return std::nullopt;
            minutes = *m;
        }
        return sign * static_cast<int>(*hours * 60 + minutes);
    }
};

// Days from 1970-01-01 to a Gregorian date, negative before it. 1970-01-01 itself gives era 4,
// year of era 369, day of year 306 and day of era 135080, and 4 * 146097 + 135080 - 719468 = 0.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    // January and February count towards the year before, which puts the leap day at the very end
    // of the counted year.
    y -= m <= 2;
    // Rounds down for negative years too: January of year 0 becomes year -1, which must land in
    // era -1 as year 399.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    // Counted from 1 March as day 0, so 1 January is (153 * 10 + 2) / 5 = 306.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct CivilTime {
    std::int64_t year = 0;
    int month = 0, day = 0, hour = 0, minute = 0, second = 0;
};

// Turns calendar fields into an instant plus the offset to record. `zone` is in minutes east of
// UTC; without it the fields are read as local time.
std::optional<ParsedDate> from_civil(const CivilTime& t, std::optional<int> zone) {
    // The clock fields need no lower bound since they are read from digits alone. Second 60 is let
    // through for leap seconds.
    if (t.month < 1 || t.month > 12 || t.day < 1 || t.day > 31 || t.hour > 23 || t.minute > 59 || t.second > 60)
        return std::nullopt;
    const std::int64_t as_utc = days_from_civil(t.year, t.month, t.day) * 86400 + t.hour * 3600 + t.minute * 60 + t.second;
    // Local time runs ahead of UTC east of it, so the offset is subtracted: 12:00 with +0200 (120)
    // is 10:00 UTC.
    if (zone) return ParsedDate{as_utc - *zone * 60, *zone};
    // No zone: the wall-clock time of the local zone.
    std::tm local{};
    local.tm_year = static_cast<int>(t.year - 1900);
    local.tm_mon = t.month - 1;
    local.tm_mday = t.day;
    local.tm_hour = t.hour;
    local.tm_min = t.minute;
    local.tm_sec = t.second;
    // -1 makes mktime decide whether daylight saving applied on that date; 0 would shift summer
    // times by an hour in zones that have it.
    local.tm_isdst = -1;
    const std::time_t seconds = std::mktime(&local);
    // The offset is asked for the computed instant, not for now, so a winter date entered in
    // summer records the winter offset.
    return ParsedDate{static_cast<std::int64_t>(seconds), local_offset_minutes(seconds)};
}

struct ClockTime {
    int hour = 0, minute = 0, second = 0;
};

// "HH:MM[:SS]", and a fraction of a second after the seconds where `fraction` allows one.
std::optional<ClockTime> read_clock(Reader& r, bool fraction) {
    auto h = r.number(2);
    if (!h || !r.eat(':')) return std::nullopt;
    auto mi = r.number(2);
    if (!mi) return std::nullopt;
    ClockTime clock{int(*h), int(*mi), 0};
    if (r.eat(':')) {
        auto sec = r.number(2);
        if (!sec) return std::nullopt;
        clock.second = int(*sec);
        // A dot must be followed by at least one digit, whose value is dropped: "12:30:05.250"
        // yields second 5. Where fractions are not allowed the dot stays unread and the caller's
        // zone read fails on it.
        if (fraction && r.eat('.') && !r.number()) return std::nullopt;
    }
    return clock;
}

// "<seconds> <zone>", "@<seconds> <zone>", or either without the zone (UTC).
std::optional<ParsedDate> parse_raw(std::string_view text) {
    Reader r{text};
    r.eat('@');
    auto seconds = r.number();
    if (!seconds) return std::nullopt;
    r.skip_spaces();
    // Starts as UTC and is replaced only if text remains, so a bad zone turns it empty and fails
    // the check below.
    std::optional<int> zone = 0;
    if (!r.done()) zone = r.zone();
    r.skip_spaces();
    // The whole text must be used up. "2024-01-02 03:04:05" gets as far as 2024 and "-01", fails
    // on the next dash, and is so left to the ISO parser.
    if (!zone || !r.done()) return std::nullopt;
    return ParsedDate{*seconds, *zone};
}

// "YYYY-MM-DD[T ]HH:MM[:SS[.fraction]][ ][zone]".
std::optional<ParsedDate> parse_iso(std::string_view text) {
    Reader r{text};
    CivilTime t;
    auto y = r.number(4);
    if (!y || !r.eat('-')) return std::nullopt;
    auto mo = r.number(2);
    if (!mo || !r.eat('-')) return std::nullopt;
    auto d = r.number(2);
    if (!d || !(r.eat('T') || r.eat(' '))) return std::nullopt;
    const auto clock = read_clock(r, /*fraction=*/true);
    if (!clock) return std::nullopt;
    t = {*y, int(*mo), int(*d), clock->hour, clock->minute, clock->second};
    r.skip_spaces();
    // Stays empty when the text ends after the clock, which makes from_civil use the local zone; a
    // zone that is present but malformed is an error.
    std::optional<int> zone;
    if (!r.done()) {
        zone = r.zone();
        r.skip_spaces();
        if (!zone || !r.done()) return std::nullopt;
    }
    return from_civil(t, zone);
}

// "[Www, ]DD Mmm YYYY HH:MM[:SS] zone".
std::optional<ParsedDate> parse_rfc2822(std::string_view text) {
    static constexpr std::array<std::string_view, 12> kMonths{"jan", "feb", "mar", "apr", "may", "jun",
                                                               "jul", "aug", "sep", "oct", "nov", "dec"};
    Reader r{text};
    // Whatever precedes the comma is skipped unchecked, so the weekday is not compared with the
    // date.
    if (const auto comma = text.find(','); comma != std::string_view::npos) r.pos = comma + 1;
    r.skip_spaces();
    auto d = r.number();
    if (!d) return std::nullopt;
    r.skip_spaces();
    // Guarantees three characters for the month before they are cut out.
    if (r.pos + 3 > text.size()) return std::nullopt;
    std::string month(text.substr(r.pos, 3));
    for (char& c : month) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    int mo = 0;
    for (std::size_t i = 0; i < kMonths.size(); ++i)
        if (kMonths[i] == month) mo = int(i) + 1;
    if (mo == 0) return std::nullopt;
    r.pos += 3;
    r.skip_spaces();
    auto y = r.number(4);
    if (!y) return std::nullopt;
    r.skip_spaces();
    const auto clock = read_clock(r, /*fraction=*/false);
    if (!clock) return std::nullopt;
    r.skip_spaces();
    auto zone = r.zone();
    r.skip_spaces();
    // Unlike in the ISO form the zone is mandatory here, so this parser never falls back to local
    // time.
    if (!zone || !r.done()) return std::nullopt;
    return from_civil({*y, mo, int(*d), clock->hour, clock->minute, clock->second}, zone);
}

}  // namespace

std::optional<ParsedDate> parse_identity_date(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\n')) text.remove_suffix(1);
    if (text.empty()) return std::nullopt;
    // The order matters: a text of digits alone is taken as seconds since 1970 before any calendar
    // form is tried.
    if (auto raw = parse_raw(text)) return raw;
    if (auto iso = parse_iso(text)) return iso;
    return parse_rfc2822(text);
}

// Name and email are settled first, so a missing identity is reported even when the date is bad as
// well.
Result<CommitSignature> commit_identity(git_repository* repository, IdentityRole role) {
    const RoleNames& names = names_of(role);
    auto who = find_name_and_email(repository, names);
    if (!who) return std::unexpected(std::move(who.error()));
    CommitSignature signature{std::move(who->name), std::move(who->email)};
    // An empty date variable counts as unset. One with unreadable text is an error and does not
    // fall back to the current time.
    if (auto date = environment(names.date_variable); date && !date->empty()) {
        auto parsed = parse_identity_date(*date);
        if (!parsed)
            return std::unexpected(BackendError::generic(fmt::format("Invalid date format in {}: '{}'", names.date_variable, *date)));
        signature.time_seconds = parsed->seconds;
        signature.offset_minutes = parsed->offset_minutes;
        signature.sign = parsed->offset_minutes < 0 ? '-' : '+';
        return signature;
    }
    const std::time_t now = std::time(nullptr);
    signature.time_seconds = static_cast<std::int64_t>(now);
    signature.offset_minutes = local_offset_minutes(now);
    signature.sign = signature.offset_minutes < 0 ? '-' : '+';
    return signature;
}

// Runs the full lookup and throws the signature away, so it fails for the same reasons as a real
// commit would, an unreadable date variable included.
Result<void> require_commit_identity(git_repository* repository, IdentityRole role) {
    auto signature = commit_identity(repository, role);
    if (!signature) return std::unexpected(std::move(signature.error()));
    return {};
}

}  // namespace git_logic::commits
