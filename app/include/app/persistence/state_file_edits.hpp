#pragma once
// The queue of edits of one state file. Every change of the file is an edit of the record as the
// file holds it when the change lands (a load-edit-save under the file's lock), so that what
// other processes sharing the folder wrote meanwhile stays.
//
// Edits queued while a save waits for the lock fold into that save: once the lock is held, every
// edit queued by then is applied to the record in the order queued and the file is written
// once; each edit's caller gets that save's outcome. A file's queue therefore waits for the lock
// once, however many edits it holds: when the wait runs out, every edit queued by then is
// answered at once with the same failure, and no edit waits again behind it. `close` (at exit)
// saves what is still queued in the same way, with one bounded wait at most.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <expected>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>


namespace app::persistence {

template <class Record>
class StateFileEdits {
public:
    // Changes the record; false when it changed nothing.
    using Edit = std::function<bool(Record&)>;
    // Gets the outcome of the save that carried the edit: nothing, or the failure's text.
    using Done = std::function<void(const std::expected<void, std::string>&)>;
    // One load-edit-save of the file under its lock (the lock waited for with its bound): runs
    // `change` on the loaded record once the lock is held, and saves when it returns true.
    using Update = std::function<std::expected<void, std::string>(const std::function<bool(Record&)>& change)>;

    // `closed_text`: the failure an edit queued after `close` is answered with.
    StateFileEdits(Update update, std::string closed_text)
        : update_(std::move(update)), closed_text_(std::move(closed_text)) {}
    ~StateFileEdits() { close(); }
    StateFileEdits(const StateFileEdits&) = delete;
    StateFileEdits& operator=(const StateFileEdits&) = delete;

    // Queues `edit`; `done` is called once, on the queue's thread (here when closed).
    void submit(Edit edit, Done done) {
        std::unique_lock lock(mutex_);
        if (closing_) {
            lock.unlock();
            done(std::unexpected(closed_text_));
            return;
        }
        queue_.push_back(Item{std::move(edit), std::move(done)});
        if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
        changed_.notify_all();
    }

    // Refuses later edits; what is queued is still saved. Returns at once.
    void begin_close() {
        std::scoped_lock lock(mutex_);
        closing_ = true;
        changed_.notify_all();
    }
    // Saves what is queued, then ends the queue's thread; later edits are refused.
    void close() {
        begin_close();
        std::thread ending;
        {
            std::scoped_lock lock(mutex_);
            ending = std::move(thread_);
        }
        if (ending.joinable()) ending.join();
    }

    // How many load-edit-saves (each with its wait for the lock) have run.
    std::size_t updates_run() const {
        std::scoped_lock lock(mutex_);
        return updates_run_;
    }

private:
    struct Item {
        Edit edit;
        Done done;
    };

    std::vector<Item> take_queued() {
        std::scoped_lock lock(mutex_);
        std::vector<Item> taken(std::make_move_iterator(queue_.begin()), std::make_move_iterator(queue_.end()));
        queue_.clear();
        return taken;
    }

    void run() {
        for (;;) {
            {
                std::unique_lock lock(mutex_);
                changed_.wait(lock, [&] { return closing_ || !queue_.empty(); });
                if (queue_.empty()) return;
            }
            std::vector<Item> batch;
            bool applied = false;
            auto change = [&](Record& record) {
                // The lock is held: everything queued by now lands in this save.
                batch = take_queued();
                applied = true;
                bool changed = false;
                for (auto& item : batch) changed = item.edit(record) || changed;
                return changed;
            };
            std::expected<void, std::string> outcome;
            try {
                outcome = update_(change);
            } catch (const std::exception& e) {
                outcome = std::unexpected(std::string(e.what()));
            } catch (...) {
                outcome = std::unexpected(std::string("unknown failure"));
            }
            {
                std::scoped_lock lock(mutex_);
                ++updates_run_;
            }
            // No edit ran (the lock was not had in time): what waited behind the lock shares the
            // failure instead of waiting once more each.
            if (!applied) batch = take_queued();
            for (auto& item : batch) item.done(outcome);
        }
    }

    const Update update_;
    const std::string closed_text_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Item> queue_;
    bool closing_ = false;
    std::size_t updates_run_ = 0;
    std::thread thread_;
};

}  // namespace app::persistence
