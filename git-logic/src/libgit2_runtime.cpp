#include "git_logic/libgit2_runtime.hpp"

#include <git2.h>

namespace git_logic {

void ensure_libgit2() {
    struct Runtime {
        Runtime() { git_libgit2_init(); }
        ~Runtime() { git_libgit2_shutdown(); }
    };
    static Runtime runtime;
}

}  // namespace git_logic
