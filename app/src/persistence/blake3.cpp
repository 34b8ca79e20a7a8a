/*
 * Computes the unkeyed 32-byte BLAKE3 hash of an input held whole in memory, as raw bytes or as
 * lowercase hex text. The input is cut into 1024-byte chunks, each chunk is chained through
 * 64-byte blocks, and the chunk results are joined pairwise up a binary tree. Each node is kept as
 * an Output, whose last compression is delayed until it is known whether the node is the root.
 * Nothing is shared between calls.
 */
#include "app/persistence/blake3.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

namespace app::persistence {
namespace {

constexpr std::size_t kBlockLen = 64;
constexpr std::size_t kChunkLen = 1024;

constexpr std::uint32_t kChunkStart = 1u << 0;
constexpr std::uint32_t kChunkEnd = 1u << 1;
constexpr std::uint32_t kParent = 1u << 2;
constexpr std::uint32_t kRoot = 1u << 3;

constexpr std::array<std::uint32_t, 8> kIv = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                                              0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};

constexpr std::array<std::size_t, 16> kPermutation = {2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8};

using Words8 = std::array<std::uint32_t, 8>;
using Words16 = std::array<std::uint32_t, 16>;

// n must lie between 1 and 31: with 0 the left shift would be by 32, which is undefined for a
// 32-bit value.
constexpr std::uint32_t rotr(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

void g(Words16& s, std::size_t a, std::size_t b, std::size_t c, std::size_t d, std::uint32_t mx, std::uint32_t my) {
    s[a] = s[a] + s[b] + mx;
    s[d] = rotr(s[d] ^ s[a], 16);
    s[c] = s[c] + s[d];
    s[b] = rotr(s[b] ^ s[c], 12);
    s[a] = s[a] + s[b] + my;
    s[d] = rotr(s[d] ^ s[a], 8);
    s[c] = s[c] + s[d];
    s[b] = rotr(s[b] ^ s[c], 7);
}

// The first four calls mix the columns of the 4x4 state and the last four its diagonals, so the
// two groups must not be interleaved. Each message word is used once a round.
void round_fn(Words16& s, const Words16& m) {
    g(s, 0, 4, 8, 12, m[0], m[1]);
    g(s, 1, 5, 9, 13, m[2], m[3]);
    g(s, 2, 6, 10, 14, m[4], m[5]);
    g(s, 3, 7, 11, 15, m[6], m[7]);
    g(s, 0, 5, 10, 15, m[8], m[9]);
    g(s, 1, 6, 11, 12, m[10], m[11]);
    g(s, 2, 7, 8, 13, m[12], m[13]);
    g(s, 3, 4, 9, 14, m[14], m[15]);
}

Words16 compress(const Words8& cv, const Words16& block, std::uint64_t counter, std::uint32_t block_len,
                 std::uint32_t flags) {
    Words16 s = {cv[0], cv[1], cv[2], cv[3], cv[4], cv[5], cv[6], cv[7],
                 kIv[0], kIv[1], kIv[2], kIv[3], static_cast<std::uint32_t>(counter),
                 static_cast<std::uint32_t>(counter >> 32), block_len, flags};
    Words16 m = block;
    for (int r = 0; r < 7; ++r) {
        round_fn(s, m);
        // The message is reordered only between rounds, so seven rounds need six permutations.
        if (r == 6) break;
        Words16 permuted;
        for (std::size_t i = 0; i < 16; ++i) permuted[i] = m[kPermutation[i]];
        m = permuted;
    }
    // The lower half is overwritten first and the upper half then takes in cv, which is still the
    // unmodified input. The callers here keep just the lower eight words.
    for (std::size_t i = 0; i < 8; ++i) {
        s[i] ^= s[i + 8];
        s[i + 8] ^= cv[i];
    }
    return s;
}

Words8 first_eight(const Words16& w) {
    Words8 out;
    std::copy_n(w.begin(), 8, out.begin());
    return out;
}

// len may be at most 64. A shorter block is filled up with zeros, and the true length reaches
// compress separately, so padding and real zero bytes give different hashes. Words are
// little-endian: bytes 01 02 03 04 become 0x04030201.
Words16 block_words(const std::uint8_t* bytes, std::size_t len) {
    std::array<std::uint8_t, kBlockLen> padded{};
    std::memcpy(padded.data(), bytes, len);
    Words16 w;
    for (std::size_t i = 0; i < 16; ++i) {
        w[i] = static_cast<std::uint32_t>(padded[4 * i]) | (static_cast<std::uint32_t>(padded[4 * i + 1]) << 8) |
               (static_cast<std::uint32_t>(padded[4 * i + 2]) << 16) |
               (static_cast<std::uint32_t>(padded[4 * i + 3]) << 24);
    }
    return w;
}

// What is left to compress of a node: the root flag is added only for the top node.
struct Output {
    Words8 cv;
    Words16 block;
    std::uint64_t counter;
    std::uint32_t block_len;
    std::uint32_t flags;

    Words8 chaining_value() const { return first_eight(compress(cv, block, counter, block_len, flags)); }
    Words8 root_hash() const { return first_eight(compress(cv, block, 0, block_len, flags | kRoot)); }
};

// One chunk of up to 1024 bytes: every block but the last is compressed at once.
Output chunk_output(std::span<const std::uint8_t> chunk, std::uint64_t chunk_counter) {
    Words8 cv = kIv;
    std::size_t offset = 0;
    std::uint32_t start = kChunkStart;
    // Strictly greater, so a full last block stays for the Output: 1024 bytes run the loop 15
    // times and leave 64, while an empty chunk leaves a block of length 0.
    while (chunk.size() - offset > kBlockLen) {
        cv = first_eight(compress(cv, block_words(chunk.data() + offset, kBlockLen), chunk_counter,
                                  kBlockLen, start));
        offset += kBlockLen;
        start = 0;
    }
    const std::size_t last_len = chunk.size() - offset;
    // In a chunk of 64 bytes or fewer the single block is both first and last, and carries both
    // flags.
    return Output{cv, block_words(chunk.data() + offset, last_len), chunk_counter,
                  static_cast<std::uint32_t>(last_len), start | kChunkEnd};
}

// The order of the children matters: left fills words 0 to 7 and right words 8 to 15. Parents
// start from kIv and use counter 0, whatever their place in the tree.
Output parent_output(const Words8& left, const Words8& right) {
    Words16 block;
    std::copy(left.begin(), left.end(), block.begin());
    std::copy(right.begin(), right.end(), block.begin() + 8);
    return Output{kIv, block, 0, static_cast<std::uint32_t>(kBlockLen), kParent};
}

}  // namespace

Blake3Digest blake3(std::span<const std::uint8_t> input) {
    // The chunks form a left-complete binary tree: a stack of subtree chaining values is merged
    // whenever the number of finished chunks says a subtree is complete, and the last chunk's
    // output is folded into the stack from the right at the end.
    std::vector<Words8> stack;
    // Rounds up: 1024 bytes are one chunk, 1025 are two. Empty input still counts as one chunk,
    // which keeps chunks - 1 below from wrapping.
    const std::size_t chunks = input.empty() ? 1 : (input.size() + kChunkLen - 1) / kChunkLen;
    // The last chunk is left out because it, or a parent above it, must become the root.
    for (std::uint64_t i = 0; i + 1 < chunks; ++i) {
        Words8 cv = chunk_output(input.subspan(i * kChunkLen, kChunkLen), i).chaining_value();
        std::uint64_t total = i + 1;
        // One merge for each trailing zero bit of total. After chunk 4 the stack holds the pair
        // 1-2 and chunk 3: 4 is even, so 3 joins 4; 2 is even, so 1-2 joins 3-4; 1 ends the loop.
        while ((total & 1) == 0) {
            cv = parent_output(stack.back(), cv).chaining_value();
            stack.pop_back();
            total >>= 1;
        }
        stack.push_back(cv);
    }
    const std::size_t last_offset = (chunks - 1) * kChunkLen;
    Output output = chunk_output(input.subspan(last_offset), chunks - 1);
    // The top of the stack is the nearest and smallest subtree on the left, so it is joined first.
    // With a single chunk the stack is empty and the chunk itself is the root.
    while (!stack.empty()) {
        output = parent_output(stack.back(), output.chaining_value());
        stack.pop_back();
    }
    const Words8 words = output.root_hash();
    Blake3Digest digest;
    for (std::size_t i = 0; i < 8; ++i) {
        for (std::size_t b = 0; b < 4; ++b) digest[4 * i + b] = static_cast<std::uint8_t>(words[i] >> (8 * b));
    }
    return digest;
}

Blake3Digest blake3(std::string_view input) {
    return blake3(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(input.data()), input.size()));
}

std::string blake3_hex(std::string_view input) {
    static constexpr char kHex[] = "0123456789abcdef";
    const Blake3Digest digest = blake3(input);
    std::string out;
    out.reserve(64);
    for (std::uint8_t b : digest) {
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 0xF]);
    }
    return out;
}

}  // namespace app::persistence
