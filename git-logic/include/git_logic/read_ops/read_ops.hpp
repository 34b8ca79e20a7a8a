#pragma once
// The read side of the Git engine, one header per concern:
//   open_repository.hpp           open_repository (exact path), normalize_path_separators
//   fast_metadata.hpp             FastMetadata, compute_fast_metadata
//   repository_state.hpp          map_repository_state (bisect is Locked)
//   conflict_metadata_on_disk.hpp ours/theirs of an operation left on disk
//   local_branch_at_commit.hpp    find_local_branch_at_commit
//   lfs_status.hpp                detect_lfs_status
//   commit_cache.hpp              CommitCache (LRU of shared CachedCommit, 5,000 entries)
//   cached_commit_record.hpp      build_cached_commit
//   load_commits.hpp              load_commits through the cache
//   history_page.hpp              get_commit_history_page with page tokens
//   history_walk_cache.hpp        HistoryWalkCache: live walks the next page continues
//   range_file_list.hpp           get_file_list_for_range
//   exact_rename_pairing.hpp      pair_exact_renames
//   content_classification.hpp    ContentKind, classify_file_content
//   binary_extensions.hpp         is_binary_extension, path_extension, lowercase_extension
//   lfs_pointer.hpp               parse_lfs_pointer, LfsPointerInfo
//   page_path_check.hpp           check_page_path: every path the page sends goes through it
//   remove_dir_all.hpp            remove_dir_all (clean-up of a folder the application created)
//   git_handles.hpp               owning wrappers of libgit2 objects
//   text_encoding.hpp, duration_format.hpp, read_ops_log.hpp: small helpers
#include "git_logic/history/commit_cache.hpp"
#include "git_logic/diff/content_classification.hpp"
#include "git_logic/read_ops/fast_metadata.hpp"
#include "git_logic/history/history_page.hpp"
#include "git_logic/history/load_commits.hpp"
#include "git_logic/read_ops/open_repository.hpp"
#include "git_logic/worktree/page_path_check.hpp"
#include "git_logic/diff/range_file_list.hpp"
