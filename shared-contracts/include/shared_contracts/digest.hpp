#pragma once
// SHA-256, SHA-1 and base64 for the few places that need them (Git LFS pointer ids, object ids
// of working-tree files, the script hashes of the page's content security policy), over GLib's
// implementations (SHA-1 over OpenSSL's libcrypto, for speed: blobs streamed out are hashed whole).
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace shared_contracts {

class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(Sha256&&) noexcept;
    Sha256& operator=(Sha256&&) noexcept;

    void update(std::string_view data);
    // The digest of everything given so far; the object cannot be updated afterwards.
    std::array<unsigned char, 32> finish();

    // Lower-case hexadecimal digest of the whole input.
    static std::string hex(std::string_view data);
    static std::string to_hex(const std::array<unsigned char, 32>& digest);

private:
    struct State;
    std::unique_ptr<State> state_;
};

std::array<unsigned char, 32> sha256(std::string_view data);

// Incremental SHA-1, for object ids computed as a stream.
class Sha1 {
public:
    Sha1();
    ~Sha1();
    Sha1(Sha1&&) noexcept;
    Sha1& operator=(Sha1&&) noexcept;

    void update(std::string_view data);
    std::array<unsigned char, 20> finish();

private:
    struct State;
    std::unique_ptr<State> state_;
};

// Standard padded base64 (RFC 4648, section 4).
std::string base64_encode(std::string_view bytes);

}  // namespace shared_contracts
