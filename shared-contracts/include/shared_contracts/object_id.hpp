#pragma once
// Git object identifiers and full reference names.
#include <git2/oid.h>

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>

namespace shared_contracts {

// The raw 20-byte SHA-1 name of a Git object. The default value is the
// all-zero id, which conflict sides use to name a missing commit.
class ObjectId {
public:
    static constexpr std::size_t kSize = 20;
    static constexpr std::size_t kHexSize = 40;
    using Bytes = std::array<std::uint8_t, kSize>;

    constexpr ObjectId() = default;
    constexpr explicit ObjectId(const Bytes& bytes) : bytes_(bytes) {}

    static ObjectId from_git_oid(const git_oid& oid);
    git_oid to_git_oid() const;

    // Exactly 40 hexadecimal digits (either case). Errors:
    // "Invalid OID length: expected 40 characters, got {n}" (n = byte length)
    // "Invalid hex character in OID at position {2i}" (i = the bad pair).
    static std::expected<ObjectId, std::string> from_hex(std::string_view text);

    std::string to_hex() const;     // 40 lower-case digits; also the display form
    std::string short_hex() const;  // first 7 digits; also the debug form

    static constexpr ObjectId zero() { return ObjectId{}; }
    bool is_zero() const;

    const Bytes& bytes() const { return bytes_; }

    friend bool operator==(const ObjectId&, const ObjectId&) = default;
    friend auto operator<=>(const ObjectId&, const ObjectId&) = default;

private:
    Bytes bytes_{};
};

// A full reference name such as refs/heads/main, never normalised. Read from JSON only when git
// takes it as a reference name (ref_names.hpp), so a NUL or a name git refuses never reaches a
// command.
struct BranchRef {
    std::string name;

    BranchRef() = default;
    explicit BranchRef(std::string n) : name(std::move(n)) {}

    const std::string& str() const { return name; }
    friend bool operator==(const BranchRef&, const BranchRef&) = default;
};

// "BranchRef(\"refs/heads/x\")" with the name quoted and escaped.
std::string debug_string(const BranchRef& ref);
inline std::string debug_string(const ObjectId& id) { return id.short_hex(); }

bool is_local_branch_ref(std::string_view name);
// The branch part of a local name (after "refs/heads/"); any other name whole: the remote of a
// remote-tracking name is the configuration's to say (the branch list's remote name), never a
// count of slashes.
std::string_view branch_short_name(std::string_view name);
// A local name as it is, a short name under "refs/heads/"; any other full name unchanged.
std::string to_local_branch_ref(std::string_view name);
// Local: short name; "refs/remotes/x" gives "x"; anything else unchanged.
std::string_view branch_display_name(std::string_view name);

// Stream forms (test failure messages): the 40-digit text and the name.
std::ostream& operator<<(std::ostream& os, const ObjectId& id);
std::ostream& operator<<(std::ostream& os, const BranchRef& ref);

}  // namespace shared_contracts

template <>
struct std::hash<shared_contracts::ObjectId> {
    std::size_t operator()(const shared_contracts::ObjectId& id) const noexcept {
        // Object ids are uniformly distributed already: fold the first 8 bytes.
        std::size_t h = 0;
        for (std::size_t i = 0; i < sizeof(std::size_t); ++i) h = (h << 8) | id.bytes()[i];
        return h;
    }
};

template <>
struct std::hash<shared_contracts::BranchRef> {
    std::size_t operator()(const shared_contracts::BranchRef& r) const noexcept {
        return std::hash<std::string>{}(r.name);
    }
};

#include <fmt/format.h>

// fmt: "{}" gives the 40-digit text of an id and the full name of a reference.
template <>
struct fmt::formatter<shared_contracts::ObjectId> : fmt::formatter<std::string_view> {
    auto format(const shared_contracts::ObjectId& id, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(id.to_hex(), ctx);
    }
};

template <>
struct fmt::formatter<shared_contracts::BranchRef> : fmt::formatter<std::string_view> {
    auto format(const shared_contracts::BranchRef& r, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(r.name, ctx);
    }
};
