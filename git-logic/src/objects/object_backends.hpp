#pragma once
// The object database backends of ours that the opener puts in every repository's object
// database (object_readers.cpp), each for the objects folder `objects` (ending in '/').
#include <git2.h>

#include <string>

namespace git_logic::objects {

// Reads loose objects, failing clearly on a corrupt one (loose_objects.cpp).
git_odb_backend* new_loose_reader(std::string objects);
// Follows the delta bases of an object found in a pack before libgit2 reads it, and refuses a
// chain that loops (delta_chains.cpp).
git_odb_backend* new_delta_chain_check(std::string objects);

}  // namespace git_logic::objects
