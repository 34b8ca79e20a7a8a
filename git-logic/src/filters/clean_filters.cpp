#include "git_logic/filters/clean_filters.hpp"

#include <git2.h>
#include <git2/sys/filter.h>

#include <memory>
#include <new>
#include <string>

#include <fmt/core.h>

#include "git_logic/filters/checkin_attributes.hpp"
#include "git_logic/filters/filter_command.hpp"
#include "git_logic/filters/filter_processes.hpp"
#include "git_logic/filters/lfs_pointer.hpp"
#include "git_logic/repository/git_handles.hpp"
#include "git_logic/repository/write_ops_log.hpp"
#include "shared_contracts/digest.hpp"

namespace git_logic::filters {

using shared_contracts::Sha256;

std::string lfs_pointer_text(const std::string& sha256_hex, std::uint64_t size) {
    return fmt::format("{}\noid sha256:{}\nsize {}\n", filters::kLfsPointerVersionLine, sha256_hex, size);
}

std::string lfs_pointer_for(std::string_view content) {
    if (content.size() < 1024 && filters::starts_with_lfs_version_line(content) &&
        filters::parse_lfs_pointer(content))
        return std::string(content);
    return lfs_pointer_text(Sha256::hex(content), content.size());
}

namespace {

constexpr const char* kFilterName = "stravel-clean-driver";
constexpr std::size_t kPointerProbe = 1024;

// Streams the content through SHA-256 and writes the pointer text to the next stream on close.
struct LfsCleanStream {
    git_writestream base;
    git_writestream* next;
    Sha256 sha;
    std::uint64_t size = 0;
    std::string head;  // the first bytes, to recognise content that already is a pointer

    static int write(git_writestream* s, const char* buffer, size_t len) {
        auto* self = reinterpret_cast<LfsCleanStream*>(s);
        self->sha.update(std::string_view(buffer, len));
        if (self->size < kPointerProbe)
            self->head.append(buffer, std::min<std::size_t>(len, kPointerProbe - self->size));
        self->size += len;
        return 0;
    }
    static int close(git_writestream* s) {
        auto* self = reinterpret_cast<LfsCleanStream*>(s);
        std::string out;
        if (self->size < kPointerProbe && filters::starts_with_lfs_version_line(self->head) &&
            filters::parse_lfs_pointer(self->head))
            out = self->head;
        else
            out = lfs_pointer_text(Sha256::to_hex(self->sha.finish()), self->size);
        int rc = self->next->write(self->next, out.data(), out.size());
        if (rc < 0) return rc;
        return self->next->close(self->next);
    }
    static void free_stream(git_writestream* s) { delete reinterpret_cast<LfsCleanStream*>(s); }
};

// A driver with a configured clean command or process: what running it for one file needs.
struct CommandDriver {
    std::string name;
    std::string command;  // with the path put in, or the long-running process's command
    bool process = false;  // a long-running process (the registry's, or one for this file)
    bool required = false;
    std::string folder;  // where it runs: the working tree's top
    std::string spill_folder;  // where output too large for memory is kept: the Git directory
    std::string path;
    FilterProcesses* processes = nullptr;  // the registry of the handle filtered for, when it has one
};

// Collects the content, runs the command on close and passes its output on. A failure of a
// required driver fails the conversion with git's message; any other failure passes the
// content on unchanged, as git stores it then.
struct CommandCleanStream {
    git_writestream base;
    git_writestream* next;
    const CommandDriver* driver;
    std::string content;

