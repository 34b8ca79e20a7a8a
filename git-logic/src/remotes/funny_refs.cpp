/*
 * Finds the names in a remote's listing that git refuses, logs them and blanks them in the listing
 * itself. A peeled line is judged by the name of its tag, so both lines of a refused tag are
 * dropped together, though only one is logged.
 */
#include "git_logic/remotes/funny_refs.hpp"

#include <fmt/format.h>

#include <string>
#include <string_view>

#include "git_logic/operations/runner_log.hpp"
#include "shared_contracts/ref_names.hpp"

namespace git_logic::remotes {

namespace {

// The name for a log line: control bytes written as \xNN.
std::string printable(std::string_view name) {
    std::string out;
    for (const char c : name) {
        // Without the cast, a UTF-8 byte above 0x7f could be negative as a char, compare below
        // 0x20 and be escaped.
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f) out += fmt::format("\\x{:02x}", byte);
        else out += c;
    }
    return out;
}

}  // namespace

std::optional<std::string> funny_ref_refusal(std::string_view listed_name) {
    // Names that skip_funny_refs has blanked come back empty and are not refused again.
    if (listed_name.empty()) return std::nullopt;
    if (listed_name.ends_with("^{}")) listed_name.remove_suffix(3);
    return shared_contracts::ref_name_refusal(listed_name);
}

void log_funny_ref(const char* log_target, std::string_view name, const std::string& refusal) {
    if (name.ends_with("^{}")) return;  // one line per reference
    operations::operation_logger(log_target)
        .warn("Ignoring funny ref '{}' locally: git refuses the name ({})", printable(name), refusal);
}

std::size_t skip_funny_refs(git_remote* remote, const char* log_target) {
    const git_remote_head** heads = nullptr;
    size_t count = 0;
    if (!remote || git_remote_ls(&heads, &count, remote) < 0) {
        git_error_clear();
        return 0;
    }
    std::size_t skipped = 0;
    for (size_t i = 0; i < count; ++i) {
        // The listing belongs to the connection, which libgit2 reads again for every later step.
        char* name = const_cast<git_remote_head*>(heads[i])->name;
        if (!name || !*name) continue;
        const auto refusal = funny_ref_refusal(name);
        if (!refusal) continue;
        log_funny_ref(log_target, name, *refusal);
        *name = '\0';
        // Counts lines, not references: a refused annotated tag with its peeled line adds two.
        ++skipped;
    }
    return skipped;
}

}  // namespace git_logic::remotes
