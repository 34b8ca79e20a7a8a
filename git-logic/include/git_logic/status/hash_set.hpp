/*
 * Linear probing over a power-of-two table in which 0 marks a free slot, so the hash 0 itself is
 * kept as a flag outside the table.
 */
#pragma once
// A set of 64-bit path hashes: built once on one thread, then only read by many.
// Membership is decided on the hash alone.
#include <bit>
#include <cstdint>
#include <vector>

namespace git_logic::status {

class PathHashSet {
public:
    // The index masks need a power of two: 100 expected hashes ask for 200 slots and get 256.
    explicit PathHashSet(std::size_t expected = 0) { rehash(std::bit_ceil(std::max<std::size_t>(16, expected * 2))); }

    void insert(std::uint64_t h) {
        if (h == 0) {
            has_zero_ = true;
            return;
        }
        // Keeps at least half the slots free, which is what ends the unbounded probe loops; with 8
        // hashes in 16 slots, 18 > 16 doubles the table first.
        if ((size_ + 1) * 2 > slots_.size()) rehash(slots_.size() * 2);
        if (place(slots_, h)) ++size_;
    }
    bool contains(std::uint64_t h) const {
        if (h == 0) return has_zero_;
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t i = mix(h) & mask;; i = (i + 1) & mask) {
            if (slots_[i] == h) return true;
            if (slots_[i] == 0) return false;
        }
    }
    bool empty() const { return size_ == 0 && !has_zero_; }
    std::size_t size() const { return size_ + (has_zero_ ? 1 : 0); }

private:
    static std::size_t mix(std::uint64_t h) {
        // The mask keeps only low bits, so the high ones are folded into them.
        h ^= h >> 33;
        h *= 0xff51afd7ed558ccdULL;
        h ^= h >> 33;
        return static_cast<std::size_t>(h);
    }
    static bool place(std::vector<std::uint64_t>& slots, std::uint64_t h) {
        const std::size_t mask = slots.size() - 1;
        for (std::size_t i = mix(h) & mask;; i = (i + 1) & mask) {
            if (slots[i] == h) return false;
            if (slots[i] == 0) {
                slots[i] = h;
                return true;
            }
        }
    }
    void rehash(std::size_t n) {
        std::vector<std::uint64_t> next(n, 0);
        // Hashes are placed anew because the new mask can move them; size_ stays unchanged.
        for (std::uint64_t h : slots_)
            if (h) place(next, h);
        slots_.swap(next);
    }
    std::vector<std::uint64_t> slots_;
    std::size_t size_ = 0;
    bool has_zero_ = false;
};

}  // namespace git_logic::status
