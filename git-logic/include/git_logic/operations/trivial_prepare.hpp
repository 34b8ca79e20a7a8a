#pragma once
// The prepare step shared by reset, merge and rebase: the two reference names of the
// request, unchanged, become the plan. No Git work, no log line, no failure.
#include "git_logic/operations/operation.hpp"

namespace git_logic::operations {

template <class Args>
Result<Args> trivial_prepare(Args args) {
    return args;
}

}  // namespace git_logic::operations
