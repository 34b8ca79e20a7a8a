#pragma once
// What a repository on this computer lists to a fetch, as git's upload-pack lists it: HEAD, then
// every reference by name, each annotated tag followed by its peeled "^{}" entry. A reference
// whose name git refuses (check_refname_format: "a..b", "@{1}", a control byte, "end.", also
// in packed-refs) is left out with git's "Ignoring funny ref" warning; libgit2's local
// transport looks every name up and fails the whole fetch on the first such one.
#include <git2.h>

#include <memory>
#include <string>
#include <vector>

namespace git_logic::remotes {

class LocalListing {
public:
    // The listing of `source`; funny names logged to `log_target` (when given).
    static LocalListing of(git_repository* source, const char* log_target);

    const git_remote_head** heads() { return pointers_.data(); }
    std::size_t size() const { return pointers_.size(); }

private:
    struct Entry {
        git_remote_head head{};
        std::string name;
        std::string symref_target;
    };
    void add(std::string name, const git_oid& id, std::string symref_target);

    std::vector<std::unique_ptr<Entry>> entries_;
    std::vector<const git_remote_head*> pointers_;
};

}  // namespace git_logic::remotes
