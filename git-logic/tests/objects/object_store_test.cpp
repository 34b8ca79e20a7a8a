// Every read of an object goes through our checks, whatever entry it comes by (a whole read, a
// header, a short id) and whichever objects folder holds it (the repository's, an alternate's):
// what our readers refuse is an error naming why, never read by libgit2, and an object with a
// sound copy elsewhere (loose, another pack) is read from there, as git does. A pack that could
// not be opened for want of file descriptors is opened at the next read.
#include <git2.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "../filters/hang_guard.hpp"
#include "git_logic/repository/open_repository.hpp"
#include "pack_builder.hpp"
#include "test_support/temp_repo.hpp"

namespace fs = std::filesystem;
namespace pb = pack_builder;

namespace {

std::string read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string last_error() {
    const git_error* error = git_error_last();
    std::string text = error != nullptr && error->message != nullptr ? error->message : "";
    git_error_clear();
    return text;
}

// The content of the object `hex` of the repository at `path` read through the one opener, or
// the error its read ends with (prefixed "error: ").
std::string read_object(const fs::path& path, const std::string& hex) {
    auto repo = git_logic::repository::open_repository(path.string());
    if (!repo.has_value()) return "error: not opened";
    git_odb* odb = nullptr;
    if (git_repository_odb(&odb, repo->get()) < 0) return "error: " + last_error();
    git_odb_object* object = nullptr;
    git_oid id{};
    std::string out;
    const int rc = hex.size() == GIT_OID_HEXSZ
                       ? (git_oid_fromstr(&id, hex.c_str()), git_odb_read(&object, odb, &id))
                       : (git_oid_fromstrn(&id, hex.c_str(), hex.size()), git_odb_read_prefix(&object, odb, &id, hex.size()));
    if (rc < 0) {
        out = "error: " + last_error();
    } else {
        out.assign(static_cast<const char*>(git_odb_object_data(object)), git_odb_object_size(object));
    }
    git_odb_object_free(object);
    git_odb_free(odb);
    return out;
}

// A repository of one commit whose objects are all in one pack; `loose` copies stay loose too.
struct PackedRepo {
    test_support::TempRepo repo;
    std::string commit;
    std::string blob;
    fs::path index;
    std::string content = "packed content\n";

    PackedRepo() {
        repo.commit_file("a.txt", content, "base");
        commit = repo.git({"rev-parse", "HEAD"});
        blob = repo.git({"rev-parse", "HEAD:a.txt"});
        repo.git({"repack", "-a", "-d", "-q"});
        repo.git({"prune-packed"});
        for (const auto& entry : fs::directory_iterator(repo.git_dir() / "objects" / "pack"))
            if (entry.path().extension() == ".idx") index = entry.path();
    }
    fs::path loose_path(const std::string& hex) const { return repo.git_dir() / "objects" / hex.substr(0, 2) / hex.substr(2); }
    // Writes the blob's loose copy beside its packed one (git would not: it has the object).
    void keep_blob_loose() const {
        pb::write_file(loose_path(blob), pb::zlib_compressed("blob " + std::to_string(content.size()) +
                                                             std::string(1, '\0') + content));
    }
};

// An index with stray bytes after its offset table: its size no longer adds up to a table of
// 64-bit offsets. git reads past them; libgit2 crashes on some, so we refuse the index.
void add_stray_bytes(const fs::path& index) {
    std::string bytes = read_bytes(index);
    bytes.insert(bytes.size() - 40, std::string("\xff\xff\xff\xff\x7f\x01", 6));
    pb::write_file(index, bytes);
}

}  // namespace

