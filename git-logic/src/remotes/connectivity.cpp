#include "git_logic/remotes/connectivity.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <queue>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "git_logic/repository/git_handles.hpp"
#include "shared_contracts/object_id.hpp"

namespace git_logic::remotes {

namespace {

namespace fs = std::filesystem;
using repository::OdbHandle;
using shared_contracts::ObjectId;
using OdbObjectHandle = repository::GitHandle<git_odb_object, git_odb_object_free>;

std::string hex(const git_oid& id) { return ObjectId::from_git_oid(id).to_hex(); }

// The id after `prefix` at the start of a header line, if it is one.
std::optional<git_oid> header_id(std::string_view line, std::string_view prefix) {
    if (!line.starts_with(prefix) || line.size() < prefix.size() + GIT_OID_HEXSZ) return std::nullopt;
    const auto id = ObjectId::from_hex(line.substr(prefix.size(), GIT_OID_HEXSZ));
    if (!id) return std::nullopt;
    return id->to_git_oid();
}

// What a commit's header names: its tree, its parents and the committer's time.
struct CommitHeader {
    std::optional<git_oid> tree;
    std::vector<git_oid> parents;
    std::int64_t time = 0;
};

CommitHeader read_commit_header(std::string_view bytes) {
    CommitHeader out;
    const std::string_view header = bytes.substr(0, bytes.find("\n\n"));
    for (std::size_t start = 0; start < header.size();) {
        const auto end = std::min(header.find('\n', start), header.size());
        const std::string_view line = header.substr(start, end - start);
        start = end + 1;
        if (auto tree = header_id(line, "tree ")) {
            out.tree = tree;
        } else if (auto parent = header_id(line, "parent ")) {
            if (!git_oid_is_zero(&*parent)) out.parents.push_back(*parent);
        } else if (line.starts_with("committer ")) {
            // "... <mail> 1700000000 +0100": the number before the zone.
            const auto zone = line.rfind(' ');
            const auto stamp = zone == std::string_view::npos || zone == 0 ? std::string_view::npos : line.rfind(' ', zone - 1);
            if (stamp != std::string_view::npos) {
                const std::string_view digits = line.substr(stamp + 1, zone - stamp - 1);
                std::from_chars(digits.data(), digits.data() + digits.size(), out.time);
            }
        }
    }
    return out;
}

// The commits the repository's shallow file names: their parents are absent by design.
std::unordered_set<ObjectId> shallow_commits(git_repository& repo) {
    std::unordered_set<ObjectId> out;
    std::ifstream in(fs::path(git_repository_commondir(&repo)) / "shallow");
    for (std::string line; std::getline(in, line);)
        if (auto id = ObjectId::from_hex(line)) out.insert(*id);
    return out;
}

// git's `rev-list --objects <new tips> --not <existing tips>`, every object it lists required
// present: the commits newest first, those an existing tip reaches marked uninteresting as the walk
// finds them (and it goes on a little once only those are left, for clocks that went wrong, as
// git's limit_list does); the trees of the uninteresting parents of new commits marked
// uninteresting whole; then every tree and blob of the new commits and of new tips that is not
// marked, each required present.
class Walk {
public:
    Walk(git_repository& repo, git_odb* odb, const operations::CancellationFlag& cancel)
        : odb_(odb), cancel_(cancel), shallow_(shallow_commits(repo)) {}

