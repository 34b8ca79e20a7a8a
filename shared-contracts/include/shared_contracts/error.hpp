#pragma once
// The one error type of the back end, the libgit2 error text and the
// error-context adders that turn library failures into BackendError values.
#include <boost/json/value.hpp>

#include <expected>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>

#include "shared_contracts/object_id.hpp"

namespace shared_contracts {

class JsonWriter;

class BackendError {
public:
    // The ten variants, in declared order.
    struct BranchNotFound { std::string name; };
    struct CommitNotFound { std::string oid; };
    struct Git { std::string text; };
    struct InternalError { std::string message; };
    struct AuthenticationRequired { std::string remote_url; };
    struct NetworkError { std::string message; };
    struct ExternalServiceError { std::string service; std::string message; };
    struct Panic { std::string message; };
    struct Terminal { std::string text; };
    // `refusal`: an expected refusal (the reason and what to do), shown as its text alone, not
    // as an unexpected failure; `cancellation`: the work stopped because it was cancelled (told
    // by this kind, never by its text). Both written to JSON and compared as any Generic.
    struct Generic { std::string text; bool refusal = false; bool cancellation = false; };

    using Variant = std::variant<BranchNotFound, CommitNotFound, Git, InternalError,
                                 AuthenticationRequired, NetworkError, ExternalServiceError,
                                 Panic, Terminal, Generic>;

    enum class Kind {
        BranchNotFound, CommitNotFound, Git, InternalError, AuthenticationRequired,
        NetworkError, ExternalServiceError, Panic, Terminal, Generic
    };

    template <class V>
        requires std::is_constructible_v<Variant, V&&> && (!std::is_same_v<std::remove_cvref_t<V>, BackendError>)
    BackendError(V&& v) : value_(std::forward<V>(v)) {}

    static BackendError generic(std::string text) { return Generic{std::move(text)}; }
    // An operation refusing what it was asked, as git refuses it: `text` says why and what to do.
    static BackendError refusal(std::string text) { return Generic{std::move(text), true}; }
    // Work that stopped because it was cancelled; `text` says so.
    static BackendError cancellation(std::string text) { return Generic{std::move(text), false, true}; }
    // Another program holds `lock_path` (git's "Unable to create '<path>': File exists.", with
    // what git says to do about it).
    static BackendError lock_held(std::string_view lock_path);
    static BackendError git(std::string text) { return Git{std::move(text)}; }
    static BackendError panic(std::string message) { return Panic{std::move(message)}; }
    static BackendError terminal(std::string text) { return Terminal{std::move(text)}; }
    static BackendError internal(std::string message) { return InternalError{std::move(message)}; }

    // A Git error whose text is the libgit2 error text of the failed call's
    // return code (reads and clears libgit2's last error of this thread).
    static BackendError from_git_error(int code);

    Kind kind() const { return static_cast<Kind>(value_.index()); }
    std::string_view variant_name() const;
    const Variant& value() const { return value_; }
    template <class V> const V* get_if() const { return std::get_if<V>(&value_); }
    template <class V> bool is() const { return std::holds_alternative<V>(value_); }

    // "Branch 'x' not found.", "Git operation failed: ...", ...; a refusal's own text.
    std::string display() const;
    bool is_refusal() const;
    bool is_cancellation() const;
    // Generic("..."), BranchNotFound { name: "..." }, ...
    std::string debug() const;

    friend bool operator==(const BackendError&, const BackendError&);

private:
    Variant value_;
};

inline bool operator==(const BackendError::BranchNotFound& a, const BackendError::BranchNotFound& b) { return a.name == b.name; }
inline bool operator==(const BackendError::CommitNotFound& a, const BackendError::CommitNotFound& b) { return a.oid == b.oid; }
inline bool operator==(const BackendError::Git& a, const BackendError::Git& b) { return a.text == b.text; }
inline bool operator==(const BackendError::InternalError& a, const BackendError::InternalError& b) { return a.message == b.message; }
inline bool operator==(const BackendError::AuthenticationRequired& a, const BackendError::AuthenticationRequired& b) { return a.remote_url == b.remote_url; }
inline bool operator==(const BackendError::NetworkError& a, const BackendError::NetworkError& b) { return a.message == b.message; }
inline bool operator==(const BackendError::ExternalServiceError& a, const BackendError::ExternalServiceError& b) { return a.service == b.service && a.message == b.message; }
inline bool operator==(const BackendError::Panic& a, const BackendError::Panic& b) { return a.message == b.message; }
inline bool operator==(const BackendError::Terminal& a, const BackendError::Terminal& b) { return a.text == b.text; }
inline bool operator==(const BackendError::Generic& a, const BackendError::Generic& b) { return a.text == b.text; }
inline bool operator==(const BackendError& a, const BackendError& b) { return a.value_ == b.value_; }

// Stream form (test failure messages): the debug form.
std::ostream& operator<<(std::ostream& os, const BackendError& e);

template <class T>
using Result = std::expected<T, BackendError>;

// JSON: one key, the variant name. Declared key order is used inside state
// payloads; a failed command's reply sorts object keys by byte value (only
// ExternalServiceError differs: message before service).
enum class ErrorKeyOrder { Declared, Sorted };
void write_json(JsonWriter& w, const BackendError& e, ErrorKeyOrder order = ErrorKeyOrder::Declared);
std::string to_json(const BackendError& e, ErrorKeyOrder order = ErrorKeyOrder::Declared);
// The reply body of a failed command (sorted keys), as text and as a value.
std::string to_reply_json(const BackendError& e);
boost::json::value to_json_value(const BackendError& e);

// ---- libgit2 errors -------------------------------------------------------

// A libgit2 failure taken at the failing call: message (invalid UTF-8 replaced
// by U+FFFD), error class and the call's return code.
struct GitError {
    std::string message;
    int klass = 0;
    int code = 0;

