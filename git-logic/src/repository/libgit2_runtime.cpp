#include "git_logic/repository/libgit2_runtime.hpp"

#include <dlfcn.h>
#include <git2.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <memory>
#include <mutex>

#include "git_logic/config/search_paths.hpp"
#include "git_logic/filters/clean_filters.hpp"
#include "git_logic/filters/ident.hpp"
#include "git_logic/filters/working_tree_encoding.hpp"

namespace {

// Set only on the thread that runs git_libgit2_init, only while it runs.
thread_local bool starting_libgit2 = false;
std::mutex certificate_mutex;
std::string deferred_certificate_file;  // guarded by certificate_mutex
std::atomic<bool> ssh_start_deferred{false};
std::atomic<int> ssh_start_flags{0};

}  // namespace

// mbedTLS's bundle parser, as libgit2 calls it. This definition is found before mbedTLS's own (an
// executable's symbols come first), so during libgit2's start the call only notes the file; at
// any other time it hands the call to mbedTLS. The chain stays empty until then, and mbedTLS
// keeps rejecting what an empty chain cannot vouch for. (An extern "C" name carries no types:
// the chain is mbedtls_x509_crt*.)
extern "C" int mbedtls_x509_crt_parse_file(void* chain, const char* path) {
    using Parse = int(void*, const char*);
    static Parse* const real = reinterpret_cast<Parse*>(::dlsym(RTLD_NEXT, "mbedtls_x509_crt_parse_file"));
    if (starting_libgit2 && path) {
        std::lock_guard lock(certificate_mutex);
        deferred_certificate_file = path;
        return 0;
    }
    if (!real) return -1;
    return real(chain, path);
}

// libssh2's start, as libgit2 calls it while it starts: it starts OpenSSL too (its error strings,
// its engines), which only an SSH transfer needs. During libgit2's start the call is noted and
// skipped; a transfer's set-up makes it later. libssh2 also starts itself when a session is
// first made, through this same name, which then reaches libssh2.
extern "C" int libssh2_init(int flags) {
    using Init = int(int);
    static Init* const real = reinterpret_cast<Init*>(::dlsym(RTLD_NEXT, "libssh2_init"));
    if (starting_libgit2) {
        ssh_start_flags.store(flags);
        ssh_start_deferred.store(true);
        return 0;
    }
    if (!real) return -1;
    return real(flags);
}

namespace git_logic::repository {

void ensure_libgit2() {
    struct Runtime {
        Runtime() {
            starting_libgit2 = true;
            git_libgit2_init();
            starting_libgit2 = false;
            // No commits in libgit2's object caches. The engine keeps its own records of commits
            // (the commit cache, the commit graph); libgit2's caches share one process-wide budget
            // and evict by scanning from the start of their table, so a long history walk that
            // fills them with commits makes every later read in the process pay for evictions
            // (scrolling a million-commit history took half as long again).
            git_libgit2_opts(GIT_OPT_SET_CACHE_OBJECT_LIMIT, GIT_OBJECT_COMMIT, static_cast<size_t>(0));
            // Objects are read as git reads them: zlib's checksum guards what was stored, and the
            // id is not hashed again on every read (libgit2 does by default; it was an eighth of
            // a history scroll). Objects written are still hashed to name them.
            git_libgit2_opts(GIT_OPT_ENABLE_STRICT_HASH_VERIFICATION, 0);
            // The configuration files git reads under GIT_CONFIG_GLOBAL, GIT_CONFIG_SYSTEM and
            // GIT_CONFIG_NOSYSTEM, and no others.
            config_paths = config::ConfigSearchPaths::apply_from_environment();
            // Filter drivers (Git LFS, configured clean commands) for every conversion to the
            // object database.
            filters::register_clean_filters();
            // working-tree-encoding, decoded on the way to the object database.
            filters::register_encoding_filter();
            // ident: every $Id$, both ways, as git.
            filters::register_ident_filter();
        }
        ~Runtime() { git_libgit2_shutdown(); }
        std::unique_ptr<config::ConfigSearchPaths> config_paths;
    };
    static Runtime runtime;
}

void ensure_transfer_runtime() {
    ensure_libgit2();
    static std::once_flag prepared;
    std::call_once(prepared, [] {
        // libgit2 pairs its start with libssh2_exit at shutdown, which undoes this one start.
        if (ssh_start_deferred.load() && libssh2_init(ssh_start_flags.load()) != 0)
            spdlog::warn("libssh2 could not be started; SSH transfers will fail");
        const std::string file = deferred_tls_certificate_file();
        if (file.empty()) return;
        if (git_libgit2_opts(GIT_OPT_SET_SSL_CERT_LOCATIONS, file.c_str(), nullptr) < 0) {
            const git_error* e = git_error_last();
            spdlog::warn("The CA certificates in {} could not be loaded: {}", file, e ? e->message : "unknown error");
            git_error_clear();
        }
    });
}

std::string deferred_tls_certificate_file() {
    ensure_libgit2();
    std::lock_guard lock(certificate_mutex);
    return deferred_certificate_file;
}

}  // namespace git_logic::repository