    Connectivity run(const std::vector<git_oid>& tips, const std::vector<git_oid>& existing) {
        for (const git_oid& tip : existing) seed(tip, true, "an existing reference");
        for (const git_oid& tip : tips)
            if (!seed(tip, false, "a new tip")) return failed();
        if (!limit()) return failed();
        for (const ObjectId& id : new_commits_) {
            for (const git_oid& parent : commits_[id].parents) {
                const Commit& p = commits_[ObjectId::from_git_oid(parent)];
                if (p.uninteresting && p.tree && !mark_tree_uninteresting(*p.tree)) return failed();
            }
        }
        for (const ObjectId& id : new_commits_) {
            const Commit& commit = commits_[id];
            if (!commit.uninteresting && commit.tree)
                push(*commit.tree, GIT_OBJECT_TREE, "the tree of commit " + id.to_hex());
        }
        while (!pending_.empty()) {
            if (cancel_.is_set()) return {true, std::nullopt};
            const Pending next = std::move(pending_.back());
            pending_.pop_back();
            if (!visit(next)) return failed();
        }
        return {};
    }

private:
    struct Pending {
        git_oid id;
        git_object_t type;  // GIT_OBJECT_ANY: read it from the object
        std::string how;    // how it was reached, for the report
    };
    struct Commit {
        bool uninteresting = false;
        bool parsed = false;
        bool queued = false;    // put in the queue once
        bool in_queue = false;  // there now
        std::int64_t time = 0;
        std::optional<git_oid> tree;
        std::vector<git_oid> parents;
    };
    struct Queued {
        std::int64_t time;
        ObjectId id;
        bool operator<(const Queued& other) const { return time < other.time; }
    };

    Connectivity failed() { return missing_ ? Connectivity{false, std::move(missing_)} : Connectivity{true, std::nullopt}; }

    static std::string described(git_object_t type, const git_oid& id, const std::string& how) {
        const char* kind = type == GIT_OBJECT_ANY ? "object" : git_object_type2string(type);
        return fmt::format("{} {} ({})", kind, hex(id), how);
    }

    bool missing(git_object_t type, const git_oid& id, const std::string& how, std::string_view more = {}) {
        missing_ = described(type, id, how) + std::string(more);
        return false;
    }

    std::optional<std::string> read(const git_oid& id, git_object_t* type) {
        git_odb_object* raw = nullptr;
        if (git_odb_read(&raw, odb_, &id) < 0) {
            git_error_clear();
            return std::nullopt;
        }
        const OdbObjectHandle object(raw);
        *type = git_odb_object_type(raw);
        return std::string(static_cast<const char*>(git_odb_object_data(raw)), git_odb_object_size(raw));
    }

    // A tip through its tags: a commit to the commit walk; a tree or blob to the object walk, or
    // for an existing tip marked uninteresting. False when a new tip lacks an object.
    bool seed(const git_oid& tip, bool uninteresting, const std::string& how) {
        git_oid id = tip;
        std::string reached = how;
        for (int depth = 0; depth < 100; ++depth) {
            git_object_t type = GIT_OBJECT_ANY;
            const auto bytes = read(id, &type);
            if (!bytes) {
                if (uninteresting) return true;
                return git_odb_exists(odb_, &id) == 1 ? missing(GIT_OBJECT_ANY, id, reached, ", which cannot be read")
                                                      : missing(GIT_OBJECT_ANY, id, reached);
            }
            if (type == GIT_OBJECT_TAG) {
                const auto target = header_id(std::string_view(*bytes).substr(0, bytes->find('\n')), "object ");
                if (!target) return uninteresting || missing(GIT_OBJECT_TAG, id, reached, ", which names no object");
                reached = "the object of tag " + hex(id);
                id = *target;
                continue;
            }
            if (type == GIT_OBJECT_COMMIT) {
                const ObjectId key = ObjectId::from_git_oid(id);
                parse(key, *bytes);
                if (uninteresting) mark_uninteresting(key);
                enqueue(key);
            } else if (uninteresting) {
                marked_.insert(ObjectId::from_git_oid(id));
            } else {
                push(id, type, reached);
            }
            return true;
        }
        return uninteresting || missing(GIT_OBJECT_TAG, tip, how, ", a chain of tags too deep to follow");
    }

    void parse(const ObjectId& id, std::string_view bytes) {
        Commit& commit = commits_[id];
        if (commit.parsed) return;
        CommitHeader header = read_commit_header(bytes);
        commit.parsed = true;
        commit.time = header.time;
        commit.tree = header.tree;
        if (!shallow_.contains(id)) commit.parents = std::move(header.parents);
    }

