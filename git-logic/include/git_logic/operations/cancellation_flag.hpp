#pragma once
// The cancellation flag of one operation run: a shared atomic boolean. Only the runner sets
// it, between execute passes; jobs read it between units of their work.
#include <atomic>
#include <memory>

namespace git_logic::operations {

class CancellationFlag {
public:
    CancellationFlag() : flag_(std::make_shared<std::atomic<bool>>(false)) {}

    // Sets the flag, waking every `wait_until_set`; returns whether it was set already.
    bool set() const {
        const bool was = flag_->exchange(true, std::memory_order_seq_cst);
        flag_->notify_all();
        return was;
    }
    bool is_set() const { return flag_->load(std::memory_order_seq_cst); }
    // Returns once the flag is set (at once when it is already).
    void wait_until_set() const { flag_->wait(false, std::memory_order_seq_cst); }

    // How many handles share this flag (the runner's own plus one per running job).
    long handle_count() const { return flag_.use_count(); }

private:
    std::shared_ptr<std::atomic<bool>> flag_;
};

}  // namespace git_logic::operations