TEST(ObjectStore, AnIndexWeRefuseIsAnErrorUnlessASoundCopyIsElsewhere) {
    struct Case {
        const char* name;
        bool also_loose;
    };
    for (const Case c : {Case{"only in the refused pack", false}, Case{"also stored loose", true}}) {
        SCOPED_TRACE(c.name);
        PackedRepo r;
        if (c.also_loose) r.keep_blob_loose();
        add_stray_bytes(r.index);
        const HangGuard guard(std::string("reading an object of a refused index, ") + c.name);
        const std::string ours = read_object(r.repo.path(), r.blob);
        if (c.also_loose) {
            EXPECT_EQ(ours, r.content);
        } else {
            EXPECT_NE(ours.find("error: the object " + r.blob), std::string::npos) << ours;
            EXPECT_NE(ours.find("the pack index " + r.index.filename().string() + " is refused"), std::string::npos) << ours;
        }
        // Whatever asks, by header or short id, the refused index is never read.
        const std::string by_prefix = read_object(r.repo.path(), r.commit.substr(0, 7));
        EXPECT_NE(by_prefix.find("is refused"), std::string::npos) << by_prefix;
    }
}

TEST(ObjectStore, AShortIdIsResolvedThroughOurReaders) {
    PackedRepo r;
    // A short id of a sound packed object reads it, as git does.
    EXPECT_EQ(read_object(r.repo.path(), r.blob.substr(0, 7)), r.content);
    // One of a loose object cut short fails as its full id does, never loops.
    r.repo.commit_file("b.txt", "loose content that is long enough to cut\n", "second");
    const std::string tip = r.repo.git({"rev-parse", "HEAD"});
    const fs::path loose = r.loose_path(tip);
    const std::string sound = read_bytes(loose);
    fs::remove(loose);
    pb::write_file(loose, sound.substr(0, sound.size() / 2));
    const HangGuard guard("reading a cut-short loose object by a short id");
    const std::string ours = read_object(r.repo.path(), tip.substr(0, 7));
    EXPECT_NE(ours.find("error: the object " + tip + " is corrupt"), std::string::npos) << ours;
    EXPECT_NE(r.repo.git_result({"cat-file", "-p", tip.substr(0, 7)}).exit_code, 0);
}

TEST(ObjectStore, ADeltaCycleIsReadFromALooseCopyAndRefusedInAnAlternate) {
    PackedRepo r;
    const git_oid id = pb::oid_of(r.blob);
    pb::install(r.repo, pb::build({pb::ref_delta(id, id)}));
    fs::remove(r.index);
    fs::remove(fs::path(r.index).replace_extension(".pack"));
    r.keep_blob_loose();
    {
        const HangGuard guard("reading an object in a delta cycle that is also stored loose");
        EXPECT_EQ(read_object(r.repo.path(), r.blob), r.content);
    }
    fs::remove(r.loose_path(r.blob));
    test_support::TempRepo borrower;
    pb::write_file(borrower.git_dir() / "objects" / "info" / "alternates", (r.repo.git_dir() / "objects").string() + "\n");
    const HangGuard guard("reading an object in a delta cycle of an alternate");
    const std::string ours = read_object(borrower.path(), r.blob);
    EXPECT_NE(ours.find("error: the object " + r.blob), std::string::npos) << ours;
    EXPECT_NE(ours.find("delta cycle"), std::string::npos) << ours;
}

TEST(ObjectStore, APackThatCouldNotBeOpenedForWantOfDescriptorsIsOpenedAtTheNextRead) {
    PackedRepo r;
    auto repo = git_logic::repository::open_repository(r.repo.path().string());
    ASSERT_TRUE(repo.has_value());
    git_odb* odb = nullptr;
    ASSERT_EQ(git_repository_odb(&odb, repo->get()), 0);
    git_oid id{};
    ASSERT_EQ(git_oid_fromstr(&id, r.blob.c_str()), 0);
    // A read of an object the pack does not hold opens its index, not the pack.
    const git_oid absent = pb::oid_of("1111111111111111111111111111111111111111");
    git_odb_object* object = nullptr;
    ASSERT_EQ(git_odb_read(&object, odb, &absent), GIT_ENOTFOUND);
    git_error_clear();
    std::vector<int> held;
    for (int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC); fd >= 0; fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC))
        held.push_back(fd);
    ASSERT_EQ(errno, EMFILE);
    const int starved = git_odb_read(&object, odb, &id);
    const std::string told = starved < 0 ? last_error() : "";
    for (const int fd : held) ::close(fd);
    EXPECT_LT(starved, 0);
    EXPECT_NE(told.find("Too many open files"), std::string::npos) << told;
    git_odb_object_free(object);
    object = nullptr;
    ASSERT_EQ(git_odb_read(&object, odb, &id), 0) << last_error();
    EXPECT_EQ(std::string(static_cast<const char*>(git_odb_object_data(object)), git_odb_object_size(object)), r.content);
    git_odb_object_free(object);
    git_odb_free(odb);
}

