#pragma once
// Starting the scan's worker threads without letting a refused thread start escape.
#include <new>
#include <system_error>
#include <thread>
#include <vector>

namespace git_logic::status {

// Runs `work` on `count` threads and waits for all of them. `work` must take its items from a
// shared queue, so that any number of runners finishes the job: when the system refuses to start
// a thread, the threads already started share the work, and when none starts the calling thread
// does all of it. One runner is the calling thread itself. Returns how many threads ran it
// (0: the calling thread).
template <class F>
unsigned run_on_worker_threads(unsigned count, F& work) {
    if (count <= 1) {
        work();
        return 0;
    }
    std::vector<std::jthread> threads;
    try {
        threads.reserve(count);
        for (unsigned i = 0; i < count; ++i) threads.emplace_back(work);
    } catch (const std::system_error&) {
    } catch (const std::bad_alloc&) {
    }
    const auto started = static_cast<unsigned>(threads.size());
    if (started == 0) work();
    return started;
}

}  // namespace git_logic::status
