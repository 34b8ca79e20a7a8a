// A blob that is in the repository and cannot be read (a loose object cut short, declaring less
// or more than it holds, with damaged compressed data or another type; a pack entry its index
// places past the pack's end, a lying 64-bit offset, a size that lies, a pack cut short or whose
// trailer is cut) is never shown as an empty file: the diff fails naming the object and what is
// wrong, as `git diff` fails (on all but two shapes, where git shows what it could read). Only a blob no store holds is an absent side.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "../diff_test_helpers.hpp"
#include "../filters/hang_guard.hpp"
#include "git_logic/diff/diff_file.hpp"
#include "pack_builder.hpp"

namespace fs = std::filesystem;
namespace pb = pack_builder;

namespace {

const std::string kContent = [] {
    std::string text;
    for (int i = 0; i < 200; ++i) text += "line " + std::to_string(i) + " of s.txt\n";
    return text;
}();

std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string nul() { return std::string(1, '\0'); }

enum class Store { Loose, Pack };

struct Damage {
    const char* name;
    Store store;
    // Replaces the stored object `id` (holding kContent; `loose` its sound file) with a damaged one.
    std::function<void(const test_support::TempRepo&, const git_oid& id, const std::string& loose)> damage;
    const char* told;
    // Whether `git diff` fails too: git 2.39 shows a loose object that declares more than it
    // holds as binary, and one of another type as text; both are refused here.
    bool git_fails = true;
};

fs::path loose_path(const test_support::TempRepo& repo, const std::string& id) {
    return repo.git_dir() / "objects" / id.substr(0, 2) / id.substr(2);
}

std::string hex(const git_oid& id) {
    char text[GIT_OID_HEXSZ + 1] = {};
    git_oid_tostr(text, sizeof text, &id);
    return text;
}

void replace_loose(const test_support::TempRepo& repo, const git_oid& id, const std::string& bytes) {
    pb::write_file(loose_path(repo, hex(id)), bytes);
}

pb::Pack one_blob_pack(const git_oid& id, std::uint64_t declared, std::string compressed) {
    return pb::build({pb::Entry{id, pb::Type::Blob, declared, std::move(compressed), {}, 0}});
}

const std::vector<Damage>& damages() {
    static const std::vector<Damage> table{
        {"loose, cut to 20 bytes", Store::Loose,
         [](const auto& repo, const git_oid& id, const std::string& loose) { replace_loose(repo, id, loose.substr(0, 20)); },
         "cut short"},
        {"loose, declaring less than it holds", Store::Loose,
         [](const auto& repo, const git_oid& id, const std::string&) {
             replace_loose(repo, id, pb::zlib_compressed("blob 5" + nul() + kContent));
         },
         "it holds more than it declares"},
        {"loose, declaring more than it holds", Store::Loose,
         [](const auto& repo, const git_oid& id, const std::string&) {
             replace_loose(repo, id, pb::zlib_compressed("blob " + std::to_string(kContent.size() + 99) + nul() + kContent));
         },
         "bytes it declares", false},
        {"loose, damaged compressed data", Store::Loose,
         [](const auto& repo, const git_oid& id, const std::string& loose) {
             std::string bytes = loose;
             for (std::size_t i = bytes.size() / 3; i < bytes.size() / 3 + 6; ++i) bytes[i] = static_cast<char>(bytes[i] ^ 0x5a);
             replace_loose(repo, id, bytes);
         },
         "is corrupt"},
        {"loose, of another type", Store::Loose,
         [](const auto& repo, const git_oid& id, const std::string&) {
             replace_loose(repo, id, pb::zlib_compressed("commit " + std::to_string(kContent.size()) + nul() + kContent));
         },
         "is a commit, not a blob", false},
        {"pack, its index places it past the end", Store::Pack,
         [](const auto& repo, const git_oid& id, const std::string&) {
             pb::Pack pack = one_blob_pack(id, kContent.size(), pb::zlib_compressed(kContent));
             pb::set_single_offset(pack, static_cast<std::uint32_t>(pack.pack.size() + 1000));
             pb::install(repo, pack);
         },
         "beyond end of packfile"},
        {"pack, a lying 64-bit offset", Store::Pack,
         [](const auto& repo, const git_oid& id, const std::string&) {
             pb::Pack pack = one_blob_pack(id, kContent.size(), pb::zlib_compressed(kContent));
             pb::set_single_offset(pack, 0x80000000U, std::uint64_t{1} << 40);
             pb::install(repo, pack);
         },
         "beyond end of packfile"},
        {"pack, declaring more than it holds", Store::Pack,
         [](const auto& repo, const git_oid& id, const std::string&) {
             pb::install(repo, one_blob_pack(id, kContent.size() + 99, pb::zlib_compressed(kContent)));
         },
         ""},
        {"pack, declaring less than it holds", Store::Pack,
         [](const auto& repo, const git_oid& id, const std::string&) {
             pb::install(repo, one_blob_pack(id, 5, pb::zlib_compressed(kContent)));
         },
         ""},
        {"pack, cut short", Store::Pack,
         [](const auto& repo, const git_oid& id, const std::string&) {
             const fs::path path = pb::install(repo, one_blob_pack(id, kContent.size(), pb::zlib_compressed(kContent)));
             const std::string whole = read_all(path);
             pb::write_file(path, whole.substr(0, whole.size() / 2));
         },
         "truncated pack"},
        {"pack, its trailer cut", Store::Pack,
         [](const auto& repo, const git_oid& id, const std::string&) {
             const fs::path path = pb::install(repo, one_blob_pack(id, kContent.size(), pb::zlib_compressed(kContent)));
             const std::string whole = read_all(path);
             pb::write_file(path, whole.substr(0, whole.size() - 7));
         },
         "truncated pack"},
    };
    return table;
}

}  // namespace

