// Large blobs read a chunk at a time: a loose object, and a pack entry stored whole in a pack of
// either index version, stream the bytes `git cat-file` prints; a delta is left to the whole read.
// A corrupt object (content that is not its id, a size that is not what it holds, damaged or cut
// compressed data) fails the switch that writes it with the object named, and the switch puts back
// everything: files, index and HEAD as before. A converted one is read whole, and the log says so.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "../operations/commit_ops_test_support.hpp"
#include "../operations/replay_test_support.hpp"
#include "git_logic/repository/write_ops_log.hpp"
#include "git_logic/objects/blob_stream.hpp"
#include "git_logic/worktree/writer/worktree_writer.hpp"
#include "pack_builder.hpp"

using namespace commit_ops_test;
namespace fs = std::filesystem;
namespace wt = git_logic::worktree;

namespace {

// Text a little over the streaming size, different for each `seed`, compressible as source is.
// Made once per seed: every case of a test uses the same.
const std::string& big_text(int seed) {
    static std::map<int, std::string> made;
    std::string& big = made[seed];
    for (std::size_t i = 0; big.size() < git_logic::objects::kStreamedBlobBytes + 12345; ++i)
        big += std::to_string(i * 7 + static_cast<std::size_t>(seed)) + (i % 7 == 0 ? "\n" : " ");
    return big;
}

git_oid blob_id(std::string_view bytes) {
    git_oid id;
    EXPECT_EQ(git_odb_hash(&id, bytes.data(), bytes.size(), GIT_OBJECT_BLOB), 0);
    return id;
}

std::string hex(const git_oid& id) {
    char text[GIT_OID_HEXSZ + 1] = {};
    git_oid_tostr(text, sizeof text, &id);
    return text;
}

fs::path loose_path(const test_support::TempRepo& repo, const std::string& id) {
    return repo.git_dir() / "objects" / id.substr(0, 2) / id.substr(2);
}

// What git prints, untrimmed.
std::string git_output(const test_support::TempRepo& repo, const std::vector<std::string>& args) {
    auto r = repo.git_result(args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return r.out;
}

std::string read_all(const fs::path& path) { return write_ops_test::file_bytes(path); }

void write_all_to(const fs::path& path, std::string_view bytes) {
    fs::permissions(path.parent_path(), fs::perms::owner_all, fs::perm_options::add);
    if (fs::exists(path)) fs::permissions(path, fs::perms::owner_write, fs::perm_options::add);
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string zlib_compressed(std::string_view bytes) { return pack_builder::zlib_compressed(bytes, 1); }

// A zlib stream whose closing Adler-32 is not that of what it holds (its content is untouched).
std::string with_check_changed(std::string compressed) {
    compressed.back() = static_cast<char>(compressed.back() ^ 0x01);
    return compressed;
}

// A pack of one blob entry named `id` (whatever it holds): the entry declares `declared` bytes
// and holds `compressed`.
void install_one_blob_pack(const test_support::TempRepo& repo, const git_oid& id, std::uint64_t declared,
                           std::string_view compressed) {
    pack_builder::install(repo, pack_builder::build({pack_builder::Entry{id, pack_builder::Type::Blob, declared,
                                                                         std::string(compressed), {}, 0}}));
}

// main: a.txt, z.txt; big: both changed and m/big.bin added. Its id.
std::string big_branch(const test_support::TempRepo& repo, const std::string& big) {
    repo.write_file("a.txt", "a\n");
    repo.write_file("z.txt", "z\n");
    repo.commit_all("base");
    repo.branch("big");
    repo.checkout("big");
    repo.write_file("a.txt", "a on big\n");
    repo.write_file("z.txt", "z on big\n");
    repo.write_file("m/big.bin", big);
    repo.commit_all("big");
    repo.checkout("main");
    return hex(blob_id(big));
}

// What a stream of `id` reads, whole; nothing when the blob is not streamed.
std::optional<std::string> streamed(const test_support::TempRepo& repo, const std::string& id) {
    const auto handle = write_ops_test::open_repo(repo.path());
    git_oid oid;
    EXPECT_EQ(git_oid_fromstr(&oid, id.c_str()), 0);
    auto stream = git_logic::objects::BlobStream::open(handle.get(), oid);
    if (!stream) return std::nullopt;
    std::string out;
    std::string chunk(100000, '\0');  // chunks that do not divide the inflated pieces
    for (;;) {
        auto got = stream->read(chunk);
        if (!got) {
            ADD_FAILURE() << got.error();
            return std::nullopt;
        }
        if (*got == 0) break;
        out.append(chunk.data(), *got);
    }
    EXPECT_EQ(out.size(), stream->size());
    return out;
}

}  // namespace

// The forms git keeps a large blob in, each read as git reads it: a loose object and a pack entry
// stored whole (any compression, either index version) stream; a delta does not. Where it
// streams, the bytes are those `git cat-file` prints; every switch writes them as git's does.
TEST(BlobStream, LooseAndWholePackEntriesStreamAndDeltasDoNot) {
    struct Case {
        const char* name;
        std::vector<std::string> pack_first;         // a git command run once "big" is made
        std::vector<std::vector<std::string>> pack;  // git commands run once "big2" is made too
        bool streams_second;                         // the blob of "big2", a near copy of "big"'s
    };
    const std::vector<Case> cases{
        {"loose", {}, {}, true},
        {"pack, no compression", {}, {{"-c", "pack.compression=0", "repack", "-adq", "--depth=0", "--window=0"}}, true},
        {"pack, fastest", {}, {{"-c", "pack.compression=1", "repack", "-adq", "--depth=0", "--window=0"}}, true},
        {"pack, best", {}, {{"-c", "pack.compression=9", "repack", "-adq", "--depth=0", "--window=0"}}, true},
        {"pack, index version 1", {}, {{"-c", "pack.indexVersion=1", "repack", "-adq", "--depth=0", "--window=0"}}, true},
        {"pack with a delta", {}, {{"repack", "-adfq", "--depth=50", "--window=10"}}, false},
        {"two packs", {"repack", "-adq"}, {{"repack", "-dq", "--depth=0", "--window=0"}}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        const std::string big = big_text(1);
        const std::string id = big_branch(h.repo, big);
        if (!c.pack_first.empty()) h.repo.git(c.pack_first);
        // A second branch whose blob differs from the first in one line: a delta of it, or the
        // other way round, when deltas are allowed.
        h.repo.branch("big2", "big");
        h.repo.checkout("big2");
        std::string near = big;
        near.replace(1000, 5, "EDIT!");
        h.repo.write_file("m/big.bin", near);
        h.repo.commit_all("big2");
        h.repo.checkout("main");
        const std::string near_id = hex(blob_id(near));
        for (const auto& command : c.pack) h.repo.git(command);
        write_ops_test::refresh_index(h.repo);

        // Git's newest copy is the one kept whole, the older the delta (either way: one of each).
        const auto first = streamed(h.repo, id);
        const auto second = streamed(h.repo, near_id);
        if (c.streams_second) {
            ASSERT_TRUE(first && second);
            EXPECT_TRUE(*first == git_output(h.repo, {"cat-file", "blob", id}));
            EXPECT_TRUE(*second == git_output(h.repo, {"cat-file", "blob", near_id}));
        } else {
            EXPECT_NE(first.has_value(), second.has_value()) << "one delta, one whole entry";
            if (first) {
                EXPECT_TRUE(*first == big);
            }
            if (second) {
                EXPECT_TRUE(*second == near);
            }
        }

        Twin twin(h.repo);
        write_ops_test::refresh_index(twin.repo());
        for (const char* branch : {"big", "big2"}) {
            SCOPED_TRACE(branch);
            auto run = run_operation(h, rc::SwitchWorkspaceBranch{{sc::BranchRef(std::string("refs/heads/") + branch)}});
            ASSERT_EQ(run.result, RunOutcome::Completed) << error_text(run.result);
            ASSERT_EQ(twin.repo().git_result({"switch", "-q", branch}).exit_code, 0);
            EXPECT_TRUE(h.repo.read_file("m/big.bin") == git_output(h.repo, {"show", std::string(branch) + ":m/big.bin"}));
            EXPECT_EQ(h.repo.git({"ls-files", "-s"}), twin.repo().git({"ls-files", "-s"}));
            EXPECT_EQ(h.repo.status_porcelain(), "");
            EXPECT_EQ(replay_test::files_below(h.repo.path(), h.repo.git_dir()),
                      replay_test::files_below(twin.repo().path(), twin.repo().git_dir()));
        }
    }
}

// A corrupt large blob, loose or packed, is found while it streams: the switch fails naming the
// file and the object, and what it wrote before is put back (files, index, HEAD, no temporary).
// Where the bytes are someone else's but well formed, libgit2's whole read wrote them and the
// switch succeeded.
TEST(BlobStream, ACorruptLargeBlobFailsTheSwitchAndNothingChanges) {
    enum class Store { Loose, Pack };
    struct Case {
        const char* name;
        Store store;
        // Replaces the object `id` (holding `big`) with a corrupt one.
        std::function<void(const test_support::TempRepo&, const git_oid&, const std::string&)> corrupt;
        const char* told;
    };
    const std::string other = big_text(2);  // as long as the blob, and well formed
    const std::vector<Case> cases{
        {"loose, another blob's content", Store::Loose,
         [&](const test_support::TempRepo& repo, const git_oid& id, const std::string&) {
             const std::string other_id = repo.git_result({"hash-object", "-w", "--stdin"}, other).out;
             write_all_to(loose_path(repo, hex(id)), read_all(loose_path(repo, other_id.substr(0, 40))));
         },
         "its content does not match its id"},
        {"loose, cut short", Store::Loose,
         [](const test_support::TempRepo& repo, const git_oid& id, const std::string&) {
             const fs::path path = loose_path(repo, hex(id));
             const std::string whole = read_all(path);
             write_all_to(path, whole.substr(0, whole.size() / 2));
         },
         "is corrupt"},
        {"loose, declaring less than it holds", Store::Loose,
         [](const test_support::TempRepo& repo, const git_oid& id, const std::string& big) {
             write_all_to(loose_path(repo, hex(id)),
                          zlib_compressed(fmt::format("blob {}", big.size() - 10) + std::string(1, '\0') + big));
         },
         "it holds more than"},
        {"loose, its check value changed", Store::Loose,
         [](const test_support::TempRepo& repo, const git_oid& id, const std::string& big) {
             write_all_to(loose_path(repo, hex(id)),
                          with_check_changed(zlib_compressed(fmt::format("blob {}", big.size()) + std::string(1, '\0') + big)));
         },
         "its compressed data is damaged (incorrect data check)"},
        {"pack, its check value changed", Store::Pack,
         [](const test_support::TempRepo& repo, const git_oid& id, const std::string& big) {
             install_one_blob_pack(repo, id, big.size(), with_check_changed(zlib_compressed(big)));
         },
         "its compressed data is damaged (incorrect data check)"},
        {"pack, another blob's content", Store::Pack,
         [&](const test_support::TempRepo& repo, const git_oid& id, const std::string&) {
             install_one_blob_pack(repo, id, other.size(), zlib_compressed(other));
         },
         "its content does not match its id"},
        {"pack, a byte of its compressed data flipped", Store::Pack,
         [](const test_support::TempRepo& repo, const git_oid& id, const std::string& big) {
             std::string compressed = zlib_compressed(big);
             compressed[compressed.size() / 2] = static_cast<char>(compressed[compressed.size() / 2] ^ 0x55);
             install_one_blob_pack(repo, id, big.size(), compressed);
         },
         "is corrupt"},
        {"pack, compressed data cut short", Store::Pack,
         [](const test_support::TempRepo& repo, const git_oid& id, const std::string& big) {
             const std::string compressed = zlib_compressed(big);
             install_one_blob_pack(repo, id, big.size(), compressed.substr(0, compressed.size() / 2));
         },
         "is corrupt"},
        {"pack, declaring 2 GiB", Store::Pack,
         [](const test_support::TempRepo& repo, const git_oid& id, const std::string& big) {
             install_one_blob_pack(repo, id, std::uint64_t{2} << 30, zlib_compressed(big));
         },
         "of the 2147483648 bytes it declares"},
        {"pack, declaring less than it holds", Store::Pack,
         [](const test_support::TempRepo& repo, const git_oid& id, const std::string& big) {
             install_one_blob_pack(repo, id, big.size() - 10, zlib_compressed(big));
         },
         "it holds more than"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        const std::string big = big_text(1);
        const std::string id = big_branch(h.repo, big);
        git_oid oid;
        ASSERT_EQ(git_oid_fromstr(&oid, id.c_str()), 0);
        if (c.store == Store::Pack) fs::remove(loose_path(h.repo, id));  // the pack holds it alone
        c.corrupt(h.repo, oid, big);
        write_ops_test::refresh_index(h.repo);
        const replay_test::RepoSnapshot before = replay_test::snapshot(h.repo);

        auto run = run_operation(h, rc::SwitchWorkspaceBranch{{sc::BranchRef("refs/heads/big")}});
        if (run.result.has_value()) {
            ADD_FAILURE() << "the switch succeeded; m/big.bin holds " << h.repo.read_file("m/big.bin").size() << " bytes";
            continue;
        }
        const std::string text = error_text(run.result);
        EXPECT_NE(text.find("Failed to write 'm/big.bin': the object " + id.substr(0, 7) + " is corrupt"),
                  std::string::npos)
            << text;
        EXPECT_NE(text.find(c.told), std::string::npos) << text;
        replay_test::expect_unchanged(before, h.repo);
    }
}

// A large blob is read whole only where its conversion needs the whole content (an encoding,
// text=auto with CRLF in the working tree), and the log then says, as a warning, what that may
// take; line endings and `$Id$` are made on the way, and attributes that convert nothing leave it
// streamed as it is (nothing is told). Either way the file is what git's switch writes.
TEST(BlobStream, OnlyAConversionKeepsALargeBlobFromStreaming) {
    struct Case {
        const char* attributes;
        bool converted;
    };
    const Case cases[] = {
        {"*.bin text eol=crlf\n", false},
        {"*.bin ident\n", false},
        {"*.bin text eol=crlf ident\n", false},
        {"*.bin text=auto eol=crlf\n", true},
        {"*.txt text eol=crlf\n", false},
        {"*.bin -text\n", false},
        {"* text=auto\n", false},
        {"*.bin text eol=lf\n", false},
        {"*.bin eol=crlf -text\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.attributes);
        Harness h;
        h.repo.write_file(".gitattributes", c.attributes);
        const std::string big = big_text(1) + "$Id$\n";
        big_branch(h.repo, big);
        write_ops_test::refresh_index(h.repo);
        Twin twin(h.repo);
        write_ops_test::refresh_index(twin.repo());

        auto run = run_operation(h, rc::SwitchWorkspaceBranch{{sc::BranchRef("refs/heads/big")}},
                                 {&git_logic::repository::write_ops_logger()});
        ASSERT_EQ(run.result, RunOutcome::Completed) << error_text(run.result);
        ASSERT_EQ(twin.repo().git_result({"switch", "-q", "big"}).exit_code, 0);
        EXPECT_TRUE(h.repo.read_file("m/big.bin") == twin.repo().read_file("m/big.bin"));
        const double mib = static_cast<double>(big.size()) / (1024.0 * 1024.0);
        const std::string told = fmt::format(
            "Converting 'm/big.bin' ({:.1f} MiB) for the working tree holds it in memory: up to {:.0f} MiB while it is "
            "written",
            mib, mib * 12);
        EXPECT_EQ(std::count_if(run.lines.begin(), run.lines.end(),
                                [&](const std::string& line) { return line.find("Converting 'm/big.bin' (") != std::string::npos; }),
                  c.converted ? 1 : 0);
        if (c.converted) {
            EXPECT_EQ(std::count_if(run.lines.begin(), run.lines.end(),
                                    [&](const std::string& line) { return line.find(told) != std::string::npos; }),
                      1);
        }
    }
}
