// `stravel-bench diff REPO OLD NEW PATH`: the per-file diff of PATH between two commits (OLD "-"
// for none, as for a root commit), or of the working tree against HEAD with OLD and NEW both "-",
// as JSON with every line record decoded into an object and the diff text.
//
// `stravel-bench diff-blobs REPO OLD NEW PATH MODE`: the text diff of PATH between two commits,
// printing only its totals, so that scripts can price its stages: MODE "patch" builds the libgit2
// patch of the two blobs alone, "direct" also collects its lines into line records, "full" is the
// whole text diff the commands use (the same lines, from the blobs' contents).
#include <cstdio>
#include <string>

#include <fmt/core.h>
#include <spdlog/logger.h>

#include "git_logic/diff/diff_file.hpp"
#include "git_logic/repository/libgit2_runtime.hpp"
#include "git_logic/repository/open_repository.hpp"
#include "git_logic/repository/read_ops_log.hpp"
#include "revision_arg.hpp"
#include "shared_contracts/json_writer.hpp"
#include "subcommand.hpp"

namespace {

using shared_contracts::JsonWriter;

// The key is written in both cases, with null for an absent value, so a reader finds the same
// fields whether or not there is a value.
void write_optional(JsonWriter& w, std::string_view key, const std::optional<std::string>& value) {
    w.key(key);
    if (value) w.string(*value);
    else w.null();
}

// Adds its fields to the object that the caller has already begun, and leaves that object open for
// the caller to end. The text therefore sits beside "type" and not in an object of its own.
void write_text_diff(JsonWriter& w, const git_logic::diff::TextDiff& diff) {
    w.key("total_text_bytes");
    w.number(diff.total_text_bytes);
    w.key("total_lines");
    w.number(diff.total_lines);
    w.key("sorted_change_blocks");
    w.begin_array();
    for (const auto& block : diff.change_blocks) {
        w.begin_object();
        w.key("start_canonical_index");
        w.number(block.start_canonical_index);
        w.key("length");
        w.number(block.length);
        w.end_object();
    }
    w.end_array();
    w.key("total_additions");
    w.number(diff.total_additions);
    w.key("total_deletions");
    w.number(diff.total_deletions);
    w.key("lines");
    w.begin_array();
    for (const auto& m : diff.line_metas) {
        w.begin_object();
        w.key("t_off");
        w.number(m.t_off);
        w.key("t_len");
        w.number(m.t_len);
        w.key("c_idx");
        w.number(m.c_idx);
        w.key("old_ln");
        w.number(m.old_ln);
        w.key("new_ln");
        w.number(m.new_ln);
        w.key("l_type");
        // The line type goes out as its underlying number, so consumers of the JSON depend on the
        // numeric values of the enumeration.
        w.number(static_cast<std::uint8_t>(m.l_type));
        w.key("hl_start");
        w.number(m.hl_start);
        w.key("hl_end");
        w.number(m.hl_end);
        w.end_object();
    }
    w.end_array();
    w.key("text");
    w.string(diff.text);
}

// Builds one flat object: the "type" key is written first, then the visitor supplies its value and
// whatever fields belong to that kind. A binary file, for example, gives just {"type":"Binary"}.
std::string to_json(const git_logic::diff::FileDiff& diff) {
    std::string out;
    JsonWriter w(out);
    w.begin_object();
    // This key is still waiting for its value when the visit starts, so every branch has to write
    // exactly one string before it writes another key.
    w.key("type");
    std::visit(
        [&](const auto& kind) {
            using K = std::decay_t<decltype(kind)>;
            // Both kinds carry a text diff in the same member and share this branch; only the name
            // written as the type differs.
            if constexpr (std::is_same_v<K, git_logic::diff::file_diff::Text> || std::is_same_v<K, git_logic::diff::file_diff::TextConflict>) {
                w.string(std::is_same_v<K, git_logic::diff::file_diff::Text> ? "Text" : "TextConflict");
                write_text_diff(w, kind.diff);
            } else if constexpr (std::is_same_v<K, git_logic::diff::file_diff::Binary>) {
                w.string("Binary");
            } else if constexpr (std::is_same_v<K, git_logic::diff::file_diff::BinaryConflict>) {
                w.string("BinaryConflict");
            } else if constexpr (std::is_same_v<K, git_logic::diff::file_diff::LfsPointer>) {
                w.string("LfsPointer");
                write_optional(w, "before_oid", kind.before_oid);
                write_optional(w, "after_oid", kind.after_oid);
            } else {
                // Takes whatever kind the branches above did not. A kind added to the variant
                // would land here too, and would either fail to compile or be labelled a
                // submodule.
                w.string("Submodule");
                write_optional(w, "before_oid", kind.before_oid);
                write_optional(w, "after_oid", kind.after_oid);
                w.key("is_initialized");
                w.boolean(kind.is_initialized);
                w.key("has_dirty_workdir");
                w.boolean(kind.has_dirty_workdir);
                write_optional(w, "url", kind.url);
            }
        },
        diff);
    w.end_object();
    return out;
}

// Returns an empty handle on failure, after printing the reason, so callers only test the handle
// and return 1.
git_logic::repository::RepositoryHandle open_or_report(const std::string& path) {
    git_logic::repository::ensure_libgit2();
    // Standard output carries the JSON result only.
    git_logic::repository::read_ops_logger().set_level(spdlog::level::warn);
    auto repository = git_logic::repository::open_repository(path);
    if (!repository) {
        fmt::print(stderr, "cannot open {}: {}\n", path, repository.error().text());
        return {};
    }
    return std::move(*repository);
}

int run_diff(std::span<const std::string> args) {
    auto repository = open_or_report(args[0]);
    if (!repository) return 1;
    // The working tree request is the default and stays only when OLD and NEW are both "-". With
    // OLD "-" and NEW "HEAD" it is replaced by a historical request that has no old commit.
    git_logic::diff::FileDiffRequest request = git_logic::diff::file_diff_request::Workspace{args[3]};
    if (!(args[1] == "-" && args[2] == "-")) {
        std::optional<shared_contracts::ObjectId> old_id;
        if (args[1] != "-") {
            old_id = bench::resolve_commit(repository.get(), args[1]);
            // An empty old_id means "no old commit" in the request below. Without this return, an
            // OLD that could not be resolved would be diffed as if the file had no earlier
            // version.
            if (!old_id) return 1;
        }
        const auto new_id = bench::resolve_commit(repository.get(), args[2]);
        if (!new_id) return 1;
        request = git_logic::diff::file_diff_request::Historical{args[3], old_id, *new_id};
    }
    auto diff = git_logic::diff::compute_file_diff(repository.get(), request);
    if (!diff) {
        fmt::print(stderr, "{}\n", diff.error().display());
        return 1;
    }
    const std::string json = to_json(*diff);
    std::fwrite(json.data(), 1, json.size(), stdout);
    std::fputc('\n', stdout);
    return 0;
}

// The totals of a text diff as one JSON line, or {"type":"Binary"}.
int print_totals(const shared_contracts::Result<git_logic::diff::TextDiffOrBinary>& diff) {
    // Two layers again: a failed computation is an error with status 1, while a successful but
    // empty result means binary content and ends with status 0.
    if (!diff) {
        fmt::print(stderr, "{}\n", diff.error().display());
        return 1;
    }
    if (!*diff) {
        fmt::print("{{\"type\":\"Binary\"}}\n");
        return 0;
    }
    fmt::print("{{\"total_lines\":{},\"total_additions\":{},\"total_deletions\":{}}}\n", (*diff)->total_lines,
               (*diff)->total_additions, (*diff)->total_deletions);
    return 0;
}

// Unlike the diff subcommand, this one needs a real commit on both sides: "-" has no special
// meaning here and is resolved like any other revision.
int run_diff_blobs(std::span<const std::string> args) {
    auto repository = open_or_report(args[0]);
    if (!repository) return 1;
    const auto old_id = bench::resolve_commit(repository.get(), args[1]);
    const auto new_id = bench::resolve_commit(repository.get(), args[2]);
    if (!old_id || !new_id) return 1;
    auto old_blob = git_logic::diff::blob_for_path_in_commit(repository.get(), args[3], old_id);
    auto new_blob = git_logic::diff::blob_for_path_in_commit(repository.get(), args[3], new_id);
    // A failed lookup and a path with no blob are reported alike, for either side. An added or
    // deleted file therefore ends here, since one of its blobs is absent.
    if (!old_blob || !new_blob || !*old_blob || !*new_blob) {
        fmt::print(stderr, "{} is no blob in both commits\n", args[3]);
        return 1;
    }
    const std::string& mode = args[4];
    // Handled before the patch is built, so that a "full" run doesn't also pay for the work the
    // other two modes measure.
    if (mode == "full") {
        return print_totals(git_logic::diff::compute_text_diff(repository.get(), old_blob->get(), new_blob->get(), args[3]));
    }
    // An unknown mode is a usage error and returns 2, where failures of the work itself return 1.
    // It is noticed only after the commits and blobs have been found.
    if (mode != "patch" && mode != "direct") {
        fmt::print(stderr, "MODE is patch, direct or full\n");
        return 2;
    }
    git_diff_options options;
    git_diff_options_init(&options, GIT_DIFF_OPTIONS_VERSION);
    git_patch* raw = nullptr;
    if (git_patch_from_blobs(&raw, old_blob->get(), args[3].c_str(), new_blob->get(), args[3].c_str(), &options) < 0) {
        fmt::print(stderr, "git_patch_from_blobs failed\n");
        return 1;
    }
    // Takes ownership once the call has succeeded, so the patch is freed on both of the returns
    // below.
    git_logic::repository::GitHandle<git_patch, git_patch_free> patch(raw);
    if (mode == "patch") {
        std::size_t additions = 0, deletions = 0;
        // The null first argument skips the count of context lines, which is why this mode prints
        // additions and deletions but no total_lines.
        git_patch_line_stats(nullptr, &additions, &deletions, patch.get());
        fmt::print("{{\"total_additions\":{},\"total_deletions\":{}}}\n", additions, deletions);
        return 0;
    }
    // Goes through the same printer as "full", so the totals of the two modes can be compared
    // directly.
    return print_totals(git_logic::diff::text_diff_from_patch(patch.get()));
}

// The constant exists for its initializer, which registers the subcommand during static
// initialization. The run functions index their arguments without checking, so the counts given
// here (4 and 4, below 5 and 5) must match what they read.
const bool registered_diff = bench::register_subcommand({"diff", "diff REPO OLD|- NEW|- PATH", 4, 4, &run_diff});
const bool registered_blobs =
    bench::register_subcommand({"diff-blobs", "diff-blobs REPO OLD NEW PATH patch|direct|full", 5, 5, &run_diff_blobs});

}  // namespace
