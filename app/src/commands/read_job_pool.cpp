#include "app/commands/read_job_pool.hpp"

#include <algorithm>
#include <atomic>
#include <deque>
#include <thread>

namespace app::commands {
namespace {

std::atomic<std::size_t> running{0};

}  // namespace

struct ReadJobPool::Queue {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<std::function<void(bool)>> tasks;
    bool closed = false;
};

ReadJobPool::ReadJobPool(std::size_t threads) : queue_(std::make_shared<Queue>()) {
    // A pool thread holds the queue itself, so it may outlive the pool by one job.
    const auto work = [](const std::shared_ptr<Queue>& queue) {
        for (;;) {
            std::function<void(bool)> task;
            {
                std::unique_lock lock(queue->mutex);
                queue->ready.wait(lock, [&] { return queue->closed || !queue->tasks.empty(); });
                if (queue->closed) return;
                task = std::move(queue->tasks.front());
                queue->tasks.pop_front();
                running.fetch_add(1);
            }
            task(true);
            task = nullptr;  // what the job held goes before it counts as ended
            running.fetch_sub(1);
        }
    };
    for (std::size_t i = 0; i < std::max<std::size_t>(1, threads); ++i) {
        std::thread([queue = queue_, work] { work(queue); }).detach();
    }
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
