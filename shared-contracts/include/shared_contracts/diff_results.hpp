#pragma once
// The reply of the diff commands and the 25-byte diff line record.
#include <boost/describe.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "shared_contracts/json_forms.hpp"

namespace shared_contracts {

struct ChangeBlock {
    SC_RECORD_NAME(ChangeBlock)
    std::uint32_t start_canonical_index = 0;
    std::uint32_t length = 0;
    friend bool operator==(const ChangeBlock&, const ChangeBlock&) = default;
};
BOOST_DESCRIBE_STRUCT(ChangeBlock, (), (start_canonical_index, length))

struct TextDiffMetadata {
    SC_RECORD_NAME(TextDiffMetadata)
    std::uint32_t total_text_bytes = 0;
    std::uint32_t total_lines = 0;
    std::vector<ChangeBlock> sorted_change_blocks;
    std::uint32_t total_additions = 0;
    std::uint32_t total_deletions = 0;
    friend bool operator==(const TextDiffMetadata&, const TextDiffMetadata&) = default;
};
BOOST_DESCRIBE_STRUCT(TextDiffMetadata, (),
                      (total_text_bytes, total_lines, sorted_change_blocks, total_additions, total_deletions))

namespace diff_response {
struct Text {
    static constexpr std::string_view kName = "Text";
    TextDiffMetadata metadata;
    std::string preview_data;  // padded standard base64
    std::optional<std::string> resource_url;
    friend bool operator==(const Text&, const Text&) = default;
};
BOOST_DESCRIBE_STRUCT(Text, (), (metadata, preview_data, resource_url))
struct TextConflict {
    static constexpr std::string_view kName = "TextConflict";
    TextDiffMetadata metadata;
    std::string preview_data;
    std::optional<std::string> resource_url;
    friend bool operator==(const TextConflict&, const TextConflict&) = default;
};
BOOST_DESCRIBE_STRUCT(TextConflict, (), (metadata, preview_data, resource_url))
SC_UNIT_VARIANT(Binary)
SC_UNIT_VARIANT(BinaryConflict)
struct LfsPointer {
    static constexpr std::string_view kName = "LfsPointer";
    std::optional<std::string> before_oid;
    std::optional<std::string> after_oid;
    friend bool operator==(const LfsPointer&, const LfsPointer&) = default;
};
BOOST_DESCRIBE_STRUCT(LfsPointer, (), (before_oid, after_oid))
struct Submodule {
    static constexpr std::string_view kName = "Submodule";
    std::optional<std::string> before_oid;
    std::optional<std::string> after_oid;
    bool is_initialized = false;
    bool has_dirty_workdir = false;
    std::optional<std::string> url;
    friend bool operator==(const Submodule&, const Submodule&) = default;
};
BOOST_DESCRIBE_STRUCT(Submodule, (), (before_oid, after_oid, is_initialized, has_dirty_workdir, url))
}  // namespace diff_response
using DiffResponse = std::variant<diff_response::Text, diff_response::TextConflict, diff_response::Binary,
                                  diff_response::BinaryConflict, diff_response::LfsPointer,
                                  diff_response::Submodule>;
template <> struct JsonUnion<DiffResponse> { static constexpr UnionForm form{TagStyle::ByKey, "type", "DiffResponse"}; };

enum class LineType : std::uint8_t { Context = 0, Addition = 1, Deletion = 2, HunkHeader = 3 };

// One line of a text diff. Wire form: 25 bytes, little-endian, no padding:
// t_off u32, t_len u32, c_idx u32, old_ln u32, new_ln u32, l_type u8,
// hl_start u16, hl_end u16. Records follow one another back to back.
struct LineMeta {
    static constexpr std::size_t kWireSize = 25;

    std::uint32_t t_off = 0;   // byte offset of the text in the diff text
    std::uint32_t t_len = 0;   // byte length, without the line end
    std::uint32_t c_idx = 0;   // canonical index; 0 for a hunk header
    std::uint32_t old_ln = 0;  // 1-based; 0 = none
    std::uint32_t new_ln = 0;  // 1-based; 0 = none
    LineType l_type = LineType::Context;
    std::uint16_t hl_start = 0;  // highlight, in code points; 0/0 = none
    std::uint16_t hl_end = 0;

    void write_to(std::vector<std::uint8_t>& buffer) const;
    void write_to(std::string& buffer) const;
    std::array<std::uint8_t, kWireSize> to_bytes() const;
    static LineMeta from_bytes(std::span<const std::uint8_t, kWireSize> bytes);

    friend bool operator==(const LineMeta&, const LineMeta&) = default;
};

}  // namespace shared_contracts