    // Reads the commit `id` if it is not read yet; false when it is not there (or no commit).
    bool load(const ObjectId& id) {
        if (commits_[id].parsed) return true;
        git_object_t type = GIT_OBJECT_ANY;
        const auto bytes = read(id.to_git_oid(), &type);
        if (!bytes || type != GIT_OBJECT_COMMIT) return false;
        parse(id, *bytes);
        return true;
    }

    void enqueue(const ObjectId& id) {
        Commit& commit = commits_[id];
        if (commit.queued) return;
        commit.queued = commit.in_queue = true;
        if (!commit.uninteresting) ++interesting_queued_;
        queue_.push(Queued{commit.time, id});
    }

    // git's mark_parents_uninteresting: the commit and every ancestor the walk knows of.
    void mark_uninteresting(const ObjectId& start) {
        std::vector<ObjectId> stack{start};
        while (!stack.empty()) {
            const ObjectId id = stack.back();
            stack.pop_back();
            Commit& commit = commits_[id];
            if (commit.uninteresting) continue;
            commit.uninteresting = true;
            if (commit.in_queue) --interesting_queued_;
            for (const git_oid& parent : commit.parents) stack.push_back(ObjectId::from_git_oid(parent));
        }
    }

    // The commit walk, newest first, until only uninteresting commits are left and none of them is
    // newer than the last new commit (then a few more). A new commit's parent must be there.
    bool limit() {
        constexpr int kSlop = 5;
        int slop = kSlop;
        std::int64_t last_new = std::numeric_limits<std::int64_t>::max();
        while (!queue_.empty()) {
            if (cancel_.is_set()) return false;
            const ObjectId id = queue_.top().id;
            queue_.pop();
            Commit& commit = commits_[id];
            commit.in_queue = false;
            if (commit.uninteresting) {
                for (const git_oid& parent : commit.parents) {
                    const ObjectId key = ObjectId::from_git_oid(parent);
                    if (!load(key)) continue;  // what existing references reach need not be whole here
                    mark_uninteresting(key);
                    enqueue(key);
                }
                const bool newer_left = !queue_.empty() && queue_.top().time >= last_new;
                slop = interesting_queued_ > 0 || newer_left ? kSlop : slop - 1;
                if (slop == 0) break;
                continue;
            }
            --interesting_queued_;
            new_commits_.push_back(id);
            last_new = commit.time;
            for (const git_oid& parent : std::vector<git_oid>(commit.parents)) {
                const ObjectId key = ObjectId::from_git_oid(parent);
                if (!load(key)) {
                    if (commits_[key].uninteresting) continue;
                    return missing(GIT_OBJECT_COMMIT, parent, "a parent of commit " + id.to_hex());
                }
                enqueue(key);
            }
        }
        std::erase_if(new_commits_, [&](const ObjectId& id) { return commits_[id].uninteresting; });
        return true;
    }

    // Entries: "<mode> <name>\0<20 bytes>"; each subtree and blob, gitlinks (commits of another
    // repository) left out. False when the tree is cut short.
    template <class F>
    static bool each_entry(std::string_view bytes, F&& f) {
        for (std::size_t at = 0; at < bytes.size();) {
            const auto space = bytes.find(' ', at);
            const auto nul = space == std::string_view::npos ? space : bytes.find('\0', space);
            if (nul == std::string_view::npos || nul + 1 + GIT_OID_RAWSZ > bytes.size()) return false;
            const std::string_view mode = bytes.substr(at, space - at);
            const std::string_view name = bytes.substr(space + 1, nul - space - 1);
            git_oid entry;
            git_oid_fromraw(&entry, reinterpret_cast<const unsigned char*>(bytes.data() + nul + 1));
            at = nul + 1 + GIT_OID_RAWSZ;
            if (mode == "160000") continue;
            f(entry, mode == "40000" ? GIT_OBJECT_TREE : GIT_OBJECT_BLOB, name);
        }
        return true;
    }