// Every object of a pack reads as git reads it, by content and by header: entries stored whole
// (of every type, empty, around the size up to which they inflate into a scratch buffer, and
// larger) and deltas alike. git lists each object's type and size; the content read is the one
// whose hash is its id.
TEST(ObjectStore, EveryObjectOfAPackReadsAsGitReadsIt) {
    test_support::TempRepo repo;
    std::string text;
    for (int i = 0; i < 6000; ++i) text += "line " + std::to_string(i) + " of the long file\n";
    std::string noise;
    std::uint32_t state = 12345;
    for (int i = 0; i < 40000; ++i) noise += static_cast<char>((state = state * 1103515245U + 12345U) >> 24);
    repo.commit_file("empty", "", "first");
    repo.commit_file("small.txt", "small\n", "second");
    repo.commit_file("at-limit.txt", std::string(16 << 10, 'a'), "third");
    repo.commit_file("past-limit.txt", std::string((16 << 10) + 1, 'b'), "fourth");
    repo.commit_file("noise.bin", noise, "fifth");
    repo.commit_file("long.txt", text, "sixth");
    repo.commit_file("long.txt", text + "one more line\n", "seventh");  // a delta of the one before
    repo.git({"tag", "-a", "-m", "a tag", "v1"});
    repo.git({"repack", "-a", "-d", "-f", "-q"});
    repo.git({"prune-packed"});
    const std::string listed = repo.git({"cat-file", "--batch-all-objects", "--batch-check=%(objectname) %(objecttype) %(objectsize) %(deltabase)"});
    auto handle = git_logic::repository::open_repository(repo.path().string());
    ASSERT_TRUE(handle.has_value());
    git_odb* odb = nullptr;
    ASSERT_EQ(git_repository_odb(&odb, handle->get()), 0);
    std::istringstream lines(listed);
    std::string hex, type, base;
    std::size_t size = 0, objects = 0, deltas = 0;
    while (lines >> hex >> type >> size >> base) {
        SCOPED_TRACE(hex + " " + type);
        ++objects;
        if (base != std::string(GIT_OID_HEXSZ, '0')) ++deltas;
        git_oid id{};
        ASSERT_EQ(git_oid_fromstr(&id, hex.c_str()), 0);
        std::size_t header_size = 0;
        git_object_t header_type = GIT_OBJECT_INVALID;
        ASSERT_EQ(git_odb_read_header(&header_size, &header_type, odb, &id), 0) << last_error();
        EXPECT_EQ(header_size, size);
        EXPECT_EQ(git_object_type2string(header_type), type);
        git_odb_object* object = nullptr;
        ASSERT_EQ(git_odb_read(&object, odb, &id), 0) << last_error();
        EXPECT_EQ(git_odb_object_size(object), size);
        EXPECT_EQ(git_object_type2string(git_odb_object_type(object)), type);
        git_oid hashed{};
        ASSERT_EQ(git_odb_hash(&hashed, git_odb_object_data(object), git_odb_object_size(object), git_odb_object_type(object)), 0);
        EXPECT_TRUE(git_oid_equal(&hashed, &id));
        git_odb_object_free(object);
    }
    git_odb_free(odb);
    EXPECT_GE(objects, 20u);
    EXPECT_GE(deltas, 1u);  // the delta is read too
}
