#include "git_logic/worktree/checkout_content.hpp"

#include <unistd.h>

#include <cstdlib>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "git_logic/config/config_values.hpp"
#include "git_logic/rules/attributes_stand_in.hpp"
#include "git_logic/filters/smudge_drivers.hpp"
#include "git_logic/filters/working_tree_encoding.hpp"
#include "git_logic/repository/git_handles.hpp"
#include "git_logic/repository/write_ops_log.hpp"
#include "git_logic/objects/blob_stream.hpp"
#include "git_logic/worktree/worktree_file.hpp"
#include "git_logic/worktree/writer/worktree_path.hpp"

namespace git_logic::worktree {

using filters::SmudgeDrivers;
using filters::encode_for_worktree;
using filters::names_other_encoding;

using shared_contracts::BackendError;
using shared_contracts::Result;

namespace {

constexpr std::string_view kAttributesFile = ".gitattributes";
constexpr std::uint64_t kAttributesFileLimit = 100 * 1024 * 1024;  // git's own bound

std::string attributes_file_in(std::string_view folder) {
    return folder.empty() ? std::string(kAttributesFile) : fmt::format("{}/{}", folder, kAttributesFile);
}

bool path_exists(const std::string& path) { return !path.empty() && ::access(path.c_str(), F_OK) == 0; }

// What the configuration says of every path: whether attributes reach every path whatever the
// tree holds (core.autocrlf, which converts text files without any attribute, or an attributes
// file outside the tree), and which line endings text files get.
struct EveryPath {
    bool attributes = true;
    bool autocrlf = false;  // core.autocrlf=true: text files get CRLF
    bool eol_crlf = false;  // core.eol=crlf
};

EveryPath settings_for_every_path(git_repository* repository) {
    const repository::ConfigHandle config = config::config_snapshot(repository);
    if (!config) return {};
    EveryPath every;
    every.autocrlf = config::config_bool(config.get(), "core.autocrlf", false);
    every.eol_crlf = config::config_string(config.get(), "core.eol").value_or("") == "crlf";
    if (every.autocrlf) return every;
    if (const auto file = config::config_string(config.get(), "core.attributesfile"); file && !file->empty()) return every;
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    const char* home = std::getenv("HOME");
    const std::string global = xdg != nullptr && *xdg != '\0' ? std::string(xdg) + "/git/attributes"
                               : home != nullptr           ? std::string(home) + "/.config/git/attributes"
                                                           : std::string();
    const std::string info = std::string(git_repository_commondir(repository)) + "info/attributes";
    every.attributes = path_exists(global) || path_exists(info) || path_exists("/etc/gitattributes");
    return every;
}

// A large blob that may be converted is held whole while it is: the writer's copy of the blob,
// the attributes handle's, and what line endings and `ident` make of it (up to twice its size
// where every line gains a CR) twice while it is handed on. The log says so for each such file.
constexpr std::uint64_t kConversionCopies = 6;

void tell_conversion_memory(std::string_view path, std::uint64_t size) {
    constexpr double kMiB = 1024.0 * 1024.0;
    repository::write_ops_logger().info(
        "Converting '{}' ({:.1f} MiB) for the working tree holds it in memory: up to {:.0f} MiB while it is written "
        "(an encoding or a filter driver adds what it makes of it)",
        path, static_cast<double>(size) / kMiB, static_cast<double>(size * kConversionCopies) / kMiB);
}

std::string attribute_text(const char* value) {
    if (value == nullptr || GIT_ATTR_IS_UNSPECIFIED(value) || GIT_ATTR_IS_TRUE(value) || GIT_ATTR_IS_FALSE(value))
        return {};
    return value;
}

}  // namespace

bool is_attributes_file(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    return path.substr(slash == std::string_view::npos ? 0 : slash + 1) == kAttributesFile;
}

struct CheckoutContent::State {
    git_repository* repository = nullptr;
    repository::TreeHandle tree;  // the tree being written, when the attributes come from one
    // Each folder's attributes file in the tree being written (none: an empty optional); from an
    // index, every one is known from the start. Where the tree has none, the one standing in
    // the working tree (untracked, or ignored), as git's checkout reads it: its content is kept
    // for the attributes handle, in memory (nothing is written to the object database).
    std::unordered_map<std::string, std::optional<git_oid>> files;
    std::unordered_map<std::string, std::string> on_disk;
    std::optional<UniqueFd> root;
    EveryPath every;

