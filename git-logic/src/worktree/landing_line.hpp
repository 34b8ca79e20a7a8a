#pragma once
// The threads the working-tree writer lands many files with (worktree_writer_batch.cpp) and
// removes what it kept aside with: the work of one folder stays on one thread.
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace git_logic::worktree {

// Fewer files than this are handled in turn: threads would cost more than they save.
inline constexpr std::size_t kFilesForThreads = 64;

// How many threads land files: more than four gain nothing (the file system's journal is
// shared), and never more than the CPUs this process may run on.
unsigned landing_threads();
// Removing files waits on the disk more than on the CPU (the blocks freed are discarded on a
// file system mounted so): more threads than CPUs still help.
inline constexpr unsigned kRemovalThreads = 8;
// Folders whose kept files are being removed at once (each holds a descriptor).
inline constexpr std::size_t kRemovalGroupsInFlight = 64;

// Threads that run each job given to them, in no particular order; `wait` returns once a given
// job ran. Stopping (the destructor) drops the jobs not yet started and waits for the others.
class LandingLine {
public:
    explicit LandingLine(unsigned threads) {
        try {
            for (unsigned t = 0; t < threads; ++t) threads_.emplace_back([this] { run(); });
        } catch (const std::system_error&) {
        }
    }
    LandingLine(const LandingLine&) = delete;
    LandingLine& operator=(const LandingLine&) = delete;
    ~LandingLine() {
        {
            const std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        work_.notify_all();
        threads_.clear();
    }

    struct Job {
        std::function<void()> run;
        bool done = false;
    };
    // Runs `job` on one of the threads (on this one when none could start).
    void give(Job& job) {
        if (threads_.empty()) {
            job.run();
            job.done = true;
            return;
        }
        {
            const std::lock_guard lock(mutex_);
            waiting_.push_back(&job);
        }
        work_.notify_one();
    }
    void wait(Job& job) {
        std::unique_lock lock(mutex_);
        finished_.wait(lock, [&] { return job.done; });
    }

private:
    void run() {
        for (;;) {
            std::unique_lock lock(mutex_);
            work_.wait(lock, [this] { return stopping_ || !waiting_.empty(); });
            if (stopping_) return;
            Job* job = waiting_.front();
            waiting_.pop_front();
            lock.unlock();
            job->run();
            lock.lock();
            job->done = true;
            finished_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable work_;
    std::condition_variable finished_;
    std::deque<Job*> waiting_;
    bool stopping_ = false;
    std::vector<std::jthread> threads_;
};

}  // namespace git_logic::worktree
