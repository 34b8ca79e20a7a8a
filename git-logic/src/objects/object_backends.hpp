#pragma once
// The object database backend of ours that the opener puts in every repository's object
// database (object_readers.cpp), one for its objects folder and one for each alternate
// (object_store.cpp), and the loose reader it reads loose objects with (loose_objects.cpp).
#include <git2.h>

#include <cstddef>
#include <string>

namespace git_logic::objects {

// Reads every object of the objects folder `objects` (ending in '/'): from its packs, once
// their indexes and packs were found sound and an entry's chain of delta bases ends (read by
// libgit2's reader of that one pack), else as a loose object, read here. What is refused is an
// error, never passed on.
git_odb_backend* new_object_store(std::string objects);

// Writes the packs a fetch receives into the pack folder of `objects` (ending in '/'), with their
// indexes (received_pack_writer.cpp); nothing else.
git_odb_backend* new_pack_writer(std::string objects);

class PackSet;
// The pack set of the object store of `repository`'s own objects folder; none when its object
// database has no store of ours.
PackSet* pack_set_of(git_repository* repository);

// Reads the loose object `id` of `objects`: its type and size, and with `data` its content
// (allocated for libgit2 through `backend`). GIT_ENOTFOUND when there is none.
int read_loose_object(const std::string& objects, git_odb_backend* backend, const git_oid* id, git_object_t* type,
                      std::size_t* size, void** data);
// The loose objects of `objects` whose ids start with the first `hex_length` hex digits of
// `prefix`: how many (at most `limit`), the first in `first`.
std::size_t find_loose_prefix(const std::string& objects, const git_oid& prefix, std::size_t hex_length,
                              git_oid* first, std::size_t limit);

}  // namespace git_logic::objects
