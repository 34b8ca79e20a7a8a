#pragma once
// The history from one commit, newest first, in the order of git's (and libgit2's) default walk:
// the waiting commit with the latest committer time comes next, commits with equal times in the
// order they were reached. Each commit is read once, and handed out with what was read, so that
// a page's rows need no second read.
#include <git2.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <vector>

#include "git_logic/history/lenient_commit.hpp"
#include "git_logic/history/reached_commits.hpp"
#include "git_logic/objects/whole_commits.hpp"
#include "git_logic/repository/git_handles.hpp"
#include "shared_contracts/error.hpp"
#include "shared_contracts/object_id.hpp"

namespace git_logic::history {

class HistoryWalk {
public:
    enum class StepKind { Commit, End, Error };
    struct Step {
        StepKind kind = StepKind::End;
        shared_contracts::ObjectId id;
        repository::CommitHandle commit;  // set with Commit, unless the walk made its record itself
        int error = 0;        // the libgit2 error with Error (its message is libgit2's last error)
        // With Commit, instead of `commit`: the record of a commit read by the walk itself
        // (plain_commit.hpp), or of one libgit2 cannot parse, read as git reads it
        // (lenient_commit.hpp).
        std::shared_ptr<const shared_contracts::CachedCommit> lenient;
    };

    // A walk from `start` over `repository`, which must outlive it. `start` may name a tag, which
    // is peeled; failures are libgit2's: a missing object, or "object is not a committish".
    // In a shallow clone the commits where the history was cut count as having no parents, as
    // git counts them (their parents were never fetched); `folder` is the repository whose git
    // folder says so, when `repository` has none (one made around an object database).
    static shared_contracts::Result<HistoryWalk> start(git_repository* repository,
                                                       const shared_contracts::ObjectId& start,
                                                       git_repository* folder = nullptr);

    // The next commit, or the end. A parent that cannot be read stops the commit being handed
    // out with an error; the walk can go on with what is left waiting after it. A commit libgit2
    // cannot parse is read leniently, as git log reads it, and a parent line naming the null id
    // is no parent.
    Step next();

private:
    struct Waiting {
        std::int64_t time;
        std::uint64_t order;
        shared_contracts::ObjectId id;
        repository::CommitHandle commit;
        // Instead of commit: the record, whose parents are the commit's (null ids left out).
        std::shared_ptr<const shared_contracts::CachedCommit> record;
    };
    // Latest time first, then first reached.
    static bool later_first(const Waiting& a, const Waiting& b) {
        return a.time != b.time ? a.time < b.time : a.order > b.order;
    }

    explicit HistoryWalk(git_repository* repository) : repository_(repository), reader_(repository) {}
    // `id` waits to be handed out; it was marked as reached.
    void wait(const shared_contracts::ObjectId& id, std::int64_t time, repository::CommitHandle commit,
              std::shared_ptr<const shared_contracts::CachedCommit> record);
    // Reads the parent `id` (not yet reached; `place` is the reader's place of it) and lets it
    // wait; false with libgit2's error (in its last error) where it cannot be read.
    bool reach(const shared_contracts::ObjectId& id, const std::optional<objects::WholeCommitReader::Place>& place,
               int* error);
    // Marks `id` as reached.
    void mark_reached(const shared_contracts::ObjectId& id);

    git_repository* repository_;
    objects::WholeCommitReader reader_;
    std::vector<Waiting> waiting_;  // a heap under later_first
    std::uint64_t reached_ = 0;
    ReachedCommits seen_;
    std::vector<shared_contracts::ObjectId> cut_;  // a shallow clone's boundary commits, sorted
};

}  // namespace git_logic::history
