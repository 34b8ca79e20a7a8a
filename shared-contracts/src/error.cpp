/*
 * Gives backend errors their texts and JSON forms, and turns libgit2's last error into them. The
 * debug and JSON writers get a variant's fields through visit_fields, so they agree on names and
 * declared order, while display words each variant by itself. A libgit2 failure enters through
 * from_git_error, which first looks for a held lock and otherwise formats a GitError. libgit2
 * keeps one last error per thread, so it must be read before another libgit2 call replaces it.
 */
#include "shared_contracts/error.hpp"

#include <git2/errors.h>

#include <fmt/format.h>

#include <ostream>

#include "shared_contracts/debug_format.hpp"
#include "shared_contracts/json_writer.hpp"
#include "shared_contracts/utf8.hpp"

namespace shared_contracts {

namespace {
// Indexed by the variant's index() in variant_name, so the order here must be that of the
// alternatives in BackendError::Variant. A new alternative needs its name at the same position.
constexpr std::string_view kVariantNames[] = {
    "BranchNotFound", "CommitNotFound", "Git", "InternalError", "AuthenticationRequired",
    "NetworkError", "ExternalServiceError", "Panic", "Terminal", "Generic"};

// Field names and values of a struct variant, in declared order.
struct Field {
    std::string_view name;
    // Points into the visited error, not to a copy, so it must not outlive that error.
    const std::string* value;
};

// Calls f exactly once for each error. The second argument is null except for
// ExternalServiceError, and an empty name in the first means the variant holds one unnamed text,
// which callers write without braces or key.
template <class F>
void visit_fields(const BackendError::Variant& v, F&& f) {
    std::visit(
        [&](const auto& x) {
            using X = std::remove_cvref_t<decltype(x)>;
            if constexpr (std::is_same_v<X, BackendError::BranchNotFound>) f(Field{"name", &x.name}, nullptr);
            else if constexpr (std::is_same_v<X, BackendError::CommitNotFound>) f(Field{"oid", &x.oid}, nullptr);
            else if constexpr (std::is_same_v<X, BackendError::InternalError>) f(Field{"message", &x.message}, nullptr);
            else if constexpr (std::is_same_v<X, BackendError::AuthenticationRequired>)
                f(Field{"remote_url", &x.remote_url}, nullptr);
            else if constexpr (std::is_same_v<X, BackendError::NetworkError>) f(Field{"message", &x.message}, nullptr);
            else if constexpr (std::is_same_v<X, BackendError::ExternalServiceError>) {
                // Lives only until f returns, so a callback may not keep the pointer.
                Field second{"message", &x.message};
                f(Field{"service", &x.service}, &second);
            } else if constexpr (std::is_same_v<X, BackendError::Panic>) f(Field{"message", &x.message}, nullptr);
            else f(Field{{}, &x.text}, nullptr);  // Git, Terminal, Generic: one unnamed text
        },
        v);
}
}  // namespace

std::string_view BackendError::variant_name() const { return kVariantNames[value_.index()]; }

// Gives a result only for GIT_ELOCKED with a quoted path in the message. On every other way out
// libgit2's last error stays in place, because from_git_error still has to read it.
std::optional<BackendError> held_lock_refusal(int code) {
    if (code != GIT_ELOCKED) return std::nullopt;
    // libgit2: "failed to lock file '<path>' for writing: ..." -- another program holds it.
    const git_error* last = git_error_last();
    // A view into memory libgit2 owns; it is valid only until the error is cleared or replaced.
    const std::string_view message = last && last->message ? last->message : "";
    const auto open = message.find('\'');
    // Without an opening quote this is npos as well, so the one test below covers both missing
    // quotes.
    const auto close = open == std::string_view::npos ? open : message.find('\'', open + 1);
    if (close == std::string_view::npos) return std::nullopt;
    // In "failed to lock file 'x.lock' for writing" the quotes stand at 20 and 27, so 6 characters
    // from 21 on are taken. The text is built before git_error_clear, which ends the life of
    // `message`.
    BackendError held = BackendError::lock_held(message.substr(open + 1, close - open - 1));
    git_error_clear();
    return held;
}

BackendError BackendError::from_git_error(int code) {
    // Has to come first: git_error_to_string clears the last error, and the path of the lock would
    // be gone.
    if (auto held = held_lock_refusal(code)) return std::move(*held);
    return Git{git_error_to_string(code)};
}

BackendError BackendError::lock_held(std::string_view lock_path) {
    return refusal(fmt::format(
        "Unable to create '{}': File exists. Another git process seems to be running in this repository; make sure "
        "it has ended, then try again. If it still fails, a git process may have crashed in this repository "
        "earlier: remove the file to continue.",
        lock_path));
}

bool BackendError::is_refusal() const {
    // Only Generic carries this flag; get_if gives null for the other variants, which makes the
    // answer false.
    const auto* generic = std::get_if<Generic>(&value_);
    return generic && generic->refusal;
}

bool BackendError::is_cancellation() const {
    const auto* generic = std::get_if<Generic>(&value_);
    return generic && generic->cancellation;
}

// The sentence shown for an error. A Generic marked as a refusal is shown as its bare text, since
// that text already is the whole message; other Generic errors get the "unexpected" prefix.
std::string BackendError::display() const {
    return std::visit(
        [](const auto& x) -> std::string {
            using X = std::remove_cvref_t<decltype(x)>;
            if constexpr (std::is_same_v<X, BranchNotFound>) return "Branch '" + x.name + "' not found.";
            else if constexpr (std::is_same_v<X, CommitNotFound>) return "Commit '" + x.oid + "' not found.";
            else if constexpr (std::is_same_v<X, Git>) return "Git operation failed: " + x.text;
            else if constexpr (std::is_same_v<X, InternalError>) return "Internal error: " + x.message;
            else if constexpr (std::is_same_v<X, AuthenticationRequired>)
                return "Authentication is required for remote: " + x.remote_url;
            else if constexpr (std::is_same_v<X, NetworkError>) return "Network error: " + x.message;
            else if constexpr (std::is_same_v<X, ExternalServiceError>)
                return "External service error - " + x.service + ": " + x.message;
            else if constexpr (std::is_same_v<X, Panic>) return "A critical backend error occurred: " + x.message;
            else if constexpr (std::is_same_v<X, Terminal>) return "Terminal error: " + x.text;
            else return x.refusal ? x.text : "An unexpected Git error occurred: " + x.text;
        },
        value_);
}

// Named fields give `BranchNotFound { name: "x" }`, an unnamed text gives `Git("x")`. Values go
// through quote_debug, so quotes and line breaks inside them are escaped.
std::string BackendError::debug() const {
    std::string out(variant_name());
    visit_fields(value_, [&](Field first, const Field* second) {
        if (first.name.empty()) {
            out += '(' + quote_debug(*first.value) + ')';
            return;
        }
        out += " { ";
        out.append(first.name).append(": ").append(quote_debug(*first.value));
        if (second) out.append(", ").append(second->name).append(": ").append(quote_debug(*second->value));
        out += " }";
    });
    return out;
}

std::ostream& operator<<(std::ostream& os, const BackendError& e) { return os << e.debug(); }

// Writes an object with the variant name as its one key: {"BranchNotFound":{"name":"x"}}, or
// {"Git":"x"} for an unnamed text. `order` matters only for ExternalServiceError, the one variant
// with two fields: declared order is service, message and sorted order is message, service.
void write_json(JsonWriter& w, const BackendError& e, ErrorKeyOrder order) {
    w.begin_object();
    w.key(e.variant_name());
    visit_fields(e.value(), [&](Field first, const Field* second) {
        if (first.name.empty()) {
            w.string(*first.value);
            return;
        }
        // Copies of the two fields, so that they can be swapped. With one field the second slot
        // has a null value and must not be read, which `n` ensures.
        Field fields[2] = {first, second ? *second : Field{}};
        const std::size_t n = second ? 2 : 1;
        if (n == 2 && order == ErrorKeyOrder::Sorted && fields[1].name < fields[0].name) std::swap(fields[0], fields[1]);
        w.begin_object();
        for (std::size_t i = 0; i < n; ++i) {
            w.key(fields[i].name);
            w.string(*fields[i].value);
        }
        w.end_object();
    });
    w.end_object();
}

std::string to_json(const BackendError& e, ErrorKeyOrder order) {
    std::string out;
    JsonWriter w(out);
    write_json(w, e, order);
    return out;
}

std::string to_reply_json(const BackendError& e) { return to_json(e, ErrorKeyOrder::Sorted); }

// Builds the same shape as to_reply_json, as a value instead of text.
boost::json::value to_json_value(const BackendError& e) {
    boost::json::object out;
    visit_fields(e.value(), [&](Field first, const Field* second) {
        if (first.name.empty()) {
            out[e.variant_name()] = *first.value;
            return;
        }
        boost::json::object fields;  // keys in byte order
        Field f[2] = {first, second ? *second : Field{}};
        const std::size_t n = second ? 2 : 1;
        // boost::json::object keeps keys in the order they were inserted, so the fields are put in
        // order before they go in.
        if (n == 2 && f[1].name < f[0].name) std::swap(f[0], f[1]);
        for (std::size_t i = 0; i < n; ++i) fields[f[i].name] = *f[i].value;
        out[e.variant_name()] = std::move(fields);
    });
    return out;
}

// ---- libgit2 ----------------------------------------------------------------

std::string_view git_error_class_name(int klass) {
    // The position is libgit2's error class number, so entries may only be added at the end, and
    // the upper bound below must grow with them. Class 0 means no error and has no name.
    static constexpr std::string_view kNames[] = {
        "",          "NoMemory", "Os",       "Invalid",    "Reference", "Zlib",      "Repository",
        "Config",    "Regex",    "Odb",      "Index",      "Object",    "Net",       "Tag",
        "Tree",      "Indexer",  "Ssl",      "Submodule",  "Thread",    "Stash",     "Checkout",
        "FetchHead", "Merge",    "Ssh",      "Filter",     "Revert",    "Callback",  "CherryPick",
        "Describe",  "Rebase",   "Filesystem", "Patch",    "Worktree",  "Sha1",      "Http"};
    if (klass < 1 || klass > 34) return {};
    return kNames[klass];
}

std::string_view git_error_code_name(int code) {
    // A code not listed, such as the general -1, gives an empty name, and GitError::text then
    // leaves the code out.
    switch (code) {
        case -3: return "NotFound";
        case -4: return "Exists";
        case -5: return "Ambiguous";
        case -6: return "BufSize";
        case -7: return "User";
        case -8: return "BareRepo";
        case -9: return "UnbornBranch";
        case -10: return "Unmerged";
        case -11: return "NotFastForward";
        case -12: return "InvalidSpec";
        case -13: return "Conflict";
        case -14: return "Locked";
        case -15: return "Modified";
        case -16: return "Auth";
        case -17: return "Certificate";
        case -18: return "Applied";
        case -19: return "Peel";
        case -20: return "Eof";
        case -21: return "Invalid";
        case -22: return "Uncommitted";
        case -23: return "Directory";
        case -24: return "MergeConflict";
        case -33: return "HashsumMismatch";
        case -34: return "IndexDirty";
        case -35: return "ApplyFail";
        case -36: return "Owner";
        case -37: return "Timeout";
        default: return {};
    }
}

// Takes the last error out of libgit2: message and class are copied first, then the error is
// cleared, so a later failure that sets no message can't show this one. A second call for the same
// failure therefore finds nothing.
GitError GitError::last(int code) {
    GitError e;
    e.code = code;
    const git_error* err = git_error_last();
    if (err && err->message) {
        e.message = utf8_lossy(err->message);
        e.klass = err->klass;
    } else {
        e.message = "no error";
        // Class 0 has no name, so text() adds no class part to "no error".
        e.klass = 0;
    }
    git_error_clear();
    return e;
}

// For message "x", class 4 and code -3: "x; class=Reference (4); code=NotFound (-3)".
std::string GitError::text() const {
    std::string t = message;
    if (auto name = git_error_class_name(klass); !name.empty()) t += fmt::format("; class={} ({})", name, klass);
    if (auto name = git_error_code_name(code); !name.empty()) t += fmt::format("; code={} ({})", name, code);
    return t;
}

std::string git_error_to_string(int code) { return GitError::last(code).text(); }

// ---- other adders -------------------------------------------------------------

JoinError JoinError::cancelled(std::string_view task_id) {
    return JoinError{fmt::format("task {} was cancelled", task_id)};
}

JoinError JoinError::panicked(std::string_view task_id, std::optional<std::string_view> message) {
    // The message is quoted and escaped, so it stays on one line: task 7 panicked with message
    // "boom".
    if (message) return JoinError{fmt::format("task {} panicked with message {}", task_id, quote_debug(*message))};
    return JoinError{fmt::format("task {} panicked", task_id)};
}

std::string io_error_text(const std::error_code& ec) {
    // In these two categories the value is a system error number, so it is added: ENOENT ends in
    // "(os error 2)". Other categories number their errors in their own way and give the message
    // alone.
    if (ec.category() == std::generic_category() || ec.category() == std::system_category())
        return fmt::format("{} (os error {})", ec.message(), ec.value());
    return ec.message();
}

}  // namespace shared_contracts
