#pragma once
// For a caller that reads many objects in an order it knows ahead (a checkout's blobs): asks the
// processor to load where the look-up of the next one goes first in each open pack index (its
// first probe, the offset beside it, the mark of its checked chain of delta bases), so that the
// read that follows does not wait on memory for it. Reads nothing and changes nothing.
#include <git2.h>

namespace git_logic::objects {

class PackSet;

class ObjectPrefetch {
public:
    ObjectPrefetch() = default;
    // The packs of `repository`'s own objects folder; nothing is asked for where it has no store of ours.
    explicit ObjectPrefetch(git_repository* repository);
    void operator()(const git_oid& id) const;

private:
    PackSet* packs_ = nullptr;
};

}  // namespace git_logic::objects
