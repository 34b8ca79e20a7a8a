// Loose objects that are not what they should be, read through our loose-object reader: cut
// short, declaring less or more than they hold, damaged, of no known type. Each read fails with
// the object named and why (libgit2's own reader loops forever on the first and writes past its
// buffer on the second), and a switch that needs one fails with the repository as it was.
#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "../filters/hang_guard.hpp"
#include "../operations/commit_ops_test_support.hpp"
#include "../operations/replay_test_support.hpp"
#include "git_logic/config/submodule_config.hpp"
#include "git_logic/repository/open_repository.hpp"

using namespace commit_ops_test;
namespace fs = std::filesystem;

namespace {

// A sound zlib stream of the given bytes, so that a case built on it is wrong in its header alone.
// compressBound gives the worst-case size to allocate, and compress2 then replaces length with the
// size it really used.
std::string zlib_compressed(std::string_view bytes) {
    uLongf length = ::compressBound(static_cast<uLong>(bytes.size()));
    std::string out(length, '\0');
    EXPECT_EQ(::compress2(reinterpret_cast<Bytef*>(out.data()), &length, reinterpret_cast<const Bytef*>(bytes.data()),
                          static_cast<uLong>(bytes.size()), Z_DEFAULT_COMPRESSION),
              Z_OK);
    // Without this the unused tail of the buffer would follow the stream as zero bytes.
    out.resize(length);
    return out;
}

// Replaces a file that is already there. Git leaves loose objects read-only, so the owner's write
// bit has to be added before the stream can open the path; fs::permissions throws if the file is
// missing.
void overwrite(const fs::path& path, const std::string& bytes) {
    fs::permissions(path, fs::perms::owner_write, fs::perm_options::add);
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// For a path with nothing at it: there are no permissions to lift, and asking for them would
// throw. The file made is a new one, shared with no other name.
void overwrite_new(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// One way to spoil a loose object. The pointer is a plain function pointer, so the lambdas in the
// table cannot capture and get all they need as arguments; told is a piece of the error text the
// read must give.
struct Corruption {
    const char* name;
    // The loose file of `content`'s blob, from its sound compressed bytes.
    std::string (*file)(const std::string& sound, const std::string& content);
    const char* told;
};

// 400 numbered lines, 11490 bytes in all, so the file is long enough to be cut in half or damaged
// well past its header.
const std::string kContent = [] {
    std::string text;
    for (int i = 0; i < 400; ++i) text += "line " + std::to_string(i) + " of the other branch\n";
    return text;
}();

// A loose object inflates to its type, a space, its size in decimal, a NUL and the content. The
// NUL is added as a one-character std::string because a "\0" literal would append nothing.
const Corruption kCorruptions[] = {
    {"cut short", [](const std::string& sound, const std::string&) { return sound.substr(0, sound.size() / 2); },
     "its file is cut short"},
    {"declaring less than it holds",
     [](const std::string&, const std::string& content) { return zlib_compressed("blob 5" + std::string(1, '\0') + content); },
     "it holds more than it declares"},
    {"declaring more than it holds",
     [](const std::string&, const std::string& content) {
         // The header promises 12490 bytes, but the stream ends properly after 11490.
         return zlib_compressed("blob " + std::to_string(content.size() + 1000) + std::string(1, '\0') + content);
     },
     "it ends after"},
    {"damaged in the middle",
     [](const std::string& sound, const std::string&) {
         std::string bytes = sound;
         // XOR with a value other than zero changes each of the eight bytes, and starting a third
         // of the way in leaves the zlib header intact.
         for (std::size_t i = bytes.size() / 3; i < bytes.size() / 3 + 8; ++i) bytes[i] = static_cast<char>(bytes[i] ^ 0x5a);
         return bytes;
     },
     "is corrupt"},
    {"of no known type",
     [](const std::string&, const std::string& content) {
         // The size and the compression are right, so the type word is the one thing to reject.
         return zlib_compressed("blub " + std::to_string(content.size()) + std::string(1, '\0') + content);
     },
     "its header cannot be read"},
    {"not a zlib stream (git's long-gone uncompressed form)",
     [](const std::string&, const std::string& content) {
         // The first byte is 'b' (0x62), whose low four bits are 2, where a zlib stream has 8 for
         // deflate.
         return "blob " + std::to_string(content.size()) + std::string(1, '\0') + content;
     },
     "is not a zlib stream"},
};

}  // namespace

// Each corruption gets a repository of its own and is met twice: by a direct blob lookup, which
// must give the precise reason, and by a switch to the branch that needs the blob.
TEST(LooseObjects, ACorruptLooseObjectFailsItsReadAndTheSwitchThatNeedsIt) {
    for (const Corruption& c : kCorruptions) {
        SCOPED_TRACE(c.name);
        Harness h;
        h.repo.write_file("a.txt", "main\n");
        h.repo.commit_all("base");
        h.repo.branch("other");
        h.repo.checkout("other");
        h.repo.write_file("a.txt", kContent);
        h.repo.commit_all("other");
        // Back on main before the damage is done, so that the later switch has to read the blob.
        h.repo.checkout("main");
        const std::string id = h.repo.git({"rev-parse", "other:a.txt"});
        const fs::path loose = h.repo.git_dir() / "objects" / id.substr(0, 2) / id.substr(2);
        // The blob must still be loose: in a pack, there would be no file here to spoil.
        ASSERT_TRUE(fs::exists(loose));
        std::ifstream in(loose, std::ios::binary);
        const std::string sound{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        overwrite(loose, c.file(sound, kContent));
        write_ops_test::refresh_index(h.repo);
        const std::string index_before = h.repo.git({"ls-files", "-s"});

        {
            const HangGuard guard(std::string("reading a loose object ") + c.name);
            auto repo = git_logic::repository::open_repository(h.repo.path().string());
            ASSERT_TRUE(repo.has_value());
            git_oid oid;
            ASSERT_EQ(git_oid_fromstr(&oid, id.c_str()), 0);
            git_blob* blob = nullptr;
            // A failed lookup returns a negative code and leaves blob null, which git_blob_free
            // accepts.
            EXPECT_LT(git_blob_lookup(&blob, repo->get(), &oid), 0);
            git_blob_free(blob);
            const git_error* error = git_error_last();
            // The message belongs to libgit2, so it is copied before git_error_clear drops it.
            const std::string text = error != nullptr && error->message != nullptr ? error->message : "";
            EXPECT_NE(text.find("the object " + id + " is corrupt"), std::string::npos) << text;
            EXPECT_NE(text.find(c.told), std::string::npos) << text;
            git_error_clear();
        }
        {
            const HangGuard guard(std::string("a switch that needs a loose object ") + c.name);
            auto run = run_operation(h, rc::SwitchWorkspaceBranch{{sc::BranchRef("refs/heads/other")}});
            ASSERT_FALSE(run.result.has_value());
            // The switch's error is held only to the first seven digits of the id, while the
            // lookup above must give all forty.
            EXPECT_NE(error_text(run.result).find(id.substr(0, 7)), std::string::npos) << error_text(run.result);
        }
        EXPECT_EQ(h.repo.git({"symbolic-ref", "HEAD"}), "refs/heads/main");
        EXPECT_EQ(h.repo.git({"ls-files", "-s"}), index_before);
        EXPECT_EQ(h.repo.read_file("a.txt"), "main\n");
        // An empty status means the index and the working tree both still agree with main's
        // commit.
        EXPECT_EQ(h.repo.status_porcelain(), "");
    }
}

// A submodule's own repository is opened through the one opener too: a truncated loose object
// there (the commit its HEAD names) makes its dirty check give up on the tree, never loop.
TEST(LooseObjects, ATruncatedObjectOfASubmoduleEndsItsDirtyCheck) {
    test_support::TempRepo inner;
    inner.commit_file("x.txt", "1\n", "inner 1");
    test_support::TempRepo repo;
    // Git refuses by default to clone a submodule from a local path; this lets the add below go
    // through.
    repo.git({"config", "protocol.file.allow", "always"});
    repo.commit_file("a.txt", "a\n", "base");
    repo.add_submodule(inner.path(), "s");
    const std::string head = repo.git({"-C", "s", "rev-parse", "HEAD"});
    // The submodule's objects are kept under the outer repository's git directory, not in the
    // folder s.
    const fs::path object = repo.git_dir() / "modules" / "s" / "objects" / head.substr(0, 2) / head.substr(2);
    ASSERT_TRUE(fs::exists(object));
    std::ifstream in(object, std::ios::binary);
    const std::string sound{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    in.close();
    fs::remove(object);  // it may be a hard link to the inner repository's
    // Twenty bytes keep the zlib header and the start of the data, so inflating begins well and
    // then runs out of input.
    overwrite_new(object, sound.substr(0, 20));

    auto opened = git_logic::repository::open_repository(repo.path().string());
    ASSERT_TRUE(opened.has_value());
    const auto record = git_logic::config::find_submodule(opened->get(), "s");
    ASSERT_TRUE(record.has_value());
    const HangGuard guard("the dirty check of a submodule whose HEAD commit is cut short");
    // The damage is in an object, not in what opening needs, so the repository still counts as
    // opening; the call returning at all is the other half of the test.
    EXPECT_TRUE(git_logic::config::submodule_worktree(opened->get(), *record).opens);
}
