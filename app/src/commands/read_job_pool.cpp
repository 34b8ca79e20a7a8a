#include "app/commands/read_job_pool.hpp"

#include <algorithm>
#include <atomic>
#include <deque>
#include <thread>
#include <vector>

namespace app::commands {
namespace {

std::atomic<std::size_t> running{0};

}  // namespace

struct ReadJobPool::Queue {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<std::function<void(bool)>> tasks;
    std::vector<char> busy;  // a thread's flag: in a job now
    bool closed = false;
};

ReadJobPool::ReadJobPool(std::size_t threads) : queue_(std::make_shared<Queue>()) {
    // A pool thread holds the queue itself, so it may outlive the pool by one job.
    const auto work = [](const std::shared_ptr<Queue>& queue, std::size_t self) {
        for (;;) {
            std::function<void(bool)> task;
            {
                std::unique_lock lock(queue->mutex);
                queue->ready.wait(lock, [&] { return queue->closed || !queue->tasks.empty(); });
                if (queue->closed) return;
                task = std::move(queue->tasks.front());
                queue->tasks.pop_front();
                queue->busy[self] = 1;
                running.fetch_add(1);
            }
            task(true);
            task = nullptr;  // what the job held goes before it counts as ended
            std::lock_guard lock(queue->mutex);
            queue->busy[self] = 0;
            running.fetch_sub(1);
        }
    };
    const std::size_t count = std::max<std::size_t>(1, threads);
    queue_->busy.assign(count, 0);
    threads_.reserve(count);
    for (std::size_t i = 0; i < count; ++i) threads_.emplace_back([queue = queue_, work, i] { work(queue, i); });
}

ReadJobPool::~ReadJobPool() {
    std::deque<std::function<void(bool)>> dropped;
    {
        std::lock_guard lock(queue_->mutex);
        queue_->closed = true;
        dropped.swap(queue_->tasks);
    }
    queue_->ready.notify_all();
    for (auto& task : dropped) task(false);
    // An idle thread ends now and is joined: a thread still alive when the process ends keeps
    // what libgit2 holds for it (its error state) past libgit2's shutdown. A thread in a job is
    // left to end after it, as is the one this runs on when a job held the last reference.
    for (std::size_t i = 0; i < threads_.size(); ++i) {
        bool in_job;
        {
            std::lock_guard lock(queue_->mutex);
            in_job = queue_->busy[i] != 0;
        }
        if (in_job || threads_[i].get_id() == std::this_thread::get_id()) threads_[i].detach();
        else threads_[i].join();
    }
}

bool ReadJobPool::post(std::function<void(bool)> task) {
    {
        std::lock_guard lock(queue_->mutex);
        if (queue_->closed) return false;
        queue_->tasks.push_back(std::move(task));
    }
    queue_->ready.notify_one();
    return true;
}

std::size_t ReadJobPool::running_jobs() { return running.load(); }

}  // namespace app::commands
