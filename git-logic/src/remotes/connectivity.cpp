/*
 * Checks that the packs a transfer added hold everything the new tips reach, stopping at objects
 * found only outside those packs. check_connected opens the added packs as a database of their
 * own, beside the full one, and Walk follows commits, trees and tags from the tips through it. The
 * tips can come from fetched_tips, which picks them out of the remote's listing, or from
 * reference_tips, which reads the repository's references. The list given as packs_before decides
 * which packs count as added, so it has to be taken before the transfer starts.
 */
#include "git_logic/remotes/connectivity.hpp"

#include <fmt/format.h>
#include <git2/sys/odb_backend.h>

#include <algorithm>
#include <filesystem>
#include <string_view>
#include <unordered_set>

#include "git_logic/objects/pack_set.hpp"
#include "git_logic/repository/git_handles.hpp"
#include "shared_contracts/object_id.hpp"

namespace git_logic::remotes {

namespace {

namespace fs = std::filesystem;
using repository::OdbHandle;
using shared_contracts::ObjectId;
using OdbObjectHandle = repository::GitHandle<git_odb_object, git_odb_object_free>;

struct Pending {
    git_oid id;
    git_object_t type;  // GIT_OBJECT_ANY: read it from the object
    std::string how;    // how it was reached, for the report
};

// Depth-first walk over an explicit stack, so a long history costs heap memory rather than call
// depth. It borrows both databases and the cancellation flag, which must outlive it.
class Walk {
public:
    Walk(git_odb* all, git_odb* brought, const operations::CancellationFlag& cancel)
        : all_(all), brought_(brought), cancel_(cancel) {}

    Connectivity run(const std::vector<git_oid>& tips) {
        for (const git_oid& tip : tips) push(tip, GIT_OBJECT_ANY, "a new tip");
        while (!pending_.empty()) {
            // Cancellation is reported in the first member with nothing missing, so a caller has
            // to test that member before reading an absent second one as connected.
            if (cancel_.is_set()) return {true, std::nullopt};
            Pending next = std::move(pending_.back());
            pending_.pop_back();
            if (auto missing = visit(next)) return {false, std::move(missing)};
        }
        return {};
    }

private:
    void push(const git_oid& id, git_object_t type, std::string how) {
        // An id is queued once; without this, trees shared by many commits would be walked again
        // for every one of them.
        if (!seen_.insert(ObjectId::from_git_oid(id)).second) return;
        pending_.push_back(Pending{id, type, std::move(how)});
    }

    static std::string hex(const git_oid& id) { return ObjectId::from_git_oid(id).to_hex(); }

    static std::string described(const Pending& p) {
        const char* kind = p.type == GIT_OBJECT_ANY ? "object" : git_object_type2string(p.type);
        return fmt::format("{} {} ({})", kind, hex(p.id), p.how);
    }

    std::optional<std::string> visit(const Pending& p) {
        // The added packs are asked first: an object that is in both places is still walked,
        // because its presence in a new pack says nothing about what it refers to.
        if (git_odb_exists(brought_, &p.id) != 1) {
            // Stored before the transfer: taken as complete, as git takes what its references reach.
            if (git_odb_exists(all_, &p.id) == 1) return std::nullopt;
            return described(p);
        }
        // For an entry queued as a blob, being present is enough, so its content is not read.
        if (p.type == GIT_OBJECT_BLOB) return std::nullopt;  // there; nothing further to reach
        git_odb_object* raw = nullptr;
        if (git_odb_read(&raw, brought_, &p.id) < 0) {
            git_error_clear();
            return described(p) + ", which cannot be read";
        }
        const OdbObjectHandle object(raw);
        const std::string_view bytes(static_cast<const char*>(git_odb_object_data(raw)), git_odb_object_size(raw));
        switch (git_odb_object_type(raw)) {
            case GIT_OBJECT_COMMIT: return commit(p.id, bytes);
            case GIT_OBJECT_TREE: return tree(p.id, bytes);
            case GIT_OBJECT_TAG: return tag(p.id, bytes);
            default: return std::nullopt;
        }
    }

    // The id after `prefix` at the start of a header line, if it is one.
    static std::optional<git_oid> header_id(std::string_view line, std::string_view prefix) {
        if (!line.starts_with(prefix) || line.size() < prefix.size() + GIT_OID_HEXSZ) return std::nullopt;
        const auto id = ObjectId::from_hex(line.substr(prefix.size(), GIT_OID_HEXSZ));
        if (!id) return std::nullopt;
        return id->to_git_oid();
    }

    std::optional<std::string> commit(const git_oid& id, std::string_view bytes) {
        // Only the part before the first blank line is scanned, so a message line that starts with
        // "parent " is not taken for a header.
        const std::string_view header = bytes.substr(0, bytes.find("\n\n"));
        for (std::size_t start = 0; start < header.size();) {
            const auto end = std::min(header.find('\n', start), header.size());
            const std::string_view line = header.substr(start, end - start);
            start = end + 1;
            if (auto tree = header_id(line, "tree ")) push(*tree, GIT_OBJECT_TREE, "the tree of commit " + hex(id));
            else if (auto parent = header_id(line, "parent "); parent && !git_oid_is_zero(&*parent))
                push(*parent, GIT_OBJECT_COMMIT, "a parent of commit " + hex(id));
        }
        return std::nullopt;
    }

    std::optional<std::string> tag(const git_oid& id, std::string_view bytes) {
        if (auto target = header_id(bytes.substr(0, bytes.find('\n')), "object "))
            push(*target, GIT_OBJECT_ANY, "the object of tag " + hex(id));
        return std::nullopt;
    }

