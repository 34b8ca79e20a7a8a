/*
 * Computes SHA-256 through GLib and SHA-1 through OpenSSL, and encodes base64 through GLib. Both
 * hash classes keep the library's context in a State held by a unique_ptr, take data in any number
 * of update calls and give the digest once from finish. The one-shot sha256 and hex run on the
 * same streaming class.
 */
#include "shared_contracts/digest.hpp"

#include <glib.h>
#include <openssl/evp.h>

#include <new>

namespace shared_contracts {

struct Sha256::State {
    GChecksum* checksum = g_checksum_new(G_CHECKSUM_SHA256);
    ~State() { g_checksum_free(checksum); }
};

Sha256::Sha256() : state_(std::make_unique<State>()) {}
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

namespace {

void checksum_update(GChecksum* checksum, std::string_view data) {
    // g_checksum_update takes a signed length: feed very large inputs in pieces.
    constexpr std::size_t kPiece = std::size_t{1} << 30;
    // 2.5 GiB goes in as pieces of 1, 1 and 0.5 GiB; empty data makes no call at all.
    while (!data.empty()) {
        auto n = std::min(data.size(), kPiece);
        g_checksum_update(checksum, reinterpret_cast<const guchar*>(data.data()), static_cast<gssize>(n));
        data.remove_prefix(n);
    }
}

}  // namespace

void Sha256::update(std::string_view data) { checksum_update(state_->checksum, data); }

// GLib closes the checksum when the digest is read, so no update may follow.
std::array<unsigned char, 32> Sha256::finish() {
    std::array<unsigned char, 32> out{};
    // Holds the room in the buffer on the way in and the bytes written on the way out.
    gsize length = out.size();
    g_checksum_get_digest(state_->checksum, out.data(), &length);
    return out;
}

std::string Sha256::to_hex(const std::array<unsigned char, 32>& digest) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string s;
    s.reserve(64);
    for (unsigned char c : digest) {
        // High half first: 0xAF gives "af".
        s.push_back(digits[c >> 4]);
        s.push_back(digits[c & 15]);
    }
    return s;
}

std::string Sha256::hex(std::string_view data) { return to_hex(sha256(data)); }

std::array<unsigned char, 32> sha256(std::string_view data) {
    Sha256 h;
    h.update(data);
    return h.finish();
}

// SHA-1 through OpenSSL's libcrypto (which libgit2 loads too): three times GLib's speed here, and
// every blob streamed to the working tree is hashed to check its id.
struct Sha1::State {
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    // Must stay declared after `context`, which its initializer reads; a null context stops the
    // test before OpenSSL is called.
    bool ready = context != nullptr && EVP_DigestInit_ex(context, EVP_sha1(), nullptr) == 1;
    ~State() { EVP_MD_CTX_free(context); }
};

Sha1::Sha1() : state_(std::make_unique<State>()) {
    // state_ is already built at this point, so the throw still destroys State and frees the
    // context.
    if (!state_->ready) throw std::bad_alloc();
}
Sha1::~Sha1() = default;
Sha1::Sha1(Sha1&&) noexcept = default;
Sha1& Sha1::operator=(Sha1&&) noexcept = default;

void Sha1::update(std::string_view data) { EVP_DigestUpdate(state_->context, data.data(), data.size()); }

// Ends the running hash: the context takes no more data after this without a new init.
std::array<unsigned char, 20> Sha1::finish() {
    std::array<unsigned char, 20> out{};
    unsigned int length = 0;
    EVP_DigestFinal_ex(state_->context, out.data(), &length);
    return out;
}

std::string base64_encode(std::string_view bytes) {
    gchar* encoded = g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
    // GLib allocated the text, so it is copied here and given back with g_free.
    std::string out(encoded);
    g_free(encoded);
    return out;
}

}  // namespace shared_contracts
