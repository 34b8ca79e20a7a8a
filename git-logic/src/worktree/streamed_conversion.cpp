#include "git_logic/worktree/streamed_conversion.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#include <fmt/format.h>

namespace git_logic::worktree {

namespace {

constexpr std::string_view kHead = "$Id";
constexpr int kSkipping = -1;  // in "$Id:", until its '$' or the end of the line
constexpr std::size_t kChunk = std::size_t{1} << 20;

// "$Id: <anything with a blank not just before the closing '$'> $": another system's keyword,
// which stays as it is.
// Read as a C string (up to a NUL), with git's blanks (space, tab, LF, CR).
bool is_foreign_ident(std::string_view held) {
    held = held.substr(0, held.find('\0'));
    if (!held.starts_with("$Id: ")) return false;
    held.remove_prefix(5);
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    for (std::size_t i = 0; i < held.size(); ++i) {
        const bool next_is_dollar = i + 1 < held.size() && held[i + 1] == '$';
        if (blank(held[i]) && !next_is_dollar) return true;
    }
    return false;
}

}  // namespace

StreamedConverter::StreamedConverter(StreamedConversion conversion, const git_oid& blob) : conversion_(conversion) {
    char hex[GIT_OID_HEXSZ + 1] = {};
    git_oid_tostr(hex, sizeof hex, &blob);
    expansion_ = fmt::format(": {} $", hex);
}

// git's own state machine, byte for byte (its quirks too: "$$Id$" and "$I$Id$" stay, for the
// '$' that broke a partial "$Id" is not looked at again; "$IdX$Id: a $" keeps only what a fresh
// "$Id" would).
void StreamedConverter::ident(std::string_view in, std::string& out) {
    for (const char ch : in) {
        if (matched_ == kSkipping) {
            held_ += ch;
            if (ch != '\n' && ch != '$') continue;
            if (ch == '$' && !is_foreign_ident(held_)) {
                held_.resize(kHead.size());
                held_ += expansion_;
            }
            out += held_;
            held_.clear();
            matched_ = 0;
            continue;
        }
        if (matched_ < static_cast<int>(kHead.size()) && kHead[static_cast<std::size_t>(matched_)] == ch) {
            ++matched_;
            continue;
        }
        held_.append(kHead.substr(0, static_cast<std::size_t>(matched_)));
        if (matched_ == static_cast<int>(kHead.size())) {
            if (ch == ':') {
                held_ += ch;
                matched_ = kSkipping;
                continue;
            }
            if (ch == '$') {
                held_ += expansion_;
                out += held_;
                held_.clear();
                matched_ = 0;
                continue;
            }
            held_ += ch;  // "$IdX": what follows is still looked at, with this held before it
            matched_ = 0;
            continue;
        }
        held_ += ch;
        out += held_;
        held_.clear();
        matched_ = 0;
    }
}

void StreamedConverter::to_crlf(std::string_view in, std::string& out) {
    std::size_t start = 0;
    for (std::size_t i = 0; i < in.size(); ++i) {
        const char ch = in[i];
        if (ch == '\n' && !(i == 0 ? after_cr_ : in[i - 1] == '\r')) {
            out.append(in.substr(start, i - start));
            out += '\r';
            start = i;
        }
    }
    out.append(in.substr(start));
    if (!in.empty()) after_cr_ = in.back() == '\r';
}

void StreamedConverter::feed(std::string_view in, std::string& out) {
    if (!conversion_.ident) {
        if (conversion_.crlf) to_crlf(in, out);
        else out.append(in);
        return;
    }
    if (!conversion_.crlf) {
        ident(in, out);
        return;
    }
    between_.clear();
    ident(in, between_);
    to_crlf(between_, out);
}

void StreamedConverter::finish(std::string& out) {
    if (!conversion_.ident) return;
    std::string rest = std::move(held_);
    held_.clear();
    if (matched_ > 0) rest.append(kHead.substr(0, static_cast<std::size_t>(matched_)));
    matched_ = 0;
    if (conversion_.crlf) to_crlf(rest, out);
    else out += rest;
}

std::string converted_whole(StreamedConversion conversion, const git_oid& blob, std::string_view bytes) {
    StreamedConverter converter(conversion, blob);
    std::string out;
    out.reserve(bytes.size() + bytes.size() / 16);
    converter.feed(bytes, out);
    converter.finish(out);
    return out;
}

ConvertedBlobStream::ConvertedBlobStream(objects::BlobStream stream, const git_oid& blob, StreamedConversion conversion)
    : stream_(std::move(stream)), conversion_(conversion), converter_(conversion, blob) {}

std::expected<std::size_t, std::string> ConvertedBlobStream::read(std::span<char> buffer) {
    if (!conversion_.any()) return stream_.read(buffer);
    while (taken_ == pending_.size() && !ended_) {
        pending_.clear();
        taken_ = 0;
        input_.resize(kChunk);
        auto got = stream_.read(input_);
        if (!got) return std::unexpected(std::move(got.error()));
        if (*got == 0) {
            converter_.finish(pending_);
            ended_ = true;
        } else {
            converter_.feed(std::string_view(input_.data(), *got), pending_);
        }
    }
    const std::size_t n = std::min(buffer.size(), pending_.size() - taken_);
    std::memcpy(buffer.data(), pending_.data() + taken_, n);
    taken_ += n;
    return n;
}

}  // namespace git_logic::worktree
