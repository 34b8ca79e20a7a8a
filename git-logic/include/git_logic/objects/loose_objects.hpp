#pragma once
// Loose objects read by a reader of our own, put ahead of libgit2's in every repository's object
// database by the one opener (object_readers.hpp). libgit2 1.5's own loops forever on a truncated
// loose object (an operation that reads one never ends) and writes past its buffer for one whose
// header declares less than it holds. This one (loose_file.hpp) reads the header from a small
// first read, inflates the content into a buffer of the size the header declares, and fails
// with a clear error on an object that is cut short, longer than it declares, damaged or not a
// zlib stream at all (libgit2 hangs on one of git's long-gone uncompressed form, which git
// itself no longer reads). libgit2's loose reader is never asked: it only writes.
#include <git2.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace git_logic::objects {

// The header of a loose object, "<type> <size>" and a NUL, at the start of its inflated bytes.
struct LooseHeader {
    git_object_t type = GIT_OBJECT_INVALID;
    std::uint64_t size = 0;   // as it declares
    std::size_t length = 0;   // its bytes, the NUL included
};
// The header at the start of `inflated`, as git reads one (a known type, a decimal size without
// leading zeros); nothing where it is not one, or not all there.
std::optional<LooseHeader> parse_loose_header(std::string_view inflated);

// The file of the loose object `id` in the objects folder `objects`.
std::string loose_object_path(std::string_view objects, const git_oid& id);

}  // namespace git_logic::objects