    // Entries: "<mode> <name>\0<20 bytes>".
    std::optional<std::string> tree(const git_oid& id, std::string_view bytes) {
        for (std::size_t at = 0; at < bytes.size();) {
            const auto space = bytes.find(' ', at);
            const auto nul = space == std::string_view::npos ? space : bytes.find('\0', space);
            // Bounds are checked before the id is read. For "100644 a" the space is at 6 and the
            // NUL at 8, so the id fills 9 to 28 and the entry needs 29 bytes; the next one starts
            // at 29.
            if (nul == std::string_view::npos || nul + 1 + GIT_OID_RAWSZ > bytes.size())
                return fmt::format("tree {} is cut short", hex(id));
            const std::string_view mode = bytes.substr(at, space - at);
            const std::string_view name = bytes.substr(space + 1, nul - space - 1);
            git_oid entry;
            git_oid_fromraw(&entry, reinterpret_cast<const unsigned char*>(bytes.data() + nul + 1));
            at = nul + 1 + GIT_OID_RAWSZ;
            if (mode == "160000") continue;  // a gitlink: a commit of another repository
            // Any remaining mode but a directory's is queued as a blob, symbolic links and
            // executables included.
            const git_object_t type = mode == "40000" ? GIT_OBJECT_TREE : GIT_OBJECT_BLOB;
            push(entry, type, fmt::format("{} in tree {}", name, hex(id)));
        }
        return std::nullopt;
    }

    git_odb* all_;
    git_odb* brought_;
    const operations::CancellationFlag& cancel_;
    std::vector<Pending> pending_;
    std::unordered_set<ObjectId> seen_;
};

}  // namespace

std::vector<std::string> pack_indexes(git_repository& repo) {
    return objects::pack_index_paths((fs::path(git_repository_commondir(&repo)) / "objects").string());
}

Connectivity check_connected(git_repository& repo, const std::vector<git_oid>& tips,
                             const std::vector<std::string>& packs_before, const operations::CancellationFlag& cancel) {
    git_odb* raw_all = nullptr;
    if (git_repository_odb(&raw_all, &repo) < 0) {
        git_error_clear();
        return {false, "the object database cannot be opened"};
    }
    const OdbHandle all(raw_all);
    git_odb* raw_brought = nullptr;
    if (git_odb_new(&raw_brought) < 0) {
        git_error_clear();
        return {false, "the object database cannot be opened"};
    }
    const OdbHandle brought(raw_brought);
    for (const std::string& index : pack_indexes(repo)) {
        // The binary search needs packs_before in ascending order; on an unsorted list, old packs
        // could be taken for added ones.
        if (std::binary_search(packs_before.begin(), packs_before.end(), index)) continue;
        git_odb_backend* backend = nullptr;
        // Once added, the backend belongs to the database; if adding fails it is still owned here
        // and has to be freed by hand.
        if (git_odb_backend_one_pack(&backend, index.c_str()) < 0 || git_odb_add_backend(raw_brought, backend, 1) < 0) {
            if (backend) backend->free(backend);
            git_error_clear();
            return {false, fmt::format("the pack {} the transfer wrote cannot be read", index)};
        }
    }
    return Walk(raw_all, raw_brought, cancel).run(tips);
}

std::vector<git_oid> fetched_tips(git_repository& repo, git_remote* remote, const std::vector<std::string>& refspecs,
                                  git_remote_autotag_option_t tags) {
    using RefspecHandle = repository::RefspecHandle;
    std::vector<RefspecHandle> specs;
    for (const std::string& text : refspecs) {
        git_refspec* spec = nullptr;
        if (git_refspec_parse(&spec, text.c_str(), 1) == 0) specs.emplace_back(spec);
        else git_error_clear();
    }
    const git_remote_head** heads = nullptr;
    size_t count = 0;
    // The listing exists only once the remote has been connected; when it cannot be had, the
    // result is empty.
    if (git_remote_ls(&heads, &count, remote) < 0) {
        git_error_clear();
        return {};
    }
    git_odb* raw_odb = nullptr;
    // On failure the handle stays empty, and the automatic tag rule below then matches nothing.
    if (git_repository_odb(&raw_odb, &repo) < 0) git_error_clear();
    const OdbHandle odb(raw_odb);
    std::vector<git_oid> tips;
    for (size_t i = 0; i < count; ++i) {
        const std::string_view name = heads[i]->name;
        if (name.ends_with("^{}")) continue;
        bool wanted = std::any_of(specs.begin(), specs.end(),
                                  [&](const RefspecHandle& spec) { return git_refspec_src_matches(spec.get(), heads[i]->name) == 1; });
        // A tag no refspec matches is still wanted when all tags are downloaded, or in automatic
        // mode when the database holds the object it names at the time of this call.
        if (!wanted && name.starts_with("refs/tags/"))
            wanted = tags == GIT_REMOTE_DOWNLOAD_TAGS_ALL ||
                     (tags == GIT_REMOTE_DOWNLOAD_TAGS_AUTO && odb && git_odb_exists(odb.get(), &heads[i]->oid) == 1);
        if (wanted) tips.push_back(heads[i]->oid);
    }
    return tips;
}

// Ids are gathered as they come, so two references on one commit give it twice; Walk drops the
// repeat.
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
        // git_reference_foreach hands each reference over to the callback, so it is freed here on
        // both paths; returning 0 keeps the iteration going.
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