    static int write(git_writestream* s, const char* buffer, size_t len) {
        auto* self = reinterpret_cast<CommandCleanStream*>(s);
        try {
            self->content.append(buffer, len);
        } catch (...) {
            git_error_set_oom();
            return -1;
        }
        return 0;
    }
    static int close(git_writestream* s) {
        auto* self = reinterpret_cast<CommandCleanStream*>(s);
        try {
            const CommandDriver& d = *self->driver;
            std::optional<FilterProcesses> own;
            FilterProcesses& processes =
                d.processes != nullptr ? *d.processes : own.emplace(d.folder, FilterWaiting{}, d.spill_folder);
            FilterResult filtered = d.process ? processes.filter(d.command, "clean", d.path, self->content)
                                              : processes.run(d.command, d.path, self->content);
            if (filtered.cancelled) {
                git_error_set_str(GIT_ERROR_FILTER, fmt::format("The work was cancelled while the clean filter '{}' worked on '{}'",
                                                                d.name, d.path)
                                                        .c_str());
                return -1;
            }
            const std::optional<FilterOutput>& output = filtered.content;
            if (!output && !filtered.problem.empty()) repository::write_ops_logger().warn("{}", filtered.problem);
            if (!output && d.required) {
                const std::string failed = fmt::format("{}: clean filter '{}' failed", d.path, d.name);
                git_error_set_str(GIT_ERROR_FILTER,
                                  (filtered.too_large ? failed + ": " + filtered.problem : failed).c_str());
                return -1;
            }
            if (!output) {
                if (const int rc = self->next->write(self->next, self->content.data(), self->content.size()); rc < 0)
                    return rc;
                return self->next->close(self->next);
            }
            // Passed on a piece at a time: output kept in its temporary file is never read whole.
            int rc = 0;
            const bool passed = output->each_piece([&](std::string_view piece) {
                rc = self->next->write(self->next, piece.data(), piece.size());
                return rc >= 0;
            });
            if (rc < 0) return rc;
            if (!passed) {
                git_error_set_str(GIT_ERROR_FILTER,
                                  fmt::format("{}: the output of clean filter '{}' could not be read back", d.path, d.name)
                                      .c_str());
                return -1;
            }
            return self->next->close(self->next);
        } catch (...) {
            git_error_set_str(GIT_ERROR_FILTER, "the clean filter could not be run");
            return -1;
        }
    }
    static void free_stream(git_writestream* s) { delete reinterpret_cast<CommandCleanStream*>(s); }
};

int check(git_filter*, void** payload, const git_filter_source* src, const char** attr_values) {
    if (git_filter_source_mode(src) != GIT_FILTER_TO_ODB) return GIT_PASSTHROUGH;
    const char* driver = attr_values ? attr_values[0] : nullptr;
    if (!driver || !*driver || GIT_ATTR_IS_TRUE(driver) || GIT_ATTR_IS_FALSE(driver)) return GIT_PASSTHROUGH;
    git_repository* repo = git_filter_source_repo(src);
    std::string name(driver);
    // An attribute from a linked .gitattributes is not git's: read the path's attributes as git
    // does (the index's file in that folder).
    if (const char* source_path = git_filter_source_path(src); source_path && filters::linked_attributes_reach(repo, source_path)) {
        const auto own = filters::checkin_attribute(repo, source_path, "filter");
        if (!own || *own == "true") return GIT_PASSTHROUGH;
        name = *own;
    }
    const std::string folder = filter_folder(repo);
    FilterProcesses* const processes = FilterProcesses::of_handle(repo);
    std::string spill_folder = filter_spill_folder(repo);
    const FilterDriverSettings settings =
        processes ? processes->driver(repo, name) : FilterProcesses(folder).driver(repo, name);
    const bool has_clean = !settings.clean.empty();
    const bool configured = has_clean || !settings.process.empty();
    if (!configured) {
        return GIT_PASSTHROUGH;
    }
    if (name == "lfs") {
        *payload = nullptr;
        return 0;
    }
    try {
        auto command = std::make_unique<CommandDriver>();
        const char* path = git_filter_source_path(src);
        command->name = name;
        command->path = path ? path : "";
        // As git: the long-running process when there is one, else the clean command.
        command->process = !settings.process.empty();
        command->command = command->process ? settings.process : expand_filter_command(settings.clean, command->path);
        command->required = settings.required;
        command->folder = folder;
        command->spill_folder = std::move(spill_folder);
        command->processes = processes;
        *payload = command.release();
        return 0;
    } catch (...) {
        git_error_set_oom();
        return -1;
    }
}

int stream(git_writestream** out, git_filter*, void** payload, const git_filter_source*, git_writestream* next) {
    if (*payload != nullptr) {
        auto* s = new (std::nothrow) CommandCleanStream{};
        if (!s) return -1;
        s->base.write = &CommandCleanStream::write;
        s->base.close = &CommandCleanStream::close;
        s->base.free = &CommandCleanStream::free_stream;
        s->next = next;
        s->driver = static_cast<const CommandDriver*>(*payload);
        *out = &s->base;
        return 0;
    }
    auto* s = new (std::nothrow) LfsCleanStream{};
    if (!s) return -1;
    s->base.write = &LfsCleanStream::write;
    s->base.close = &LfsCleanStream::close;
    s->base.free = &LfsCleanStream::free_stream;
    s->next = next;
    *out = &s->base;
    return 0;
}

void cleanup(git_filter*, void* payload) { delete static_cast<CommandDriver*>(payload); }

}  // namespace

void register_clean_filters() {
    static git_filter filter{};
    git_filter_init(&filter, GIT_FILTER_VERSION);
    filter.attributes = "filter=*";
    filter.check = &check;
    filter.stream = &stream;
    filter.cleanup = &cleanup;
    if (git_filter_register(kFilterName, &filter, GIT_FILTER_DRIVER_PRIORITY) < 0) git_error_clear();
}

}  // namespace git_logic::filters
