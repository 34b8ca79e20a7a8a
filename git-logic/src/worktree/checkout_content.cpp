#include "git_logic/worktree/checkout_content.hpp"

#include <optional>

#include <fmt/format.h>

#include "git_logic/filters/smudge_drivers.hpp"
#include "git_logic/filters/working_tree_encoding.hpp"
#include "git_logic/repository/git_handles.hpp"
#include "git_logic/repository/write_ops_log.hpp"
#include "git_logic/objects/blob_stream.hpp"
#include "git_logic/worktree/streamed_conversion.hpp"

namespace git_logic::worktree {

using filters::FilterOutput;
using filters::SmudgeDrivers;
using filters::encode_for_worktree;
using filters::names_other_encoding;

using shared_contracts::BackendError;
using shared_contracts::Result;

namespace {

// A large blob converted whole (an encoding, a filter driver, text=auto's look at the content) is
// held in memory while it is: the writer's copy of the blob and the attributes handle's, what
// line endings and `$Id$` make of it (up to twice its size) while libgit2 hands it on, the copy
// of that, and what the encoding or the driver makes of it (UTF-16 doubles it again). The log
// says so, at warning level, for each such file; line endings and `$Id$` alone are streamed.
constexpr std::uint64_t kConversionCopies = 12;

void tell_conversion_memory(std::string_view path, std::uint64_t size) {
    constexpr double kMiB = 1024.0 * 1024.0;
    repository::write_ops_logger().warn(
        "Converting '{}' ({:.1f} MiB) for the working tree holds it in memory: up to {:.0f} MiB while it is written "
        "(a filter driver's own memory aside)",
        path, static_cast<double>(size) / kMiB, static_cast<double>(size * kConversionCopies) / kMiB);
}

std::string attribute_text(const char* value) {
    if (value == nullptr || GIT_ATTR_IS_UNSPECIFIED(value) || GIT_ATTR_IS_TRUE(value) || GIT_ATTR_IS_FALSE(value))
        return {};
    return value;
}

}  // namespace

struct CheckoutContent::State {
    git_repository* repository = nullptr;
    filters::CheckoutAttributes attributes;
    std::optional<SmudgeDrivers> drivers;  // made with the attributes handle
    filters::CheckoutMetadata checkout;    // what a filter process is told of the checkout

    explicit State(filters::CheckoutAttributes of) : attributes(std::move(of)) {}

