#pragma once
// The `working-tree-encoding` attribute on the way to the working tree: the stored UTF-8 text
// re-encoded as git re-encodes it (iconv; "UTF-16LE-BOM" and "UTF-16BE-BOM" as a byte-order mark
// and that byte order; "UTF-16" as the C library writes it, with its mark).
#include <optional>
#include <string>
#include <string_view>

namespace git_logic::filters {

// Whether the attribute's value asks for a conversion at all (not unset, not UTF-8).
bool names_other_encoding(const char* value);

// `text` (UTF-8) in `encoding`; nothing when the encoding is unknown or the text does not
// convert (git then writes the stored bytes, and says so).
std::optional<std::string> encode_for_worktree(std::string_view text, const std::string& encoding);

// The other way, as git reads a file for the object database: `bytes` in `encoding` as UTF-8;
// nothing when they do not convert, or a byte-order mark is missing where the encoding needs
// one ("UTF-16", "UTF-32") or present where it names the order itself ("UTF-16LE", ...).
std::optional<std::string> decode_from_worktree(std::string_view bytes, const std::string& encoding);

// Registers the conversion towards the object database with libgit2 (priority between ident
// and the filter drivers, so that a driver's clean output is decoded, as in git); called once,
// by ensure_libgit2. Status, staging and commits then read such files as git reads them.
void register_encoding_filter();

}  // namespace git_logic::filters