    // Reads git_error_last() (which may be NULL: then "no error", class 0)
    // and clears it.
    static GitError last(int code);
    // message + "; class=Name (n)" + "; code=Name (n)" where they apply.
    std::string text() const;
};

// Class and code names ("Reference", "NotFound"); empty when the number has no name.
std::string_view git_error_class_name(int klass);
std::string_view git_error_code_name(int code);
// The libgit2 error text for the failed call's return code (takes and clears the last error).
std::string git_error_to_string(int code);

// ---- error-context adders -----------------------------------------------

inline BackendError with_context(std::string_view context, std::string_view inner) {
    std::string t;
    t.reserve(context.size() + 2 + inner.size());
    t.append(context).append(": ").append(inner);
    return BackendError::generic(std::move(t));
}

// A libgit2 failure because another program holds a lock file (GIT_ELOCKED): the refusal of
// BackendError::lock_held for the file libgit2 names (its last error is taken); else nothing.
std::optional<BackendError> held_lock_refusal(int code);

// The failure of a libgit2 call at a named step: Generic "context: git text" (a lock another
// program holds: that refusal, whatever the step).
inline BackendError git_error_with_context(int code, std::string_view context) {
    if (auto held = held_lock_refusal(code)) return std::move(*held);
    return with_context(context, git_error_to_string(code));
}

// A libgit2 return code: negative means failure, Generic "context: git text".
inline Result<void> map_git_error_with_context(int code, std::string_view context) {
    if (code >= 0) return {};
    return std::unexpected(git_error_with_context(code, context));
}
inline Result<void> with_git_error_context(int code, std::string_view context) {
    return map_git_error_with_context(code, context);
}
// Fixed context "Failed to create revwalk".
inline Result<void> with_revwalk_create_context(int code) {
    return map_git_error_with_context(code, "Failed to create revwalk");
}
template <class T>
Result<T> map_git_error_with_context(std::expected<T, GitError> r, std::string_view context) {
    if (r) return std::move(*r);
    return std::unexpected(with_context(context, r.error().text()));
}
template <class T>
Result<T> with_git_result_context(std::expected<T, GitError> r, std::string_view context) {
    return map_git_error_with_context(std::move(r), context);
}

// A blocking job that could not be joined: "task {id} was cancelled",
// "task {id} panicked with message \"...\"" or "task {id} panicked".
struct JoinError {
    std::string text;
    static JoinError cancelled(std::string_view task_id);
    static JoinError panicked(std::string_view task_id, std::optional<std::string_view> message);
};
template <class T>
Result<T> map_join_error_with_context(std::expected<Result<T>, JoinError> r, std::string_view context) {
    if (r) return std::move(*r);  // the job's own outcome, error included
    return std::unexpected(with_context(context, r.error().text));
}

// Operating-system I/O error text: "<message> (os error N)".
std::string io_error_text(const std::error_code& ec);
inline Result<void> map_io_error_with_context(const std::error_code& ec, std::string_view context) {
    if (!ec) return {};
    return std::unexpected(with_context(context, io_error_text(ec)));
}
template <class T>
Result<T> map_io_error_with_context(std::expected<T, std::error_code> r, std::string_view context) {
    if (r) return std::move(*r);
    return std::unexpected(with_context(context, io_error_text(r.error())));
}

// Writing the sequencer state: "Failed to write Git sequencer state to disk: <display>".
template <class T>
Result<T> map_sequencer_state_error(Result<T> r) {
    if (r) return r;
    return std::unexpected(with_context("Failed to write Git sequencer state to disk", r.error().display()));
}

// ObjectId::from_hex result: "context: <parse error>".
inline Result<ObjectId> map_oid_parse_error_with_context(std::expected<ObjectId, std::string> r,
                                                         std::string_view context) {
    if (r) return *r;
    return std::unexpected(with_context(context, r.error()));
}

// Require a value: absent gives Generic holding the context alone.
template <class T>
Result<T> some_or_message(std::optional<T> v, std::string_view context) {
    if (v) return std::move(*v);
    return std::unexpected(BackendError::generic(std::string(context)));
}
inline Result<ObjectId> oid_or_message(std::optional<ObjectId> v, std::string_view context) {
    return some_or_message(std::move(v), context);
}
template <class P>
Result<P*> ptr_or_message(P* p, std::string_view context) {
    if (p) return p;
    return std::unexpected(BackendError::generic(std::string(context)));
}
template <class T>
Result<T> require_cached_commit(std::optional<T> v) {
    return some_or_message(std::move(v), "Should have cached commit on success but found None");
}
// git_repository_workdir() result.
inline Result<std::string> require_workdir(const char* workdir) {
    if (workdir) return std::string(workdir);
    return std::unexpected(BackendError::generic("Repository has no working directory"));
}
template <class P>
Result<P*> require_open_repository(P* repo) {
    return ptr_or_message(repo, "RepositoryNotOpen");
}

}  // namespace shared_contracts

template <>
struct fmt::formatter<shared_contracts::BackendError> : fmt::formatter<std::string_view> {
    auto format(const shared_contracts::BackendError& e, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(e.display(), ctx);
    }
};