    // The id of the blob `bytes` (converted for the working tree already) come from: their line
    // endings and `$Id$` taken back, as they are stored (git names a conflicted file's blob, the
    // merge result with its markers, so).
    std::optional<git_oid> stored_id_of(const std::string& path, std::string_view bytes) {
        git_filter_list* raw = nullptr;
        if (git_filter_list_load(&raw, attributes.lookup(), nullptr, path.c_str(), GIT_FILTER_TO_ODB,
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

    // working-tree-encoding, then the filter driver's smudge, of `bytes`: what they become (a
    // driver's output may be kept in a temporary file, filters/filter_output.hpp). `blob`: the
    // blob written; none for bytes composed from several (its id is then that of the bytes).
    // With `delayed`, a filter process may delay the file (`*delayed` set; nothing is returned).
    Result<FilterOutput> encode_and_smudge(std::string_view path, std::string bytes, const git_oid* blob = nullptr,
                                           bool* delayed = nullptr) {
        const std::string path_text(path);
        const char* names[] = {"working-tree-encoding", "filter"};
        const char* values[2] = {nullptr, nullptr};
        if (const int rc = git_attr_get_many(values, attributes.lookup(), GIT_ATTR_CHECK_INDEX_ONLY,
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
        if (driver.empty()) return FilterOutput::of(std::move(bytes));
        char blob_hex[GIT_OID_HEXSZ + 1] = {};
        if (blob != nullptr) git_oid_tostr(blob_hex, sizeof blob_hex, blob);
        auto smudged = drivers->smudge(driver, path, bytes, checkout, blob_hex, delayed);
        if (!smudged) return std::unexpected(std::move(smudged.error()));
        if (*smudged) return std::move(**smudged);
        return FilterOutput::of(std::move(bytes));
    }

    // Whether the attributes of `path` (the handle ready for it) convert its content on the way
    // to the working tree. Only LF becoming CRLF changes a file there: `eol=crlf`, or text
    // (set, auto, or by core.autocrlf=true) where core.autocrlf or core.eol asks for CRLF.
    bool converts(std::string_view path) {
        const std::string path_text(path);
        const char* names[] = {"text", "eol", "crlf", "ident", "filter", "working-tree-encoding"};
        const char* values[6] = {};
        if (git_attr_get_many(values, attributes.lookup(), GIT_ATTR_CHECK_INDEX_ONLY, path_text.c_str(), 6,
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
        return attributes.line_endings().autocrlf || (text_set && attributes.line_endings().eol_crlf);
    }

    // The conversion of `path` as git streams it (the handle ready for it), or nothing where git
    // needs the whole content: a filter driver, an encoding, text=auto with CRLF in the working
    // tree (its look at the content). As git decides: `text`, else `crlf`; `eol` makes it text
    // with that ending; plain text takes core.autocrlf, then core.eol; without either attribute
    // core.autocrlf=true is text=auto.
    std::optional<StreamedConversion> streamed(std::string_view path) {
        const std::string path_text(path);
        const char* names[] = {"text", "eol", "crlf", "ident", "filter", "working-tree-encoding"};
        const char* values[6] = {};
        if (git_attr_get_many(values, attributes.lookup(), GIT_ATTR_CHECK_INDEX_ONLY, path_text.c_str(), 6,
                              names) < 0) {
            git_error_clear();
            return std::nullopt;
        }
        const auto [text, eol, crlf, ident, filter, encoding] = values;
        if (!attribute_text(filter).empty() || names_other_encoding(encoding)) return std::nullopt;
        enum class Action { Undefined, Binary, Text, TextInput, TextCrlf, Auto, AutoInput, AutoCrlf };
        const auto action_of = [](const char* value) {
            if (GIT_ATTR_IS_TRUE(value)) return Action::Text;
            if (GIT_ATTR_IS_FALSE(value)) return Action::Binary;
            const std::string named = attribute_text(value);
            if (named == "input") return Action::TextInput;
            if (named == "auto") return Action::Auto;
            return Action::Undefined;
        };
        Action action = action_of(text);
        if (action == Action::Undefined) action = action_of(crlf);
        if (action != Action::Binary) {
            const std::string eol_value = attribute_text(eol);
            if (action == Action::Auto && eol_value == "lf") action = Action::AutoInput;
            else if (action == Action::Auto && eol_value == "crlf") action = Action::AutoCrlf;
            else if (eol_value == "lf") action = Action::TextInput;
            else if (eol_value == "crlf") action = Action::TextCrlf;
        }
        const filters::LineEndingSettings& every = attributes.line_endings();
        const bool text_eol_crlf = every.autocrlf || (!every.autocrlf_input && every.eol_crlf);
        if (action == Action::Text) action = text_eol_crlf ? Action::TextCrlf : Action::TextInput;
        if (action == Action::Undefined)
            action = every.autocrlf ? Action::AutoCrlf : every.autocrlf_input ? Action::AutoInput : Action::Binary;
        // text=auto is read whole by git (its `$Id$` too, by other rules than the stream's); only
        // where it ends as LF without `ident` are the bytes the stored ones all the same.
        if (action == Action::AutoCrlf || (action == Action::Auto && (text_eol_crlf || GIT_ATTR_IS_TRUE(ident))))
            return std::nullopt;
        return StreamedConversion{GIT_ATTR_IS_TRUE(ident), action == Action::TextCrlf};
    }

    // Whether `path` may need converting; when it may, the attributes handle is ready for it.
    Result<bool> ready_for(std::string_view path) {
        auto ready = attributes.ready_for(path);
        if (ready && *ready && !drivers) drivers.emplace(repository);
        return ready;
    }
};

CheckoutContent::CheckoutContent(std::unique_ptr<State> state) : state_(std::move(state)) {}
CheckoutContent::CheckoutContent(CheckoutContent&&) noexcept = default;
CheckoutContent& CheckoutContent::operator=(CheckoutContent&&) noexcept = default;
CheckoutContent::~CheckoutContent() = default;

bool CheckoutContent::may_set_attributes(std::string_view path) { return state_->attributes.may_set_attributes(path); }

std::optional<StreamedConversion> CheckoutContent::streamed_conversion(std::string_view path) {
    auto ready = state_->ready_for(path);
    if (!ready) return std::nullopt;
    if (!*ready) return StreamedConversion{};
    return state_->streamed(path);
}

bool CheckoutContent::converts(std::string_view path) {
    auto ready = state_->ready_for(path);
    if (!ready) return true;
    return *ready && state_->converts(path);
}

void CheckoutContent::describe_checkout(filters::CheckoutMetadata checkout) { state_->checkout = std::move(checkout); }

CheckoutContent CheckoutContent::of_tree(git_repository* repository, const git_tree* tree) {
    auto state = std::make_unique<State>(filters::CheckoutAttributes::of_tree(repository, tree));
    state->repository = repository;
    return CheckoutContent(std::move(state));
}

CheckoutContent CheckoutContent::of_index(git_repository* repository, git_index* index) {
    auto state = std::make_unique<State>(filters::CheckoutAttributes::of_index(repository, index));
    state->repository = repository;
    return CheckoutContent(std::move(state));
}

CheckoutContent CheckoutContent::of_merge(git_repository* repository, git_index* index,
                                          const std::map<std::string, std::string>& written_attributes) {
    auto state = std::make_unique<State>(filters::CheckoutAttributes::of_merge(repository, index, written_attributes));
    state->repository = repository;
    return CheckoutContent(std::move(state));
}

Result<void> CheckoutContent::finish_delayed(const Arrived& arrived) {
    if (!state_->drivers) return {};
    return state_->drivers->finish_delayed(arrived);
}

Result<std::optional<FilterOutput>> CheckoutContent::content(std::string_view path, const git_blob* blob, bool* delayed) {
    State& s = *state_;
    auto ready = s.ready_for(path);
    if (!ready) return std::unexpected(std::move(ready.error()));
    if (!*ready) return std::optional<FilterOutput>{};
    // Line endings and `$Id$` alone: as git streams them, whatever the size.
    if (const auto streamed = s.streamed(path)) {
        if (!streamed->any()) return std::optional<FilterOutput>{};
        const std::string_view stored(static_cast<const char*>(git_blob_rawcontent(blob)),
                                      static_cast<std::size_t>(git_blob_rawsize(blob)));
        return std::optional<FilterOutput>(FilterOutput::of(converted_whole(*streamed, *git_blob_id(blob), stored)));
    }
    if (const auto size = static_cast<std::uint64_t>(git_blob_rawsize(blob)); size >= objects::kStreamedBlobBytes)
        tell_conversion_memory(path, size);
    const std::string path_text(path);
    const auto failed = [&](int rc) {
        return std::unexpected(shared_contracts::git_error_with_context(rc, fmt::format("Failed to write '{}'", path)));
    };

    // Line endings and ident, by libgit2, with the attributes handle's blob.
    git_blob* raw = nullptr;
    if (const int rc = git_blob_lookup(&raw, s.attributes.lookup(), git_blob_id(blob)); rc < 0) return failed(rc);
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

    auto rest = s.encode_and_smudge(path, std::move(bytes), git_blob_id(blob), delayed);
    if (!rest) return std::unexpected(std::move(rest.error()));
    if (delayed != nullptr && *delayed) return std::optional<FilterOutput>{};
    return std::optional<FilterOutput>(std::move(*rest));
}

Result<std::optional<FilterOutput>> CheckoutContent::after_line_endings(std::string_view path, std::string_view bytes) {
    State& s = *state_;
    auto ready = s.ready_for(path);
    if (!ready) return std::unexpected(std::move(ready.error()));
    if (!*ready) return std::optional<FilterOutput>{};
    auto converted = s.encode_and_smudge(path, std::string(bytes));
    if (!converted) return std::unexpected(std::move(converted.error()));
    return std::optional<FilterOutput>(std::move(*converted));
}

FilterOutputStream::FilterOutputStream(const FilterOutput& output) : output_(output) {}

std::expected<std::size_t, std::string> FilterOutputStream::read(std::span<char> buffer) {
    auto got = output_.read_at(offset_, buffer);
    if (got) offset_ += *got;
    return got;
}

}  // namespace git_logic::worktree
