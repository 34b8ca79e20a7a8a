#include "git_logic/worktree/writer/top_name_look_ahead.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstring>
#include <system_error>
#include <utility>

#include "writer_thread_pool.hpp"

namespace git_logic::worktree {

namespace {

// Fewer names than this are looked up by the writer itself, on its own thread, when it begins:
// threads of their own would cost more than the look-ups.
constexpr std::size_t kNamesForLookAhead = 4096;
// A stop is seen after at most this many more look-ups.
constexpr std::size_t kNamesBetweenStopChecks = 256;

// An entry's name in the folder `root`, never followed. Names git never writes ("." and "..",
// which the writer refuses before it makes anything) are not looked at; a tree entry's name holds
// no slash or NUL.
void look_up(int root, const char* name) {
    if (name[0] == '\0' || std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) return;
    struct stat st {};
    ::fstatat(root, name, &st, AT_SYMLINK_NOFOLLOW);
    if (const auto& hook = top_name_look_ahead_test_hook()) hook(name);
}

}  // namespace

std::function<void(std::string_view name)>& top_name_look_ahead_test_hook() {
    static std::function<void(std::string_view)> hook;
    return hook;
}

std::unique_ptr<TopNameLookAhead> TopNameLookAhead::start(int root, const git_tree* tree) {
    if (root < 0 || tree == nullptr) return nullptr;
    const std::size_t count = git_tree_entrycount(tree);
    if (count < kNamesForLookAhead) return nullptr;
    shared_contracts::UniqueFd own_root(::fcntl(root, F_DUPFD_CLOEXEC, 0));
    git_object* own_tree = nullptr;
    if (!own_root || git_object_dup(&own_tree, reinterpret_cast<git_object*>(const_cast<git_tree*>(tree))) < 0)
        return nullptr;
    std::unique_ptr<TopNameLookAhead> ahead(
        new TopNameLookAhead(std::move(own_root), reinterpret_cast<git_tree*>(own_tree)));
    // Each thread takes one run of the entries: the kernel looks names of one folder up side by
    // side, as long as nothing is made in it.
    const unsigned threads = landing_threads();
    const int dir = ahead->root_.get();
    const git_tree* entries = ahead->tree_;
    for (unsigned k = 0; k < threads; ++k) {
        const std::size_t from = count * k / threads;
        const std::size_t to = count * (k + 1) / threads;
        try {
            ahead->threads_.emplace_back([dir, entries, from, to](std::stop_token stop) {
                for (std::size_t i = from; i < to; ++i) {
                    if ((i - from) % kNamesBetweenStopChecks == 0 && stop.stop_requested()) return;
                    look_up(dir, git_tree_entry_name(git_tree_entry_byindex(entries, i)));
                }
            });
        } catch (const std::system_error&) {
            break;  // the runs of the threads that did start are looked up; the writer's way does the rest
        }
    }
    if (ahead->threads_.size() < threads) {
        ahead.reset();  // some runs would be missing: none of them is waited for
        return nullptr;
    }
    return ahead;
}

TopNameLookAhead::~TopNameLookAhead() {
    for (auto& thread : threads_) thread.request_stop();
    finish();
}

void TopNameLookAhead::finish() {
    // Joined, not let go: a jthread let go is asked to stop first, which would leave names out.
    for (auto& thread : threads_)
        if (thread.joinable()) thread.join();
    threads_.clear();
    if (tree_ != nullptr) git_tree_free(std::exchange(tree_, nullptr));
}

}  // namespace git_logic::worktree