    // Made when the first path needs filtering: a handle on the same Git directory without a
    // working tree, whose index holds only the attributes files of the tree being written, so
    // that libgit2 reads them and nothing else.
    std::optional<rules::AttributesStandIn> attributes_repository;
    std::optional<filters::FilterStandIn> filters_as;  // its clean filters run as the repository's
    std::unordered_set<std::string> added;
    std::optional<SmudgeDrivers> drivers;
    filters::CheckoutMetadata checkout;  // what a filter process is told of the checkout

    const std::optional<git_oid>& file_in(std::string_view folder) {
        const std::string key(folder);
        if (const auto it = files.find(key); it != files.end()) return it->second;
        std::optional<git_oid> id;
        const std::string path = attributes_file_in(folder);
        git_tree_entry* raw = nullptr;
        if (tree && git_tree_entry_bypath(&raw, tree.get(), path.c_str()) == 0) {
            const repository::TreeEntryHandle entry(raw);
            if (git_tree_entry_type(entry.get()) == GIT_OBJECT_BLOB) id = *git_tree_entry_id(entry.get());
        } else {
            git_error_clear();
        }
        if (!id) id = file_on_disk(path);
        return files.emplace(key, id).first->second;
    }

    std::optional<git_oid> file_on_disk(const std::string& path) {
        if (!root) {
            auto opened = open_worktree_root(repository);
            root = opened ? std::move(*opened) : UniqueFd();
        }
        if (!*root) return std::nullopt;
        auto content = read_regular_file_beneath(root->get(), path, kAttributesFileLimit);
        if (!content) return std::nullopt;
        git_oid id;
        if (git_odb_hash(&id, content->data(), content->size(), GIT_OBJECT_BLOB) < 0) {
            git_error_clear();
            return std::nullopt;
        }
        on_disk.emplace(path, std::move(*content));
        return id;
    }

