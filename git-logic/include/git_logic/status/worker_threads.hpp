#pragma once
// Starting the scan's worker threads without letting a refused thread start escape.
#include <new>
#include <system_error>
#include <thread>
#include <vector>

namespace git_logic::status {

// Runs `work` on `count` runners and waits for all of them: the calling thread and `count - 1`
// threads started for it (a thread the caller would only wait on costs its start and gains
// nothing). `work` must take its items from a shared queue, so that any number of runners
// finishes the job: when the system refuses to start a thread, the runners already going share
// the work. Returns how many threads were started besides the calling thread.
template <class F>
unsigned run_on_worker_threads(unsigned count, F& work) {
    std::vector<std::jthread> threads;
    if (count > 1) {
        try {
            threads.reserve(count - 1);
            for (unsigned i = 1; i < count; ++i) threads.emplace_back(work);
        } catch (const std::system_error&) {
        } catch (const std::bad_alloc&) {
        }
    }
    work();
    return static_cast<unsigned>(threads.size());
}

}  // namespace git_logic::status
