/*
 * Converts object ids between raw bytes, libgit2's git_oid and hex text, and converts branch names
 * between full references and shorter forms. Parsing reports bad input as an error text in
 * std::expected, while the conversions out of an ObjectId have no error result. The functions
 * returning string_view point into their argument, which must outlive the result.
 */
#include "shared_contracts/object_id.hpp"

#include <cstdlib>
#include <ostream>

#include <fmt/format.h>

#include "shared_contracts/debug_format.hpp"

namespace shared_contracts {

namespace {
constexpr char kHexDigits[] = "0123456789abcdef";

// Gives -1 for anything but a hex digit; both letter cases are accepted, though output is in lower
// case.
int hex_value(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

constexpr std::string_view kLocalPrefix = "refs/heads/";
constexpr std::string_view kRemotePrefix = "refs/remotes/";
}  // namespace

ObjectId ObjectId::from_git_oid(const git_oid& oid) {
    Bytes b{};
    for (std::size_t i = 0; i < kSize; ++i) b[i] = oid.id[i];
    return ObjectId(b);
}

git_oid ObjectId::to_git_oid() const {
    git_oid oid;
    if (git_oid_fromraw(&oid, bytes_.data()) != 0) {
        // Cannot happen with 20 bytes.
        std::fputs("ObjectId contains valid 20-byte array\n", stderr);
        std::abort();
    }
    return oid;
}

std::expected<ObjectId, std::string> ObjectId::from_hex(std::string_view text) {
    // Checked first because the loop reads two characters for each byte without further bounds
    // checks.
    if (text.size() != kHexSize)
        return std::unexpected(fmt::format("Invalid OID length: expected 40 characters, got {}", text.size()));
    Bytes b{};
    for (std::size_t i = 0; i < kSize; ++i) {
        int hi = hex_value(static_cast<unsigned char>(text[2 * i]));
        int lo = hex_value(static_cast<unsigned char>(text[2 * i + 1]));
        // The position is that of the pair's first digit, even when the second is the bad one: a
        // wrong character at index 5 is reported as position 4.
        if (hi < 0 || lo < 0)
            return std::unexpected(fmt::format("Invalid hex character in OID at position {}", 2 * i));
        // The first digit is the high half: "a7" gives 10 * 16 + 7 = 167.
        b[i] = static_cast<std::uint8_t>(hi * 16 + lo);
    }
    return ObjectId(b);
}

std::string ObjectId::to_hex() const {
    std::string s(kHexSize, '0');
    for (std::size_t i = 0; i < kSize; ++i) {
        s[2 * i] = kHexDigits[bytes_[i] >> 4];
        s[2 * i + 1] = kHexDigits[bytes_[i] & 15];
    }
    return s;
}

std::string ObjectId::short_hex() const {
    // Seven digits are three whole bytes and the high half of the fourth.
    std::string s(7, '0');
    for (std::size_t i = 0; i < 3; ++i) {
        s[2 * i] = kHexDigits[bytes_[i] >> 4];
        s[2 * i + 1] = kHexDigits[bytes_[i] & 15];
    }
    s[6] = kHexDigits[bytes_[3] >> 4];
    return s;
}

bool ObjectId::is_zero() const {
    for (auto b : bytes_)
        if (b != 0) return false;
    return true;
}

std::string debug_string(const BranchRef& ref) { return "BranchRef(" + quote_debug(ref.name) + ")"; }

std::ostream& operator<<(std::ostream& os, const ObjectId& id) { return os << id.to_hex(); }
std::ostream& operator<<(std::ostream& os, const BranchRef& ref) { return os << ref.name; }

bool is_local_branch_ref(std::string_view name) { return name.starts_with(kLocalPrefix); }

std::string_view branch_short_name(std::string_view name) {
    if (is_local_branch_ref(name)) return name.substr(kLocalPrefix.size());
    // Where a remote's name ends in refs/remotes/... only the configuration says (a remote may be
    // called team/x): no part of another name is taken for a branch's.
    return name;
}

// Any name under refs/ is kept, so refs/tags/v1 does not become a branch. Everything else is taken
// for a short branch name: main gives refs/heads/main, and heads/x gives refs/heads/heads/x.
std::string to_local_branch_ref(std::string_view name) {
    if (is_local_branch_ref(name) || name.starts_with("refs/")) return std::string(name);
    std::string out(kLocalPrefix);
    out.append(name);
    return out;
}

// Unlike branch_short_name it also shortens remote branches, keeping the remote's name:
// refs/remotes/origin/main gives origin/main. Tags and other references come back whole.
std::string_view branch_display_name(std::string_view name) {
    if (is_local_branch_ref(name)) return branch_short_name(name);
    if (name.starts_with(kRemotePrefix)) return name.substr(kRemotePrefix.size());
    return name;
}

}  // namespace shared_contracts