    // The folders of `path`, outermost first ("" for the top).
    static std::vector<std::string_view> folders_of(std::string_view path) {
        std::vector<std::string_view> folders{std::string_view()};
        for (std::size_t slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', slash + 1))
            folders.push_back(path.substr(0, slash));
        return folders;
    }

    Result<void> open_attributes_repository() {
        auto opened = rules::AttributesStandIn::open(repository);
        if (!opened) return std::unexpected(std::move(opened.error()));
        attributes_repository.emplace(std::move(*opened));
        filters_as.emplace(attributes_repository->get(), repository);
        drivers.emplace(repository);
        return {};
    }

    // Every attributes file that reaches `path` is in the attributes index before its first look-up.
    Result<void> add_files_for(std::string_view path) {
        for (const std::string_view folder : folders_of(path)) {
            const std::optional<git_oid>& id = file_in(folder);
            if (!id) continue;
            std::string file = attributes_file_in(folder);
            if (added.contains(file)) continue;
            if (const auto disk = on_disk.find(file); disk != on_disk.end())
                if (auto kept = attributes_repository->keep(disk->second); !kept)
                    return std::unexpected(std::move(kept.error()));
            if (auto put = attributes_repository->add(file, *id); !put) return put;
            added.insert(std::move(file));
        }
        return {};
    }

    // The id of the blob `bytes` (converted for the working tree already) come from: their line
    // endings and `$Id$` taken back, as they are stored (git names a conflicted file's blob, the
    // merge result with its markers, so).
    std::optional<git_oid> stored_id_of(const std::string& path, std::string_view bytes) {
        git_filter_list* raw = nullptr;
        if (git_filter_list_load(&raw, attributes_repository->get(), nullptr, path.c_str(), GIT_FILTER_TO_ODB,
                                 GIT_FILTER_DEFAULT) < 0) {
            git_error_clear();
            return std::nullopt;
        }
        std::string stored(bytes);
        if (raw != nullptr) {
            git_buf out = GIT_BUF_INIT;
            const int rc = git_filter_list_apply_to_buffer(&out, raw, bytes.data(), bytes.size());
            git_filter_list_free(raw);
            if (rc < 0) {
                git_buf_dispose(&out);
                git_error_clear();
                return std::nullopt;
            }
            stored.assign(out.ptr, out.size);
            git_buf_dispose(&out);
        }
        git_oid id;
        if (git_odb_hash(&id, stored.data(), stored.size(), GIT_OBJECT_BLOB) < 0) {
            git_error_clear();
            return std::nullopt;
        }
        return id;
    }

    // working-tree-encoding, then the filter driver's smudge, on `bytes` in place. `blob`: the
    // blob written; none for bytes composed from several (its id is then that of the bytes).
    // With `delayed`, a filter process may delay the file (`*delayed` set; `bytes` are then what
    // it was given).
    Result<void> encode_and_smudge(std::string_view path, std::string& bytes, const git_oid* blob = nullptr,
                                   bool* delayed = nullptr) {
        const std::string path_text(path);
        const char* names[] = {"working-tree-encoding", "filter"};
        const char* values[2] = {nullptr, nullptr};
        if (const int rc = git_attr_get_many(values, attributes_repository->get(), GIT_ATTR_CHECK_INDEX_ONLY,
                                             path_text.c_str(), 2, names);
            rc < 0)
            return std::unexpected(shared_contracts::git_error_with_context(rc, fmt::format("Failed to write '{}'", path)));
        const std::string encoding = names_other_encoding(values[0]) ? std::string(values[0]) : std::string();
        const std::string driver = attribute_text(values[1]);
        std::optional<git_oid> composed;
        if (!driver.empty() && blob == nullptr) {
            composed = stored_id_of(path_text, bytes);
            if (composed) blob = &*composed;
        }
        if (!encoding.empty()) {
            // Text that does not convert is written as stored, as git writes it.
            if (auto encoded = encode_for_worktree(bytes, encoding)) bytes = std::move(*encoded);
        }
        if (driver.empty()) return {};
        char blob_hex[GIT_OID_HEXSZ + 1] = {};
        if (blob != nullptr) git_oid_tostr(blob_hex, sizeof blob_hex, blob);
        auto smudged = drivers->smudge(driver, path, bytes, checkout, blob_hex, delayed);
        if (!smudged) return std::unexpected(std::move(smudged.error()));
        if (*smudged) bytes = std::move(**smudged);
        return {};
    }

    // Whether the attributes of `path` (the handle ready for it) convert its content on the way
    // to the working tree. Only LF becoming CRLF changes a file there: `eol=crlf`, or text
    // (set, auto, or by core.autocrlf=true) where core.autocrlf or core.eol asks for CRLF.
    bool converts(std::string_view path) {
        const std::string path_text(path);
        const char* names[] = {"text", "eol", "crlf", "ident", "filter", "working-tree-encoding"};
        const char* values[6] = {};
        if (git_attr_get_many(values, attributes_repository->get(), GIT_ATTR_CHECK_INDEX_ONLY, path_text.c_str(), 6,
                              names) < 0) {
            git_error_clear();
            return true;  // what cannot be told may convert
        }
        const auto [text, eol, crlf, ident, filter, encoding] = values;
        if (GIT_ATTR_IS_TRUE(ident) || !attribute_text(filter).empty() || names_other_encoding(encoding)) return true;
        if (GIT_ATTR_IS_FALSE(text) || GIT_ATTR_IS_FALSE(crlf)) return false;
        const std::string_view eol_value = attribute_text(eol).empty() ? std::string_view() : std::string_view(eol);
        if (eol_value == "crlf") return true;
        if (eol_value == "lf" || attribute_text(crlf) == "input") return false;
        const bool text_set = GIT_ATTR_IS_TRUE(text) || attribute_text(text) == "auto" || GIT_ATTR_IS_TRUE(crlf);
        return every.autocrlf || (text_set && every.eol_crlf);
    }

    bool may_filter(std::string_view path) {
        if (every.attributes) return true;
        for (const std::string_view folder : folders_of(path))
            if (file_in(folder)) return true;
        return false;
    }

    // Whether `path` may need converting; when it may, the attributes handle is ready for it.
    Result<bool> ready_for(std::string_view path) {
        if (!may_filter(path)) return false;
        if (!attributes_repository)
            if (auto opened = open_attributes_repository(); !opened) return std::unexpected(std::move(opened.error()));
        if (auto added = add_files_for(path); !added) return std::unexpected(std::move(added.error()));
        return true;
    }

    static inline const std::optional<git_oid> none{};
};

CheckoutContent::CheckoutContent(std::unique_ptr<State> state) : state_(std::move(state)) {}
CheckoutContent::CheckoutContent(CheckoutContent&&) noexcept = default;
CheckoutContent& CheckoutContent::operator=(CheckoutContent&&) noexcept = default;
CheckoutContent::~CheckoutContent() = default;

bool CheckoutContent::may_set_attributes(std::string_view path) { return state_->may_filter(path); }

bool CheckoutContent::converts(std::string_view path) {
    auto ready = state_->ready_for(path);
    if (!ready) return true;
    return *ready && state_->converts(path);
}

void CheckoutContent::describe_checkout(filters::CheckoutMetadata checkout) { state_->checkout = std::move(checkout); }

CheckoutContent CheckoutContent::of_tree(git_repository* repository, const git_tree* tree) {
    auto state = std::make_unique<State>();
    state->repository = repository;
    state->every = settings_for_every_path(repository);
    git_tree* copy = nullptr;
    if (tree != nullptr && git_tree_dup(&copy, const_cast<git_tree*>(tree)) == 0) state->tree.reset(copy);
    else git_error_clear();
    return CheckoutContent(std::move(state));
}

CheckoutContent CheckoutContent::of_index(git_repository* repository, git_index* index) {
    auto state = std::make_unique<State>();
    state->repository = repository;
    state->every = settings_for_every_path(repository);
    if (index == nullptr) return CheckoutContent(std::move(state));
    for (std::size_t i = 0; i < git_index_entrycount(index); ++i) {
        const git_index_entry* entry = git_index_get_byindex(index, i);
        const std::string_view path(entry->path);
        if (!is_attributes_file(path)) continue;
        const std::size_t slash = path.rfind('/');
        // Stage 0, else ours (a conflicted attributes file, as git reads it).
        const int stage = git_index_entry_stage(entry);
        if (stage != 0 && stage != 2) continue;
        auto& file = state->files[std::string(slash == std::string_view::npos ? std::string_view() : path.substr(0, slash))];
        if (stage == 0 || !file) file = entry->id;
    }
    return CheckoutContent(std::move(state));
}

Result<void> CheckoutContent::finish_delayed(const Arrived& arrived) {
    if (!state_->drivers) return {};
    return state_->drivers->finish_delayed(arrived);
}

Result<std::optional<std::string>> CheckoutContent::content(std::string_view path, const git_blob* blob, bool* delayed) {
    State& s = *state_;
    auto ready = s.ready_for(path);
    if (!ready) return std::unexpected(std::move(ready.error()));
    if (!*ready) return std::optional<std::string>{};
    if (const auto size = static_cast<std::uint64_t>(git_blob_rawsize(blob)); size >= objects::kStreamedBlobBytes)
        tell_conversion_memory(path, size);
    const std::string path_text(path);
    const auto failed = [&](int rc) {
        return std::unexpected(shared_contracts::git_error_with_context(rc, fmt::format("Failed to write '{}'", path)));
    };

    // Line endings and ident, by libgit2, with the attributes handle's blob.
    git_blob* raw = nullptr;
    if (const int rc = git_blob_lookup(&raw, s.attributes_repository->get(), git_blob_id(blob)); rc < 0) return failed(rc);
    const repository::BlobHandle own_blob(raw);
    git_blob_filter_options options;
    git_blob_filter_options_init(&options, GIT_BLOB_FILTER_OPTIONS_VERSION);
    options.flags = 0;  // as a checkout: the filters decide about binary content themselves
    git_buf filtered = GIT_BUF_INIT;
    if (const int rc = git_blob_filter(&filtered, own_blob.get(), path_text.c_str(), &options); rc < 0) {
        git_buf_dispose(&filtered);
        return failed(rc);
    }
    std::string bytes(filtered.ptr, filtered.size);
    git_buf_dispose(&filtered);

    if (auto rest = s.encode_and_smudge(path, bytes, git_blob_id(blob), delayed); !rest)
        return std::unexpected(std::move(rest.error()));
    if (delayed != nullptr && *delayed) return std::optional<std::string>{};
    return std::optional<std::string>(std::move(bytes));
}

Result<std::optional<std::string>> CheckoutContent::after_line_endings(std::string_view path, std::string_view bytes) {
    State& s = *state_;
    auto ready = s.ready_for(path);
    if (!ready) return std::unexpected(std::move(ready.error()));
    if (!*ready) return std::optional<std::string>{};
    std::string converted(bytes);
    if (auto rest = s.encode_and_smudge(path, converted); !rest) return std::unexpected(std::move(rest.error()));
    return std::optional<std::string>(std::move(converted));
}

}  // namespace git_logic::worktree
