/*
 * Converts a LineMeta to and from a fixed 25-byte record with no padding: five 32-bit numbers, one
 * type byte at offset 20, and two 16-bit numbers at 21 and 23. Numbers are put together byte by
 * byte, lowest byte first, so the layout does not depend on the host's byte order. put_record and
 * from_bytes state the layout separately, and must be changed together.
 */
#include "shared_contracts/diff_results.hpp"

namespace shared_contracts {

namespace {
// Out may be a byte vector or a string, hence the cast to its element type. 0x01020304 is written
// as 04 03 02 01.
template <class Out>
void put_u32(Out& out, std::uint32_t v) {
    out.push_back(static_cast<typename Out::value_type>(v & 0xFF));
    out.push_back(static_cast<typename Out::value_type>((v >> 8) & 0xFF));
    out.push_back(static_cast<typename Out::value_type>((v >> 16) & 0xFF));
    out.push_back(static_cast<typename Out::value_type>((v >> 24) & 0xFF));
}

template <class Out>
void put_u16(Out& out, std::uint16_t v) {
    out.push_back(static_cast<typename Out::value_type>(v & 0xFF));
    out.push_back(static_cast<typename Out::value_type>((v >> 8) & 0xFF));
}

template <class Out>
void put_record(Out& out, const LineMeta& m) {
    put_u32(out, m.t_off);
    put_u32(out, m.t_len);
    put_u32(out, m.c_idx);
    put_u32(out, m.old_ln);
    put_u32(out, m.new_ln);
    out.push_back(static_cast<typename Out::value_type>(static_cast<std::uint8_t>(m.l_type)));
    put_u16(out, m.hl_start);
    put_u16(out, m.hl_end);
}

std::uint32_t get_u32(std::span<const std::uint8_t, LineMeta::kWireSize> b, std::size_t at) {
    // The casts come before the shifts because a uint8_t would otherwise be promoted to a signed
    // int, and a high byte shifted by 24 would reach its sign bit.
    return static_cast<std::uint32_t>(b[at]) | (static_cast<std::uint32_t>(b[at + 1]) << 8) |
           (static_cast<std::uint32_t>(b[at + 2]) << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

std::uint16_t get_u16(std::span<const std::uint8_t, LineMeta::kWireSize> b, std::size_t at) {
    return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}
}  // namespace

void LineMeta::write_to(std::vector<std::uint8_t>& buffer) const { put_record(buffer, *this); }

void LineMeta::write_to(std::string& buffer) const { put_record(buffer, *this); }

std::array<std::uint8_t, LineMeta::kWireSize> LineMeta::to_bytes() const {
    std::vector<std::uint8_t> v;
    v.reserve(kWireSize);
    write_to(v);
    std::array<std::uint8_t, kWireSize> out{};
    // Relies on put_record having written at least kWireSize bytes.
    for (std::size_t i = 0; i < kWireSize; ++i) out[i] = v[i];
    return out;
}

LineMeta LineMeta::from_bytes(std::span<const std::uint8_t, kWireSize> b) {
    LineMeta m;
    m.t_off = get_u32(b, 0);
    m.t_len = get_u32(b, 4);
    m.c_idx = get_u32(b, 8);
    m.old_ln = get_u32(b, 12);
    m.new_ln = get_u32(b, 16);
    m.l_type = static_cast<LineType>(b[20]);
    m.hl_start = get_u16(b, 21);
    m.hl_end = get_u16(b, 23);
    return m;
}

}  // namespace shared_contracts