TEST(UnreadableBlob, TheDiffFailsNamingTheObjectAsGitDiffFails) {
    for (const Damage& d : damages()) {
        SCOPED_TRACE(d.name);
        test_support::TempRepo repo;
        repo.commit_file("s.txt", "one\n", "base");
        const std::string base = repo.git({"rev-parse", "HEAD"});
        repo.commit_file("s.txt", kContent, "tip");
        const std::string tip = repo.git({"rev-parse", "HEAD"});
        const std::string id = repo.git({"rev-parse", "HEAD:s.txt"});
        const std::string loose = read_all(loose_path(repo, id));
        if (d.store == Store::Pack) fs::remove(loose_path(repo, id));  // the pack holds it alone
        d.damage(repo, pb::oid_of(id), loose);

        const auto git = repo.git_result({"diff", base, tip, "--", "s.txt"});
        if (d.git_fails) EXPECT_NE(git.exit_code, 0) << "git diff answered: " << git.out;

        const HangGuard guard(std::string("the diff of a blob ") + d.name);
        auto handle = diff_test::open_repository(repo);
        auto diff = git_logic::diff::compute_file_diff(
            handle.get(), git_logic::diff::file_diff_request::Historical{"s.txt", *shared_contracts::ObjectId::from_hex(base),
                                                                         *shared_contracts::ObjectId::from_hex(tip),
                                                                         std::nullopt});
        ASSERT_FALSE(diff.has_value()) << "the diff succeeded";
        const std::string text = diff.error().display();
        EXPECT_NE(text.find(id), std::string::npos) << text;
        EXPECT_NE(text.find(d.told), std::string::npos) << text;
    }
}

// A blob no object store holds is still an absent side, as before: only its absence is absence.
TEST(UnreadableBlob, AMissingBlobIsAnAbsentSide) {
    test_support::TempRepo repo;
    repo.commit_file("s.txt", "one\n", "base");
    const std::string base = repo.git({"rev-parse", "HEAD"});
    repo.commit_file("s.txt", "one\ntwo\n", "tip");
    const std::string tip = repo.git({"rev-parse", "HEAD"});
    fs::remove(loose_path(repo, repo.git({"rev-parse", "HEAD:s.txt"})));
    auto handle = diff_test::open_repository(repo);
    auto diff = git_logic::diff::compute_file_diff(
        handle.get(), git_logic::diff::file_diff_request::Historical{"s.txt", *shared_contracts::ObjectId::from_hex(base),
                                                                     *shared_contracts::ObjectId::from_hex(tip), std::nullopt});
    ASSERT_TRUE(diff.has_value()) << diff.error().display();
}
