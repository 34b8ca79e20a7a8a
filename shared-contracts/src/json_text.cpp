// Parsing a whole JSON text while noticing keys given twice in one object
// (a tree of boost::json objects keeps only one of them).
#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/value_stack.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "shared_contracts/json_reader.hpp"

namespace shared_contracts {

namespace {

namespace json = boost::json;

// Handler that boost's basic_parser calls for each piece of the text. It passes values on to
// stack_, which assembles the tree, and keeps one Frame per open object or array so that on_key
// can compare a key with those already seen in the same object. A callback returning false, with
// ec set, ends the parse.
class TreeBuilder {
public:
    // basic_parser reads these four limits from its handler; the largest size_t leaves sizes
    // effectively unbounded.
    static constexpr std::size_t max_object_size = std::size_t(-1);
    static constexpr std::size_t max_array_size = std::size_t(-1);
    static constexpr std::size_t max_key_size = std::size_t(-1);
    static constexpr std::size_t max_string_size = std::size_t(-1);

    // The views are copied, not their characters, so the key texts must outlive the builder.
    explicit TreeBuilder(std::initializer_list<std::string_view> map_keys) : map_keys_(map_keys) {}

    // Call it once, after a complete parse: the value stack must then hold exactly the finished
    // root value.
    json::value release() { return stack_.release(); }
    const std::string& duplicate() const { return duplicate_; }

    bool on_document_begin(json::error_code&) {
        stack_.reset();
        return true;
    }
    bool on_document_end(json::error_code&) { return true; }

    bool on_object_begin(json::error_code&) {
        bool is_map = false;
        // An object is a map when it is the value of a key listed in map_keys. With "files"
        // listed, {"files":{"a":1,"a":2}} is accepted, but {"files":1,"files":2} is still refused.
        // The root object, or one directly inside an array, is not a map.
        if (!frames_.empty() && frames_.back().is_object)
            is_map = std::find(map_keys_.begin(), map_keys_.end(), frames_.back().pending_key) != map_keys_.end();
        frames_.push_back(Frame{true, is_map, {}, {}});
        return true;
    }
    bool on_object_end(std::size_t n, json::error_code&) {
        frames_.pop_back();
        stack_.push_object(n);
        return true;
    }
    bool on_array_begin(json::error_code&) {
        // Arrays get a frame too; without it an object inside an array would be judged by the key
        // in front of the array.
        frames_.push_back(Frame{false, false, {}, {}});
        return true;
    }
    bool on_array_end(std::size_t n, json::error_code&) {
        frames_.pop_back();
        stack_.push_array(n);
        return true;
    }

    // A key may arrive in several pieces, for example around an escape. key_ collects its text for
    // the comparison while the stack collects the same characters for the tree.
    bool on_key_part(json::string_view s, std::size_t, json::error_code&) {
        key_.append(s.data(), s.size());
        stack_.push_chars(s);
        return true;
    }
    bool on_key(json::string_view s, std::size_t, json::error_code& ec) {
        key_.append(s.data(), s.size());
        Frame& f = frames_.back();
        // For a map the insert is skipped by the short circuit, so its key set stays empty.
        if (!f.is_map && !f.keys.insert(key_).second) {
            duplicate_ = key_;
            ec = json::error::syntax;  // stops the parser; the caller reports the duplicate
            return false;
        }
        f.pending_key = std::move(key_);
        // A moved-from string has an unspecified value, so it is emptied before the next key is
        // collected.
        key_.clear();
        // Just the last piece is passed; the stack joins it to the characters pushed by
        // on_key_part.
        stack_.push_key(s);
        return true;
    }

    bool on_string_part(json::string_view s, std::size_t, json::error_code&) {
        stack_.push_chars(s);
        return true;
    }
    bool on_string(json::string_view s, std::size_t, json::error_code&) {
        stack_.push_string(s);
        return true;
    }
    // Pieces of a number need no keeping, since the finished value arrives in on_int64, on_uint64
    // or on_double.
    bool on_number_part(json::string_view, json::error_code&) { return true; }
    bool on_int64(std::int64_t i, json::string_view, json::error_code&) {
        stack_.push_int64(i);
        return true;
    }
    bool on_uint64(std::uint64_t u, json::string_view, json::error_code&) {
        stack_.push_uint64(u);
        return true;
    }
    bool on_double(double d, json::string_view, json::error_code&) {
        stack_.push_double(d);
        return true;
    }
    bool on_bool(bool b, json::error_code&) {
        stack_.push_bool(b);
        return true;
    }
    bool on_null(json::error_code&) {
        stack_.push_null();
        return true;
    }
    bool on_comment_part(json::string_view, json::error_code&) { return true; }
    bool on_comment(json::string_view, json::error_code&) { return true; }

private:
    struct Frame {
        bool is_object;
        bool is_map;  // repeated names allowed; the later value wins
        std::set<std::string> keys;
        // Latest key read in this object, which on_object_begin looks up when that key's value is
        // an object.
        std::string pending_key;
    };

    json::value_stack stack_;
    std::vector<Frame> frames_;
    std::string key_;
    std::string duplicate_;
    std::vector<std::string_view> map_keys_;
};

std::string position(std::string_view text, std::size_t offset) {
    std::size_t line = 1, column = 0;
    for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
        if (text[i] == '\n') {
            ++line;
            column = 0;
        } else {
            ++column;
        }
    }
    return fmt::format(" at line {} column {}", line, column);
}

}  // namespace

ReadResult<boost::json::value> parse_json_text(std::string_view text, std::initializer_list<std::string_view> map_keys) {
    json::basic_parser<TreeBuilder> parser(json::parse_options{}, map_keys);
    json::error_code ec;
    // The false says that no more text follows, so a number at the very end counts as finished and
    // a cut-off value is an error. The parser stops after the first complete value, hence the
    // check of n below.
    const std::size_t n = parser.write_some(false, text.data(), text.size(), ec);
    // Tested before ec, because on_key sets ec as well and its generic syntax message would hide
    // the name of the key.
    if (!parser.handler().duplicate().empty())
        return std::unexpected(json_read::duplicate_field(parser.handler().duplicate()) + position(text, n));
    if (ec) return std::unexpected(ec.message() + position(text, n));
    if (n != text.size()) {
        // Only white space may follow the value.
        auto rest = text.substr(n);
        // The added 1 makes the column include the offending byte itself: for "1 x" the x has
        // offset 2 and is reported at column 3.
        if (rest.find_first_not_of(" \t\r\n") != std::string_view::npos)
            return std::unexpected("trailing characters" + position(text, n + rest.find_first_not_of(" \t\r\n") + 1));
    }
    return parser.handler().release();
}

}  // namespace shared_contracts
