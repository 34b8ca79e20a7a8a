/*
 * Works out, from a remote's reference listing and the local object store, which tags a fetch
 * could add and which tags exist locally. For annotated tags the listing is read twice: first to
 * map each tag to the object it finally names, then to choose the tags whose own object is missing
 * while that final object is present. A failed lookup gives an empty or negative answer instead of
 * an error, and libgit2's stored error is cleared so that it can't be taken for a later one.
 */
#include "git_logic/remotes/followed_tags.hpp"

#include <string_view>
#include <unordered_map>

#include "git_logic/repository/git_handles.hpp"

namespace git_logic::remotes {

namespace {

constexpr std::string_view kTagPrefix = "refs/tags/";
constexpr std::string_view kPeeledSuffix = "^{}";

bool reference_exists(git_repository* repository, const std::string& name) {
    git_oid id;
    const int rc = git_reference_name_to_id(&id, repository, name.c_str());
    // A missing reference is an ordinary answer here. Any other failure also counts as absent.
    if (rc < 0) git_error_clear();
    return rc == 0;
}

// Some refspec of the fetch takes the remote's reference `name`.
bool taken_by(const std::vector<std::string>& refspecs, const std::string& name) {
    for (const std::string& text : refspecs) {
        git_refspec* raw = nullptr;
        // The 1 parses the text as a fetch refspec, so its source side is the remote's name. Text
        // that doesn't parse takes nothing.
        if (git_refspec_parse(&raw, text.c_str(), 1) < 0) {
            git_error_clear();
            continue;
        }
        const bool matches = git_refspec_src_matches(raw, name.c_str()) != 0;
        git_refspec_free(raw);
        if (matches) return true;
    }
    return false;
}

}  // namespace

std::vector<std::string> followed_tag_refspecs(git_remote* remote, git_repository* repository,
                                               const std::vector<std::string>& refspecs) {
    const git_remote_head** heads = nullptr;
    size_t count = 0;
    git_odb* raw_odb = nullptr;
    if (git_remote_ls(&heads, &count, remote) < 0 || git_repository_odb(&raw_odb, repository) < 0) {
        git_error_clear();
        return {};
    }
    repository::OdbHandle odb(raw_odb);

    // What each annotated tag names at the end of its chain, as the remote lists it.
    std::unordered_map<std::string, git_oid> peeled;
    for (size_t i = 0; i < count; ++i) {
        // An annotated tag has two lines: refs/tags/v1 with the tag object and refs/tags/v1^{}
        // with what it names. The second is stored under refs/tags/v1.
        const std::string_view name = heads[i]->name;
        if (name.starts_with(kTagPrefix) && name.ends_with(kPeeledSuffix))
            peeled.emplace(std::string(name.substr(0, name.size() - kPeeledSuffix.size())), heads[i]->oid);
    }
    std::vector<std::string> followed;
    for (size_t i = 0; i < count; ++i) {
        const std::string name = heads[i]->name;
        // A lightweight tag has no peeled line; libgit2 follows those itself.
        const auto target = peeled.find(name);
        if (target == peeled.end()) continue;  // names git refuses are out of the listing (funny_refs.hpp)
        // With v1's commit already here and its tag object not, v1 is followed; if the commit is
        // missing too, it is passed over.
        if (git_odb_exists(odb.get(), &heads[i]->oid) == 1 || git_odb_exists(odb.get(), &target->second) != 1) continue;
        // An existing local tag is left as it is, and a name that a refspec already takes isn't
        // asked for twice.
        if (reference_exists(repository, name) || taken_by(refspecs, name)) continue;
        followed.push_back(name + ":" + name);
    }
    return followed;
}

std::vector<std::string> absent_tags(git_remote* remote, git_repository* repository) {
    const git_remote_head** heads = nullptr;
    size_t count = 0;
    if (git_remote_ls(&heads, &count, remote) < 0) {
        git_error_clear();
        return {};
    }
    std::vector<std::string> absent;
    for (size_t i = 0; i < count; ++i) {
        const std::string name = heads[i]->name;
        // Peeled lines are no references of their own, so they are left out.
        if (name.starts_with(kTagPrefix) && !name.ends_with(kPeeledSuffix) && !reference_exists(repository, name))
            absent.push_back(name);
    }
    return absent;
}

std::vector<std::string> present_tags(git_repository* repository, const std::vector<std::string>& tags) {
    std::vector<std::string> present;
    for (const auto& name : tags)
        if (reference_exists(repository, name)) present.push_back(name);
    return present;
}

}  // namespace git_logic::remotes
