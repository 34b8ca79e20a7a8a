#pragma once
// The objects a rewrite creates, kept in memory and written to the repository at the end.
//
// A replay of a thousand commits writes a few thousand trees and commits. Written to disk one
// by one, each costs a compression, a file, a look for an existing copy that rescans the pack
// folder, and a read back from disk by the next step. In a batch they stay in memory, readable
// at once, until `flush` writes them all as loose objects. Nothing refers to them before the
// branch moves, so a batch dropped unflushed (a cancel, a failure) leaves the repository as it
// was.
#include <git2.h>

#include <memory>

#include "shared_contracts/error.hpp"

namespace git_logic::commits {

class ObjectBatch {
public:
    // A second handle on `repository` whose object writes stay in memory; its reads see the
    // repository's objects and the batch's own.
    static shared_contracts::Result<ObjectBatch> begin(git_repository* repository);

    ObjectBatch(ObjectBatch&&) noexcept;
    ObjectBatch& operator=(ObjectBatch&&) noexcept;
    ~ObjectBatch();

    git_repository* repository() const;

    // Writes every object of the batch to the repository's object folder (none when the batch
    // is empty) and empties the batch.
    shared_contracts::Result<void> flush();

    struct State;

private:
    explicit ObjectBatch(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace git_logic::commits
