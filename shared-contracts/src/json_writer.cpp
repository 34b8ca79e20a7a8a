/*
 * Writes JSON straight into a string, compact or indented, with no tree in between. Separators go
 * in front of an item, not behind it: first_ tells whether the open container is still empty, and
 * after_key_ that a key is waiting for its value. Closing a container clears first_, because the
 * parent then holds at least that item, so one flag serves every depth. The caller must balance
 * begin and end calls and write a key before each member's value.
 */
#include "shared_contracts/json_writer.hpp"

#include <charconv>

#include "shared_contracts/float_format.hpp"
#include "shared_contracts/utf8.hpp"

namespace shared_contracts {

void append_json_string(std::string& out, std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += '"';
    // Bytes that need no escape are not copied one by one; the run is appended in one piece when
    // an escape, an invalid sequence or the end comes.
    std::size_t run = 0;  // start of the pending run of plain bytes
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        const char* esc = nullptr;
        switch (c) {
            case '"': esc = "\\\""; break;
            case '\\': esc = "\\\\"; break;
            case '\b': esc = "\\b"; break;
            case '\f': esc = "\\f"; break;
            case '\n': esc = "\\n"; break;
            case '\r': esc = "\\r"; break;
            case '\t': esc = "\\t"; break;
            default: break;
        }
        if (c >= 0x80) {
            // Only valid UTF-8 is copied; an invalid sequence becomes U+FFFD, as utf8_lossy does.
            std::size_t invalid = 0;
            const std::size_t n = utf8_sequence_at(s, i, invalid);
            if (n != 0) {
                // The loop's own ++i steps over the last byte, and the sequence stays part of the
                // pending run.
                i += n - 1;
                continue;
            }
            out.append(s.substr(run, i - run));
            out.append(kUtf8Replacement);
            // Skips the invalid bytes and starts a new run behind them. For 'a', 0xFF, 'b' the "a"
            // is flushed at i = 1, the replacement follows, and run becomes 2.
            i += invalid - 1;
            run = i + 1;
            continue;
        }
        if (!esc && c >= 0x20) continue;
        out.append(s.substr(run, i - run));
        run = i + 1;
        if (esc) {
            out += esc;
        } else {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    out.append(s.substr(run));
    out += '"';
}

void JsonWriter::newline_indent() {
    out_ += '\n';
    out_.append(static_cast<std::size_t>(depth_) * 2, ' ');
}

void JsonWriter::before_value() {
    // The value belongs on the key's line, and key() has already written the comma and
    // indentation.
    if (after_key_) {
        after_key_ = false;
        return;
    }
    // A top-level value has nothing in front of it.
    if (depth_ == 0) return;
    if (!first_) out_ += ',';
    if (style_ == JsonStyle::Pretty) newline_indent();
    first_ = false;
}

void JsonWriter::begin_object() {
    before_value();
    out_ += '{';
    ++depth_;
    first_ = true;
}

void JsonWriter::end_object() {
    --depth_;
    // An empty container stays on one line, as {} or []. Depth is lowered first so that the
    // closing bracket lines up with the line that opened it.
    if (!first_ && style_ == JsonStyle::Pretty) newline_indent();
    out_ += '}';
    first_ = false;
}

void JsonWriter::begin_array() {
    before_value();
    out_ += '[';
    ++depth_;
    first_ = true;
}

void JsonWriter::end_array() {
    --depth_;
    if (!first_ && style_ == JsonStyle::Pretty) newline_indent();
    out_ += ']';
    first_ = false;
}

void JsonWriter::key(std::string_view k) {
    if (!first_) out_ += ',';
    if (style_ == JsonStyle::Pretty) newline_indent();
    first_ = false;
    append_json_string(out_, k);
    out_ += style_ == JsonStyle::Pretty ? ": " : ":";
    after_key_ = true;
}

void JsonWriter::null() {
    before_value();
    out_ += "null";
}

void JsonWriter::boolean(bool b) {
    before_value();
    out_ += b ? "true" : "false";
}

void JsonWriter::string(std::string_view s) {
    before_value();
    append_json_string(out_, s);
}

void JsonWriter::number(std::int64_t v) {
    before_value();
    // The longest 64-bit value takes 20 characters, sign included, so to_chars cannot run out of
    // room.
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, r.ptr);
}

void JsonWriter::number(std::uint64_t v) {
    before_value();
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, r.ptr);
}

void JsonWriter::number_f32(float v) {
    before_value();
    out_ += format_f32(v);
}

void JsonWriter::number_f64(double v) {
    before_value();
    out_ += format_f64(v);
}

// The text is inserted unchanged, so it must already be one complete JSON value; its own line
// breaks are not re-indented.
void JsonWriter::raw_value(std::string_view json) {
    before_value();
    out_.append(json);
}

}  // namespace shared_contracts
