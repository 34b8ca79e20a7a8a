// The diff reply of the three diff commands: inline preview or blob store.
#include <algorithm>
#include <cstdint>

#include "app/commands/commands_repo_read.hpp"
#include "app/logging.hpp"
#include "shared_contracts/digest.hpp"

namespace app::commands {
namespace sc = shared_contracts;
namespace {

// Writes the low byte first whatever the byte order of the machine: 0x01020304 becomes 04 03 02
// 01.
void append_u32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

sc::TextDiffMetadata metadata_of(const git_logic::diff::TextDiff& diff) {
    return sc::TextDiffMetadata{diff.total_text_bytes, diff.total_lines, diff.change_blocks, diff.total_additions,
                                diff.total_deletions};
}

}  // namespace

// The chunk is a 32-bit record count, that many records, then the text up to the end, all
// base64-encoded. The count is clamped first, so asking for 10 of 3 records writes 3 both in the
// header and in the loop.
std::string encode_preview_chunk(std::span<const sc::LineMeta> records, std::size_t count, std::string_view text) {
    count = std::min(count, records.size());
    std::string chunk;
    // The extra 4 bytes are the count in front of the records.
    chunk.reserve(text.size() + sc::LineMeta::kWireSize * count + 4);
    append_u32(chunk, static_cast<std::uint32_t>(count));
    for (std::size_t i = 0; i < count; ++i) records[i].write_to(chunk);
    chunk.append(text);
    return sc::base64_encode(chunk);
}

// The order of the appends is the format, so a reader has to follow any change made here. Five
// totals take 20 bytes, each change block 8 and the record count 4: with two blocks the records
// start at byte 40. The text has no length of its own in front of it, but its size is among the
// totals.
std::string encode_full_text_payload(const git_logic::diff::TextDiff& diff) {
    std::string payload;
    // The 100 spare bytes cover the 24 fixed ones and up to nine change blocks (24 + 72 = 96);
    // with more blocks the string simply grows.
    payload.reserve(diff.text.size() + sc::LineMeta::kWireSize * diff.line_metas.size() + 100);
    append_u32(payload, diff.total_text_bytes);
    append_u32(payload, diff.total_lines);
    append_u32(payload, diff.total_additions);
    append_u32(payload, diff.total_deletions);
    append_u32(payload, static_cast<std::uint32_t>(diff.change_blocks.size()));
    for (const auto& block : diff.change_blocks) {
        append_u32(payload, block.start_canonical_index);
        append_u32(payload, block.length);
    }
    append_u32(payload, static_cast<std::uint32_t>(diff.line_metas.size()));
    for (const auto& record : diff.line_metas) record.write_to(payload);
    payload.append(diff.text);
    return payload;
}

std::string diff_resource_url(std::string_view blob_id) { return fmt::format("diff://localhost/{}", blob_id); }

sc::DiffResponse encode_text_diff_payload(git_logic::diff::TextDiff diff, state_management::BlobStore& store, bool conflict) {
    auto& log = target_logger(kRepoReadLogTarget);
    const std::size_t records = diff.line_metas.size();
    std::string preview;
    std::optional<std::string> url;
    // A diff with exactly kInlineDiffRecords records still goes inline. The URL then stays empty,
    // which tells the two forms apart: no URL means the preview is the whole diff.
    if (records < kInlineDiffRecords + 1) {
        log.debug("Text diff with {} lines fits in one chunk, encoding inline (no blob store)", records);
        preview = encode_preview_chunk(diff.line_metas, records, diff.text);
    } else {
        log.debug("Large text diff with {} lines, using blob store for full content", records);
        const std::size_t text_bytes = diff.text.size();
        // The last record that fits the preview decides where its text ends, and the index exists
        // because this branch has more records than the limit. An offset of 100 and a length of 20
        // give an end of 120; if the text has only 110 bytes, the end is 110.
        const auto& last = diff.line_metas[kInlineDiffRecords - 1];
        // A record pointing past the text must not make the preview read beyond it.
        const std::size_t end =
            std::min<std::size_t>(static_cast<std::uint32_t>(last.t_off + last.t_len), diff.text.size());
        preview = encode_preview_chunk(diff.line_metas, kInlineDiffRecords, std::string_view(diff.text).substr(0, end));
        // The stored payload repeats the totals and holds all records and the whole text, so it
        // can be read without the preview.
        const std::string id = store.insert(encode_full_text_payload(diff));
        url = diff_resource_url(id);
        log.debug("Stored {} bytes in blob store with URL: {}", text_bytes, *url);
    }
    auto metadata = metadata_of(diff);
    // The flag changes only the type of the reply; preview and blob are built the same way for
    // both.
    if (conflict) return sc::diff_response::TextConflict{std::move(metadata), std::move(preview), std::move(url)};
    return sc::diff_response::Text{std::move(metadata), std::move(preview), std::move(url)};
}

sc::DiffResponse encode_diff_response(git_logic::diff::FileDiff diff, state_management::BlobStore& store) {
    // The diff is visited as a mutable value so that its texts and ids can be moved into the reply
    // instead of copied.
    return std::visit(
        [&](auto& d) -> sc::DiffResponse {
            using D = std::decay_t<decltype(d)>;
            if constexpr (std::is_same_v<D, git_logic::diff::file_diff::Text>) {
                return encode_text_diff_payload(std::move(d.diff), store, false);
            } else if constexpr (std::is_same_v<D, git_logic::diff::file_diff::TextConflict>) {
                return encode_text_diff_payload(std::move(d.diff), store, true);
            } else if constexpr (std::is_same_v<D, git_logic::diff::file_diff::Binary>) {
                return sc::diff_response::Binary{};
            } else if constexpr (std::is_same_v<D, git_logic::diff::file_diff::BinaryConflict>) {
                return sc::diff_response::BinaryConflict{};
            } else if constexpr (std::is_same_v<D, git_logic::diff::file_diff::LfsPointer>) {
                return sc::diff_response::LfsPointer{std::move(d.before_oid), std::move(d.after_oid)};
            } else {
                // Reached by whatever alternative is not named above. A new kind of diff without
                // these fields would fail to compile here, which is the cue to give it its own
                // branch.
                return sc::diff_response::Submodule{std::move(d.before_oid), std::move(d.after_oid), d.is_initialized,
                                                    d.has_dirty_workdir, std::move(d.url)};
            }
        },
        diff);
}

host::DiffBlobLookup diff_blob_lookup(state_management::AppServicesHandle services) {
    // Returns a copy of the payload, so the caller owns the bytes apart from the store. An id the
    // store does not find gives an empty result, and the captured handle keeps the services alive
    // for as long as the lookup exists.
    return [services = std::move(services)](std::string_view id) -> std::optional<std::string> {
        auto payload = services->blob_store->get(id);
        if (!payload) return std::nullopt;
        return std::string(*payload);
    };
}

}  // namespace app::commands
