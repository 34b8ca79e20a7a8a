/*
 * Runs a producing callback on one thread ahead of the reader, through a ring of buffers, while a
 * second thread shows each piece to an observer. The counters `produced_`, `observed_` and
 * `taken_` only rise, under one mutex, and the callbacks and the copy to the reader run outside
 * it.
 */
#include "read_ahead.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

namespace git_logic::objects {

ReadAhead::ReadAhead(Produce produce, Observe observe)
    : produce_(std::move(produce)), observe_(std::move(observe)), buffers_(new char[kSlots * kSlotBytes]) {
    producer_ = std::thread([this] { produce_pieces(); });
    // The destructor does not run when a constructor throws, and destroying a thread still
    // joinable ends the program, so the producer is stopped and joined here.
    try {
        observer_ = std::thread([this] { observe_pieces(); });
    } catch (...) {
        {
            const std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        changed_.notify_all();
        producer_.join();
        throw;
    }
}

ReadAhead::~ReadAhead() {
    {
        const std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    producer_.join();
    observer_.join();
}

void ReadAhead::produce_pieces() {
    for (;;) {
        char* into = nullptr;
        {
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [this] { return stopping_ || slot_free(); });
            if (stopping_) return;
            into = slot(produced_);
        }
        auto got = produce_(std::span<char>(into, kSlotBytes));
        {
            const std::lock_guard lock(mutex_);
            if (!got) {
                failure_ = std::move(got.error());
            } else if (*got == 0) {
                ended_ = true;
            } else {
                // Counted only once its bytes are in place, so neither the observer nor the reader
                // looks at a half-filled slot.
                sizes_[produced_ % kSlots] = *got;
                ++produced_;
            }
        }
        changed_.notify_all();
        if (!got || *got == 0) return;
    }
}

void ReadAhead::observe_pieces() {
    for (;;) {
        std::string_view piece;
        {
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [this] { return stopping_ || observed_ < produced_ || ended_ || failure_; });
            if (stopping_ || observed_ == produced_) return;  // stopped, or every piece seen
            piece = std::string_view(slot(observed_), sizes_[observed_ % kSlots]);
        }
        observe_(piece);
        {
            const std::lock_guard lock(mutex_);
            // Raised after the callback returns, so wait_observed() cannot return while a counted
            // piece is still being observed.
            ++observed_;
        }
        changed_.notify_all();
    }
}

// Hands out at most the rest of one piece: a 10-byte piece read 4 bytes at a time gives 4, 4 and
// 2. One thread at a time may call it, as the position must not move between the two locked
// blocks.
std::expected<std::size_t, std::string> ReadAhead::read(std::span<char> out) {
    if (out.empty()) return 0;
    const char* from = nullptr;
    std::size_t n = 0;
    {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return taken_ < produced_ || ended_ || failure_; });
        // Pieces produced before an end or a failure are handed out first; only then is either
        // reported.
        if (taken_ == produced_) {
            if (failure_) return std::unexpected(*failure_);
            return 0;
        }
        const std::size_t size = sizes_[taken_ % kSlots];
        n = std::min(out.size(), size - taken_bytes_);
        from = slot(taken_) + taken_bytes_;
    }
    // The producer fills this slot again only once it is taken whole: it is read unlocked.
    std::memcpy(out.data(), from, n);
    bool freed = false;
    {
        const std::lock_guard lock(mutex_);
        taken_bytes_ += n;
        if (taken_bytes_ == sizes_[taken_ % kSlots]) {
            ++taken_;
            taken_bytes_ = 0;
            freed = true;
        }
    }
    if (freed) changed_.notify_all();
    return n;
}

// Covers the pieces produced so far; for all of them, call it after read() has reported the end.
void ReadAhead::wait_observed() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return observed_ == produced_; });
}

}  // namespace git_logic::objects