    // git's mark_tree_uninteresting: the tree and everything in it, as far as it is there.
    bool mark_tree_uninteresting(const git_oid& root) {
        std::vector<git_oid> stack{root};
        while (!stack.empty()) {
            if (cancel_.is_set()) return false;
            const git_oid id = stack.back();
            stack.pop_back();
            if (!marked_.insert(ObjectId::from_git_oid(id)).second) continue;
            git_object_t type = GIT_OBJECT_ANY;
            const auto bytes = read(id, &type);
            if (!bytes || type != GIT_OBJECT_TREE) continue;
            each_entry(*bytes, [&](const git_oid& entry, git_object_t kind, std::string_view) {
                if (kind == GIT_OBJECT_TREE) stack.push_back(entry);
                else marked_.insert(ObjectId::from_git_oid(entry));
            });
        }
        return true;
    }

    void push(const git_oid& id, git_object_t type, std::string how) {
        const ObjectId key = ObjectId::from_git_oid(id);
        if (marked_.contains(key) || !seen_.insert(key).second) return;
        pending_.push_back(Pending{id, type, std::move(how)});
    }

    bool visit(const Pending& p) {
        if (p.type == GIT_OBJECT_BLOB) return git_odb_exists(odb_, &p.id) == 1 || missing(p.type, p.id, p.how);
        git_object_t type = GIT_OBJECT_ANY;
        const auto bytes = read(p.id, &type);
        if (!bytes)
            return git_odb_exists(odb_, &p.id) == 1 ? missing(p.type, p.id, p.how, ", which cannot be read")
                                                    : missing(p.type, p.id, p.how);
        if (type != GIT_OBJECT_TREE) return true;  // a new tip's blob
        const bool whole = each_entry(*bytes, [&](const git_oid& entry, git_object_t kind, std::string_view name) {
            push(entry, kind, fmt::format("{} in tree {}", name, hex(p.id)));
        });
        if (!whole) missing_ = fmt::format("tree {} is cut short", hex(p.id));
        return whole;
    }

    git_odb* odb_;
    const operations::CancellationFlag& cancel_;
    std::unordered_set<ObjectId> shallow_;
    std::unordered_map<ObjectId, Commit> commits_;
    std::priority_queue<Queued> queue_;
    std::size_t interesting_queued_ = 0;
    std::vector<ObjectId> new_commits_;
    std::unordered_set<ObjectId> marked_;  // trees and blobs the existing references reach
    std::unordered_set<ObjectId> seen_;
    std::vector<Pending> pending_;
    std::optional<std::string> missing_;
};

}  // namespace

Connectivity check_connected(git_repository& repo, const std::vector<git_oid>& tips,
                             const std::vector<git_oid>& existing, const operations::CancellationFlag& cancel) {
    git_odb* raw_odb = nullptr;
    if (git_repository_odb(&raw_odb, &repo) < 0) {
        git_error_clear();
        return {false, "the object database cannot be opened"};
    }
    const OdbHandle odb(raw_odb);
    return Walk(repo, raw_odb, cancel).run(tips, existing);
}

std::vector<git_oid> reference_tips(git_repository& repo) {
    std::vector<git_oid> tips;
    const auto add = [](git_reference* ref, void* payload) -> int {
        git_reference* resolved = nullptr;
        if (git_reference_resolve(&resolved, ref) == 0) {
            if (const git_oid* id = git_reference_target(resolved)) static_cast<std::vector<git_oid>*>(payload)->push_back(*id);
            git_reference_free(resolved);
        } else {
            git_error_clear();  // a symbolic reference to nothing (an unborn HEAD) names no object
        }
        git_reference_free(ref);
        return 0;
    };
    if (git_reference_foreach(&repo, add, &tips) < 0) git_error_clear();
    return tips;
}

std::string missing_objects_text(const std::string& url, const std::string& missing) {
    return fmt::format("{} did not send all necessary objects: {} is missing.", url, missing);
}

std::string unconnected_text(const std::string& url, const std::string& missing) {
    return missing_objects_text(url, missing) + " Nothing was updated.";
}

}  // namespace git_logic::remotes
