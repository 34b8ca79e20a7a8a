#include "git_logic/worktree/writer/top_name_look_ahead.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstring>
#include <system_error>
#include <utility>

#include "git_logic/repository/git_handles.hpp"
#include "writer_thread_pool.hpp"

namespace git_logic::worktree {

namespace {

// Fewer names than this are looked up by the writer itself, on its own thread, when it begins:
// threads of their own would cost more than the look-ups.
constexpr std::size_t kNamesForLookAhead = 4096;
// A stop is seen after at most this many more look-ups.
constexpr std::size_t kNamesBetweenStopChecks = 256;
// The longest name a folder holds.
constexpr std::size_t kLongestName = 255;

// Whether `name` is looked up at all: names git never writes ("." and ".."; the writer refuses
// them before it makes anything), and what no tree entry of git's holds (a slash, which would
// reach through a link below the folder, or a name too long for any folder) are not.
bool looked_up(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.size() <= kLongestName &&
           name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

// An entry's name in the folder `root`, never followed.
void look_up(int root, const char* name) {
    struct stat st {};
    ::fstatat(root, name, &st, AT_SYMLINK_NOFOLLOW);
}

// The names of `count` entries, given in order, gathered in `threads` runs of about as many
// entries each, every name ending in a NUL. `name_bytes`, the length of all names together, is
// what each run holds room for (its share, and one long name more): a run grows no further.
class Runs {
public:
    Runs(std::size_t count, std::size_t name_bytes, unsigned threads) : count_(count), runs_(threads) {
        for (std::string& run : runs_) run.reserve((name_bytes + count) / threads + 4 * (kLongestName + 1));
    }

    void add(std::string_view name) {
        while (k_ + 1 < runs_.size() && index_ >= count_ * (k_ + 1) / runs_.size()) ++k_;
        ++index_;
        if (!looked_up(name)) return;
        runs_[k_].append(name);
        runs_[k_].push_back('\0');
    }
    std::vector<std::string> take() && { return std::move(runs_); }

private:
    std::size_t count_;
    std::vector<std::string> runs_;
    std::size_t k_ = 0;
    std::size_t index_ = 0;
};

// Calls `f` with the name of each entry of a tree object as it is stored ("<mode> <name>\0<20
// bytes>" each). False when the object is cut short.
template <class F>
bool each_name(std::string_view bytes, F&& f) {
    for (std::size_t at = 0; at < bytes.size();) {
        const auto space = bytes.find(' ', at);
        const auto nul = space == std::string_view::npos ? space : bytes.find('\0', space);
        if (nul == std::string_view::npos || nul + 1 + GIT_OID_RAWSZ > bytes.size()) return false;
        f(bytes.substr(space + 1, nul - space - 1));
        at = nul + 1 + GIT_OID_RAWSZ;
    }
    return true;
}

}  // namespace

void look_up_top_name(int root, std::string_view name) {
    if (!looked_up(name)) return;
    char terminated[kLongestName + 1];
    name.copy(terminated, name.size());
    terminated[name.size()] = '\0';
    look_up(root, terminated);
}

std::function<void(std::string_view name)>& top_name_look_ahead_test_hook() {
    static std::function<void(std::string_view)> hook;
    return hook;
}

std::unique_ptr<TopNameLookAhead> TopNameLookAhead::start(int root, const git_tree* tree) {
    if (root < 0 || tree == nullptr) return nullptr;
    const std::size_t count = git_tree_entrycount(tree);
    if (count < kNamesForLookAhead) return nullptr;
    std::size_t name_bytes = 0;
    for (std::size_t i = 0; i < count; ++i) name_bytes += std::strlen(git_tree_entry_name(git_tree_entry_byindex(tree, i)));
    Runs runs(count, name_bytes, landing_threads());
    for (std::size_t i = 0; i < count; ++i) runs.add(git_tree_entry_name(git_tree_entry_byindex(tree, i)));
    return start_runs(root, *git_tree_id(tree), std::move(runs).take());
}
std::unique_ptr<TopNameLookAhead> TopNameLookAhead::start(int root, git_repository* repository,
                                                          const git_oid& tree_id) {
    if (root < 0 || repository == nullptr) return nullptr;
    git_odb* raw_odb = nullptr;
    if (git_repository_odb(&raw_odb, repository) < 0) {
        git_error_clear();
        return nullptr;
    }
    const repository::GitHandle<git_odb, git_odb_free> odb(raw_odb);
    git_odb_object* raw_object = nullptr;
    if (git_odb_read(&raw_object, odb.get(), &tree_id) < 0) {
        git_error_clear();
        return nullptr;
    }
    std::vector<std::string> runs;
    {
        // The object is let go as soon as its names are copied out.
        const repository::GitHandle<git_odb_object, git_odb_object_free> object(raw_object);
        if (git_odb_object_type(object.get()) != GIT_OBJECT_TREE) return nullptr;
        const std::string_view bytes(static_cast<const char*>(git_odb_object_data(object.get())),
                                     git_odb_object_size(object.get()));
        std::size_t count = 0;
        std::size_t name_bytes = 0;
        const bool whole = each_name(bytes, [&](std::string_view name) {
            ++count;
            name_bytes += name.size();
        });
        if (!whole || count < kNamesForLookAhead) return nullptr;
        Runs gathered(count, name_bytes, landing_threads());
        each_name(bytes, [&](std::string_view name) { gathered.add(name); });
        runs = std::move(gathered).take();
    }
    return start_runs(root, tree_id, std::move(runs));
}

std::unique_ptr<TopNameLookAhead> TopNameLookAhead::start_runs(int root, const git_oid& tree_id,
                                                               std::vector<std::string> runs) {
    shared_contracts::UniqueFd own_root(::fcntl(root, F_DUPFD_CLOEXEC, 0));
    if (!own_root) return nullptr;
    std::unique_ptr<TopNameLookAhead> ahead(new TopNameLookAhead(std::move(own_root), tree_id));
    // Each thread takes one run of the entries: the kernel looks names of one folder up side by
    // side, as long as nothing is made in it. A run is freed as soon as it was looked up.
    const int dir = ahead->root_.get();
    const std::size_t wanted = runs.size();
    for (std::string& run : runs) {
        try {
            ahead->threads_.emplace_back([dir, names = std::move(run)](std::stop_token stop) mutable {
                std::size_t looked = 0;
                for (std::size_t at = 0; at < names.size(); at = names.find('\0', at) + 1) {
                    if (looked++ % kNamesBetweenStopChecks == 0 && stop.stop_requested()) break;
                    look_up(dir, names.c_str() + at);
                    if (const auto& hook = top_name_look_ahead_test_hook()) hook(names.c_str() + at);
                }
                std::string().swap(names);
            });
        } catch (const std::system_error&) {
            break;  // the runs of the threads that did start are looked up; the writer's way does the rest
        }
    }
    if (ahead->threads_.size() < wanted) {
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
}

}  // namespace git_logic::worktree
