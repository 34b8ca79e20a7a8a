#pragma once
// The thread pool the working-tree writer lands many files with (worktree_writer_batch.cpp) and
// removes what it kept aside with: the work of one folder stays on one thread.
#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>
#include <string_view>

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

#include "git_logic/safe_paths/beneath.hpp"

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

using safe_paths::folder_of;

// Threads (Asio's pool) that run each job given to them, in no particular order; `wait` returns
// once a given job ran. Stopping (the destructor) drops the jobs not yet started and waits for the
// others.
class WriterThreadPool {
public:
    explicit WriterThreadPool(unsigned threads) {
        try {
            pool_.emplace(threads);
        } catch (const std::exception&) {  // no thread could start
        }
    }
    WriterThreadPool(const WriterThreadPool&) = delete;
    WriterThreadPool& operator=(const WriterThreadPool&) = delete;
    ~WriterThreadPool() {
        if (!pool_) return;
        pool_->stop();
        pool_->join();
    }

    struct Job {
        std::function<void()> run;
        bool done = false;
        std::exception_ptr thrown;  // what `run` threw on its thread, thrown again by `wait`
    };
    // Jobs given on one lane run one after another, in the order given. The files of one folder
    // go on one lane: the kernel changes a folder's entries one at a time, and threads landing
    // files in the same folder would only spin on its lock. A lane goes before its pool.
    class Lane {
        friend class WriterThreadPool;
        std::optional<boost::asio::strand<boost::asio::thread_pool::executor_type>> strand_;
    };
    Lane lane() {
        Lane made;
        if (pool_) made.strand_.emplace(boost::asio::make_strand(*pool_));
        return made;
    }

    // Runs a job on a pool thread. Nothing may leave a pool thread: the job ends, and its waiter
    // is told.
    struct Runner {
        WriterThreadPool* pool;
        Job* job;
        void operator()() const {
            std::exception_ptr thrown;
            try {
                job->run();
            } catch (...) {
                thrown = std::current_exception();
            }
            const std::lock_guard lock(pool->mutex_);
            job->thrown = thrown;
            job->done = true;
            pool->finished_.notify_all();
        }
    };
    Runner runner(Job& job) { return Runner{this, &job}; }

    // Runs `job` on one of the threads (on this one when none could start).
    void give(Job& job) {
        if (!pool_) {
            job.run();
            job.done = true;
            return;
        }
        boost::asio::post(*pool_, runner(job));
    }
    // As give, after the jobs given on `lane` before it.
    void give(Job& job, Lane& lane) {
        if (!pool_ || !lane.strand_) return give(job);
        boost::asio::post(*lane.strand_, runner(job));
    }
    // Returns once `job` ran; what it threw is thrown here, once.
    void wait(Job& job) {
        std::unique_lock lock(mutex_);
        finished_.wait(lock, [&] { return job.done; });
        if (job.thrown) std::rethrow_exception(std::exchange(job.thrown, nullptr));
    }

private:
    std::mutex mutex_;
    std::condition_variable finished_;
    std::optional<boost::asio::thread_pool> pool_;
};

}  // namespace git_logic::worktree
