// What the writer's files share: the calls that make, exchange and look at one entry of a folder
// (through the folder's descriptor, never by path), and how their failures read.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "git_logic/worktree/streamed_conversion.hpp"
#include "shared_contracts/error.hpp"

namespace git_logic::worktree::writer_entries {

shared_contracts::BackendError io_failure(std::string_view what, std::string_view path, int err);

int create_file(int dir, const char* temporary, std::string_view bytes, std::uint32_t mode, struct stat& made);
int create_streamed_file(int dir, const char* temporary, ContentStream& stream, std::uint32_t mode, struct stat& made,
                         std::string& failure);
int create_link(int dir, const char* temporary, const std::string& target, struct stat& made);
int replace_name(int dir, const char* temporary, const char* leaf, bool occupied, std::string* aside = nullptr,
                 struct stat* kept = nullptr);
int replace_expected_file(int dir, const char* temporary, const char* leaf, std::string* aside = nullptr,
                          struct stat* kept = nullptr);
bool holds_what_was_made(int dir, const char* leaf, struct stat& made);

// Whether `name` of `holder` is the entry `dev`/`ino` (never through a link).
bool stands_at(int holder, const std::string& name, dev_t dev, ino_t ino);
// As stands_at, where an inode of 0 (nothing was kept) is never the entry.
bool is_entry(int dir, const char* name, dev_t dev, ino_t ino);

shared_contracts::BackendError moved_folder_error(std::string_view folder);

// The repository path of the entry `name` in the folder holding `path`.
std::string beside(std::string_view path, std::string_view name);

}  // namespace git_logic::worktree::writer_entries
