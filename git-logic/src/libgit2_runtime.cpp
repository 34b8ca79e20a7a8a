#include "git_logic/libgit2_runtime.hpp"

#include <git2.h>

namespace git_logic {

void ensure_libgit2() {
    struct Runtime {
        Runtime() {
            git_libgit2_init();
            // No commits in libgit2's object caches. The engine keeps its own records of commits
            // (the commit cache, the commit graph); libgit2's caches share one process-wide budget
            // and evict by scanning from the start of their table, so a long history walk that
            // fills them with commits makes every later read in the process pay for evictions
            // (scrolling a million-commit history took half as long again).
            git_libgit2_opts(GIT_OPT_SET_CACHE_OBJECT_LIMIT, GIT_OBJECT_COMMIT, static_cast<size_t>(0));
        }
        ~Runtime() { git_libgit2_shutdown(); }
    };
    static Runtime runtime;
}

}  // namespace git_logic
