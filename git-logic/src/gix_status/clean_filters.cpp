/*
 * Makes the Git LFS pointer text that is stored in place of a file's content, by a direct call or
 * as a libgit2 filter on the way to the object database. The filter steps in only when the path's
 * driver has a clean or process command configured: LfsCleanStream does the work for `lfs`, and
 * any other driver fails the file. Content under 1024 bytes that already is a pointer is passed on
 * unchanged by both routes.
 */
#include "git_logic/gix_status/clean_filters.hpp"

#include <git2.h>
#include <git2/sys/filter.h>

#include <mutex>
#include <new>

#include <fmt/core.h>

#include "shared_contracts/digest.hpp"
#include "git_logic/libgit2_runtime.hpp"
#include "git_logic/read_ops/lfs_pointer.hpp"

namespace git_logic::gix_status {

using shared_contracts::Sha256;

// The pointer is stored as a blob, so its id depends on each byte: the order of the lines and the
// final newline must stay.
std::string lfs_pointer_text(const std::string& sha256_hex, std::uint64_t size) {
    return fmt::format("{}\noid sha256:{}\nsize {}\n", read_ops::kLfsPointerVersionLine, sha256_hex, size);
}

std::string lfs_pointer_for(std::string_view content) {
    if (content.size() < 1024 && read_ops::starts_with_lfs_version_line(content) &&
        read_ops::parse_lfs_pointer(content))
        return std::string(content);
    return lfs_pointer_text(Sha256::hex(content), content.size());
}

namespace {

constexpr const char* kFilterName = "stravel-clean-driver";
// Must equal the limit in lfs_pointer_for, or the two routes would treat the same content
// differently.
constexpr std::size_t kPointerProbe = 1024;

// True only for a key with a non-empty value; a key set to nothing counts as missing.
bool config_has(git_config* cfg, const std::string& key) {
    git_config_entry* entry = nullptr;
    if (git_config_get_entry(&entry, cfg, key.c_str()) < 0) {
        git_error_clear();
        return false;
    }
    bool set = entry && entry->value && *entry->value;
    git_config_entry_free(entry);
    return set;
}

// Streams the content through SHA-256 and writes the pointer text to the next stream on close.
struct LfsCleanStream {
    // Must stay the first member, as the callbacks cast its address back to the LfsCleanStream.
    git_writestream base;
    git_writestream* next;
    Sha256 sha;
    std::uint64_t size = 0;
    std::string head;  // the first bytes, to recognise content that already is a pointer

    static int write(git_writestream* s, const char* buffer, size_t len) {
        auto* self = reinterpret_cast<LfsCleanStream*>(s);
        self->sha.update(std::string_view(buffer, len));
        // size still counts only the earlier writes here: with 1000 bytes seen and 100 coming,
        // head takes 24 and stops at 1024.
        if (self->size < kPointerProbe)
            self->head.append(buffer, std::min<std::size_t>(len, kPointerProbe - self->size));
        self->size += len;
        return 0;
    }
    static int close(git_writestream* s) {
        auto* self = reinterpret_cast<LfsCleanStream*>(s);
        std::string out;
        // Below the limit head holds the whole content, so it can be parsed and passed on in place
        // of the original.
        if (self->size < kPointerProbe && read_ops::starts_with_lfs_version_line(self->head) &&
            read_ops::parse_lfs_pointer(self->head))
            out = self->head;
        else
            out = lfs_pointer_text(Sha256::to_hex(self->sha.finish()), self->size);
        int rc = self->next->write(self->next, out.data(), out.size());
        if (rc < 0) return rc;
        return self->next->close(self->next);
    }
    static void free_stream(git_writestream* s) { delete reinterpret_cast<LfsCleanStream*>(s); }
};

int check(git_filter*, void** payload, const git_filter_source* src, const char** attr_values) {
    if (git_filter_source_mode(src) != GIT_FILTER_TO_ODB) return GIT_PASSTHROUGH;
    const char* driver = attr_values ? attr_values[0] : nullptr;
    if (!driver || !*driver || GIT_ATTR_IS_TRUE(driver) || GIT_ATTR_IS_FALSE(driver)) return GIT_PASSTHROUGH;
    git_config* cfg = nullptr;
    if (git_repository_config_snapshot(&cfg, git_filter_source_repo(src)) < 0) return -1;
    const std::string name(driver);
    // A driver that has only a process command counts as configured too.
    const bool configured = config_has(cfg, "filter." + name + ".clean") || config_has(cfg, "filter." + name + ".process");
    git_config_free(cfg);
    if (!configured) return GIT_PASSTHROUGH;
    if (name == "lfs") {
        *payload = nullptr;
        return 0;
    }
    // An error rather than a passthrough, which would store the unfiltered content as if the
    // driver had run.
    git_error_set_str(GIT_ERROR_FILTER, fmt::format("filter driver '{}' cannot be run here", name).c_str());
    return -1;
}

int stream(git_writestream** out, git_filter*, void**, const git_filter_source*, git_writestream* next) {
    auto* s = new (std::nothrow) LfsCleanStream{};
    if (!s) return -1;
    s->base.write = &LfsCleanStream::write;
    s->base.close = &LfsCleanStream::close;
    s->base.free = &LfsCleanStream::free_stream;
    s->next = next;
    *out = &s->base;
    return 0;
}

}  // namespace

void ensure_clean_filters_registered() {
    static std::once_flag once;
    std::call_once(once, [] {
        // The filter registry belongs to libgit2, so the library has to be set up first.
        ensure_libgit2();
        static git_filter filter{};
        git_filter_init(&filter, GIT_FILTER_VERSION);
        // The wildcard brings in any driver name; check then sorts them out.
        filter.attributes = "filter=*";
        filter.check = &check;
        filter.stream = &stream;
        if (git_filter_register(kFilterName, &filter, GIT_FILTER_DRIVER_PRIORITY) < 0) git_error_clear();
    });
}

}  // namespace git_logic::gix_status
