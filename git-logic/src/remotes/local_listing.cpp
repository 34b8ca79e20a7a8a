/*
 * Reads the references of a repository on disk into the form of listing that libgit2 gives for a
 * remote. HEAD comes first, then the other references sorted by name, with an annotated tag
 * followed by its peeled line. References that don't resolve and names that git refuses are left
 * out, so that one of them can't fail the whole listing.
 */
#include "git_logic/remotes/local_listing.hpp"

#include <algorithm>
#include <optional>

#include "git_logic/remotes/funny_refs.hpp"
#include "git_logic/repository/git_handles.hpp"

namespace git_logic::remotes {

void LocalListing::add(std::string name, const git_oid& id, std::string symref_target) {
    // Each entry has its own heap block: the head points into the entry's strings and pointers_
    // points at the head, so neither may move when the vectors grow.
    auto entry = std::make_unique<Entry>();
    entry->name = std::move(name);
    entry->symref_target = std::move(symref_target);
    entry->head.oid = id;
    entry->head.name = entry->name.data();
    entry->head.symref_target = entry->symref_target.empty() ? nullptr : entry->symref_target.data();
    pointers_.push_back(&entry->head);
    entries_.push_back(std::move(entry));
}

LocalListing LocalListing::of(git_repository* source, const char* log_target) {
    LocalListing out;
    const auto list = [&](const std::string& name) {
        git_reference* raw = nullptr;
        if (git_reference_lookup(&raw, source, name.c_str()) < 0) {
            git_error_clear();
            return;
        }
        const repository::ReferenceHandle ref(raw);
        git_reference* raw_resolved = nullptr;
        if (git_reference_resolve(&raw_resolved, raw) < 0) {  // a symbolic one that names nothing
            git_error_clear();
            return;
        }
        const repository::ReferenceHandle resolved(raw_resolved);
        const git_oid id = *git_reference_target(raw_resolved);
        // The name stays the one asked for while the id is the resolved one: a HEAD on main is
        // listed with main's commit and refs/heads/main as its symref target.
        out.add(name, id,
                git_reference_type(raw) == GIT_REFERENCE_SYMBOLIC ? git_reference_symbolic_target(raw) : "");
        git_object* raw_object = nullptr;
        // Only a tag object passes this lookup. For a commit the failure is the normal end, with
        // its plain line already added.
        if (git_object_lookup(&raw_object, source, &id, GIT_OBJECT_TAG) < 0) {
            git_error_clear();
            return;
        }
        const repository::ObjectHandle tag(raw_object);
        git_object* raw_peeled = nullptr;
        if (git_tag_peel(&raw_peeled, reinterpret_cast<git_tag*>(raw_object)) < 0) {
            git_error_clear();
            return;
        }
        const repository::ObjectHandle peeled(raw_peeled);
        out.add(name + "^{}", *git_object_id(raw_peeled), "");
    };
    list("HEAD");

    std::vector<std::string> names;
    git_reference_iterator* raw_iter = nullptr;
    if (git_reference_iterator_new(&raw_iter, source) == 0) {
        const repository::ReferenceIteratorHandle iter(raw_iter);
        // The iterator owns the name, so the loop copies it at once.
        const char* name = nullptr;
        while (git_reference_next_name(&name, raw_iter) == 0) names.emplace_back(name);
    }
    // The loop ends on a nonzero code even when all names were read.
    git_error_clear();
    std::ranges::sort(names);
    for (const auto& name : names) {
        if (const auto refusal = funny_ref_refusal(name)) {
            if (log_target) log_funny_ref(log_target, name, *refusal);
            continue;
        }
        list(name);
    }
    return out;
}

}  // namespace git_logic::remotes
