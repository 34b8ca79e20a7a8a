/*
 * Passes an id on to each pack of the repository's store as a hint, and does nothing without a
 * store.
 */
#include "git_logic/objects/object_prefetch.hpp"

#include "object_backends.hpp"
#include "packs.hpp"

namespace git_logic::objects {

ObjectPrefetch::ObjectPrefetch(git_repository* repository) : packs_(pack_set_of(repository)) {}

void ObjectPrefetch::operator()(const git_oid& id) const {
    if (packs_ == nullptr) return;
    for (const auto& pack : packs_->packs()) pack->prefetch(id);
}

}  // namespace git_logic::objects
