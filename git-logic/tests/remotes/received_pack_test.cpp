// A pack received over HTTP is spooled and indexed by our own pack writer: the pack kept is the
// bytes the server sent, its index is the one `git index-pack` writes for them (byte for byte),
// and the clone holds what `git clone` holds. A thin pack fetched into a repository goes on to
// libgit2's indexer, which takes its bases from the repository; a damaged pack is refused with
// nothing left in the pack folder. Servers: git http-backend and test-support's pack server,
// which sends a pack made here (with git, or written entry by entry) as it is.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "git_logic/operations/clone.hpp"
#include "../../src/remotes/pack_out.hpp"
#include "remote_test_support.hpp"
#include "shared_contracts/digest.hpp"
#include "test_support/pack_files.hpp"
#include "test_support/pack_server.hpp"

using namespace remote_test;
namespace fs = std::filesystem;
namespace ops = git_logic::operations;

namespace {

std::string read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void write_bytes(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

using git_logic::remotes::PackOut;
const auto be32 = &PackOut::be32;
const auto entry_header = &PackOut::entry_header;

std::string deflated(const std::string& data) {
    uLongf size = compressBound(static_cast<uLong>(data.size()));
    std::string out(size, '\0');
    EXPECT_EQ(compress(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(data.data()),
                       static_cast<uLong>(data.size())),
              Z_OK);
    out.resize(size);
    return out;
}

std::string raw_id(const std::string& hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

std::string size_bytes(std::uint64_t size) {
    std::string out;
    do {
        unsigned char c = size & 0x7f;
        size >>= 7;
        if (size) c |= 0x80;
        out.push_back(static_cast<char>(c));
    } while (size);
    return out;
}

// A delta that makes `result` out of a base of `base_size` bytes: inserts only.
std::string insert_delta(std::size_t base_size, const std::string& result) {
    std::string out = size_bytes(base_size) + size_bytes(result.size());
    for (std::size_t at = 0; at < result.size(); at += 127) {
        const std::string piece = result.substr(at, 127);
        out.push_back(static_cast<char>(piece.size()));
        out += piece;
    }
    return out;
}

std::string with_trailer(std::string bytes) {
    shared_contracts::Sha1 hash;
    hash.update(bytes);
    const auto digest = hash.finish();
    return bytes + std::string(reinterpret_cast<const char*>(digest.data()), digest.size());
}

// A pack written entry by entry: whole objects, and reference deltas on a base named by id.
struct CraftedPack {
    std::vector<std::string> entries;
    void whole(int type, const std::string& data) { entries.push_back(entry_header(type, data.size()) + deflated(data)); }
    void ref_delta(const std::string& base_hex, const std::string& delta) {
        entries.push_back(entry_header(GIT_OBJECT_REF_DELTA, delta.size()) + raw_id(base_hex) + deflated(delta));
    }
    std::string bytes() const {
        std::string out = "PACK" + be32(2) + be32(static_cast<std::uint32_t>(entries.size()));
        for (const auto& e : entries) out += e;
        return with_trailer(out);
    }
};

// A source with deltas to resolve: a file grown over many commits, a blob larger than a read of
// the spooled pack, an empty file, and a folder.
ts::TempRepo delta_source() {
    ts::TempRepo source;
    source.write_file("deep/empty.txt", "");
    source.write_file("noise.bin", ts::noise(300000));
    std::string text;
    for (int i = 0; i < 40; ++i) {
        text += "line " + std::to_string(i) + " of a file that grows with every commit, long enough to delta\n";
        source.write_file("grows.txt", text);
        source.commit_all("grow " + std::to_string(i));
    }
    source.git({"repack", "-adq", "--depth=50", "--window=50"});
    return source;
}

// What a clone holds: its remote-tracking references and every object they reach; with its
// checkout, the index and the working tree's state too.
std::string clone_of(const fs::path& repo, bool checked_out) {
    std::string out = ts::git_in(repo, {"for-each-ref", "--format=%(refname) %(objectname)", "refs/remotes"}).out +
                      ts::git_in(repo, {"rev-list", "--objects", "--all"}).out;
    if (checked_out)
        out += ts::git_in(repo, {"ls-files", "-s"}).out + ts::git_in(repo, {"status", "--porcelain"}).out +
               ts::git_in(repo, {"rev-parse", "HEAD"}).out;
    return out;
}

}  // namespace

TEST(ReceivedPack, AClonesPackIsKeptAsSentWithTheIndexGitWritesForIt) {
    ts::TempDir root("received");
    ts::TempRepo source = delta_source();
    const fs::path bare = root.path() / "r.git";
    ts::git_in(root.path(), {"clone", "-q", "--bare", source.path().string(), bare.string()});
    ts::GitHttpServer http(root.path(), kHttpUser, kHttpPassword);
    MemoryCredentials credentials;
    credentials.put("127.0.0.1", kHttpUser, kHttpPassword);

    // Reference deltas (git pack-objects without offsets), and one whose base comes after it.
    const fs::path ref_pack = root.path() / "ref-deltas.pack";
    write_bytes(ref_pack, ts::git_in(bare, {"pack-objects", "--revs", "--all", "--stdout", "-q"}, "").out);
    source.write_file("later.txt", "a base that comes after its delta\n");
    source.commit_all("later");
    const std::string base = source.rev_parse("HEAD:later.txt");
    source.write_file("later.txt", "a base that comes after its delta\nand the delta's line\n");
    source.commit_all("delta");
    const fs::path later = root.path() / "later.git";
    ts::git_in(root.path(), {"clone", "-q", "--bare", source.path().string(), later.string()});
    const auto raw = [&](const std::string& id, std::string& type) {
        type = ts::git_in(later, {"cat-file", "-t", id}).out;
        type.pop_back();
        return ts::git_in(later, {"cat-file", type, id}).out;
    };
    // Every object, whole, but the last commit's later.txt: a reference delta on its base, which
    // the pack holds last.
    CraftedPack crafted;
    const std::string delta_hex = source.rev_parse("HEAD:later.txt");
    std::istringstream lines(ts::git_in(later, {"rev-list", "--objects", "--all"}).out);
    for (std::string line; std::getline(lines, line);) {
        const std::string id = line.substr(0, 40);
        if (id == base) continue;
        std::string type;
        const std::string data = raw(id, type);
        if (id == delta_hex) {
            crafted.ref_delta(base, insert_delta(ts::git_in(later, {"cat-file", "blob", base}).out.size(), data));
            continue;
        }
        crafted.whole(type == "commit" ? GIT_OBJECT_COMMIT : type == "tree" ? GIT_OBJECT_TREE : GIT_OBJECT_BLOB, data);
    }
    crafted.whole(GIT_OBJECT_BLOB, ts::git_in(later, {"cat-file", "blob", base}).out);
    const fs::path later_pack = root.path() / "later.pack";
    write_bytes(later_pack, crafted.bytes());

    struct Case {
        const char* name;
        fs::path served;     // the bare repository listed
        fs::path sent;       // the pack sent as it is; none: git http-backend's
    };
    const std::vector<Case> cases = {
        {"git http-backend, offset deltas", bare, {}},
        {"reference deltas", bare, ref_pack},
        {"a reference delta before its base", later, later_pack},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<ts::PackServer> given;
        if (!c.sent.empty()) given.emplace(ts::PackServer::given_pack(c.served, c.sent));
        const std::string url = given ? given->url_for("r.git") : http.url_for("r.git");
        const fs::path ours = root.path() / "ours";
        const fs::path theirs = root.path() / "theirs";
        ops::CloneRequest request{url, ours.string(), {sc::AuthenticatedAccount{"127.0.0.1", kHttpUser}}, {}};
        const auto cloned = ops::clone_repository_blocking(request, [](const ops::CloneStep&) {});
        ASSERT_TRUE(cloned) << cloned.error().display();
        std::string twin_url = url;
        if (!given) twin_url.insert(7, std::string(kHttpUser) + ":" + kHttpPassword + "@");
        ts::git_in(root.path(), {"clone", "-q", twin_url, theirs.string()});

        const fs::path pack = ts::only_pack(ours / ".git" / "objects");
        ASSERT_FALSE(pack.empty());
        EXPECT_EQ(names_in(pack.parent_path()).size(), 2u);  // the pack and its index, nothing else
        if (given) {
            EXPECT_TRUE(read_bytes(pack) == read_bytes(c.sent)) << "the pack kept is not the pack sent";
        }
        const fs::path copy = root.path() / "copy.pack";
        fs::copy_file(pack, copy, fs::copy_options::overwrite_existing);
        ts::git_in(root.path(), {"index-pack", "-o", (root.path() / "copy.idx").string(), copy.string()});
        fs::path index = pack;
        index.replace_extension(".idx");
        EXPECT_TRUE(read_bytes(index) == read_bytes(root.path() / "copy.idx")) << "our index differs from git's";
        EXPECT_EQ(ts::git_in(ours, {"fsck", "--full", "--strict"}).exit_code, 0);
        // The pack server lists no HEAD: git guesses the branch to check out, we check out none.
        EXPECT_EQ(clone_of(ours, !given), clone_of(theirs, !given));
        if (!given) {
            EXPECT_TRUE(read_bytes(ours / "noise.bin") == read_bytes(theirs / "noise.bin"));
        }
        fs::remove_all(ours);
        fs::remove_all(theirs);
        fs::remove(root.path() / "copy.idx");
        fs::remove(copy);
    }
}

// A thin pack: its delta's base is only in the fetching repository. libgit2's indexer takes it
// from there and appends it, as git's index-pack --fix-thin does.
TEST(ReceivedPack, AThinPackFetchedIntoARepositoryTakesItsBaseFromThere) {
    ts::TempDir root("received-thin");
    Upstream upstream(root.path());
    std::string text;
    for (int i = 0; i < 60; ++i) text += "a line " + std::to_string(i) + " of a file both sides have\n";
    upstream.work.commit_file("shared.txt", text, "shared");
    upstream.work.git({"push", "-q", "origin", "HEAD:refs/heads/main"});
    Clone ours(upstream, upstream.bare.string());
    Clone twin(upstream, upstream.bare.string());
    const std::string old_tip = upstream.rev("refs/heads/main");
    upstream.advance("main", "c.txt");
    upstream.work.commit_file("shared.txt", text + "and one more line\n", "grow");
    upstream.work.git({"push", "-q", "origin", "HEAD:refs/heads/main"});
    const std::string tip = upstream.rev("refs/heads/main");
    const std::string thin = ts::git_in(upstream.bare, {"pack-objects", "--revs", "--thin", "--stdout", "-q"},
                                        tip + "\n^" + old_tip + "\n")
                                 .out;
    const fs::path thin_pack = root.path() / "thin.pack";
    write_bytes(thin_pack, thin);
    // git itself cannot index it without the base.
    const fs::path empty = root.path() / "empty.git";
    ts::git_in(root.path(), {"init", "-q", "--bare", empty.string()});
    ASSERT_NE(ts::TempRepo::at(empty).git_result({"index-pack", "--stdin"}, thin).exit_code, 0);
    auto server = ts::PackServer::given_pack(upstream.bare, thin_pack);
    ours.repo.git({"remote", "set-url", "origin", server.url_for("r.git")});
    twin.repo.git({"remote", "set-url", "origin", server.url_for("r.git")});

    const auto fetched = run_command(ours.path(), fetch());
    ASSERT_TRUE(fetched) << fetched.error();
    twin.repo.git({"fetch", "-q", "origin"});
    EXPECT_EQ(all_refs(ours.repo), all_refs(twin.repo));
    EXPECT_EQ(ours.repo.rev_parse("refs/remotes/origin/main"), tip);
    EXPECT_EQ(ts::git_in(ours.path(), {"show", "refs/remotes/origin/main:shared.txt"}).out, text + "and one more line\n");
    EXPECT_EQ(ours.repo.git_result({"fsck", "--full", "--strict"}).exit_code, 0);
    for (const auto& name : names_in(ours.repo.git_dir() / "objects" / "pack"))
        EXPECT_TRUE(name.starts_with("pack-")) << name;
}

TEST(ReceivedPack, ADamagedPackIsRefusedWithNothingLeft) {
    ts::TempDir root("received-damaged");
    Upstream upstream(root.path());
    upstream.work.commit_file("noise.bin", ts::noise(200000), "noise");
    upstream.work.git({"push", "-q", "origin", "HEAD:refs/heads/main"});
    const std::string good = ts::git_in(upstream.bare, {"pack-objects", "--revs", "--all", "--stdout", "-q"}, "").out;
    const std::string noise_id = upstream.rev("refs/heads/main:noise.bin");
    const fs::path good_pack = root.path() / "good.pack";
    write_bytes(good_pack, good);
    const fs::path good_repo = root.path() / "good.git";
    ts::git_in(root.path(), {"init", "-q", "--bare", good_repo.string()});
    ts::git_in(good_repo, {"index-pack", "--stdin"}, good);
    const fs::path indexed = ts::only_pack(good_repo / "objects");

    // A reference cycle: two deltas, each on the object the other stands for, neither whole.
    const std::string a = upstream.rev("refs/heads/main:a.txt");
    const std::string b = upstream.rev("refs/heads/main:b.txt");
    CraftedPack cycle;
    cycle.ref_delta(b, insert_delta(4, "one\n"));
    cycle.ref_delta(a, insert_delta(4, "two\n"));

    struct Case {
        const char* name;
        std::string bytes;
        const char* says;  // a part of the error
    };
    std::string flipped_entry = good;
    {
        const fs::path damaged = root.path() / "damaged.pack";
        fs::copy_file(indexed, damaged);
        fs::path damaged_idx = indexed;
        damaged_idx.replace_extension(".idx");
        fs::copy_file(damaged_idx, root.path() / "damaged.idx");
        ASSERT_TRUE(ts::damage_pack_entry(good_repo, damaged, noise_id));
        // With the trailer made again: what is wrong is the entry alone.
        flipped_entry = with_trailer(read_bytes(damaged).substr(0, good.size() - 20));
    }
    std::string bad_trailer = good;
    bad_trailer.back() = static_cast<char>(bad_trailer.back() ^ 1);
    const std::vector<Case> cases = {
        {"a byte of a blob's data flipped", flipped_entry, "damaged"},
        {"the trailer wrong", bad_trailer, "checksum does not match"},
        {"cut short", good.substr(0, good.size() - 5000), "ends after"},
        {"not a pack", std::string("PACX") + good.substr(4), "pack header"},
        {"a cycle of reference deltas", cycle.bytes(), "missing delta bases"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path sent = root.path() / "sent.pack";
        write_bytes(sent, c.bytes);
        auto server = ts::PackServer::given_pack(upstream.bare, sent);
        ts::TempDir dir("received-damaged-clone");
        ts::git_in(dir.path(), {"init", "-q", "c"});
        ts::TempRepo repo = ts::TempRepo::at(dir.path() / "c");
        repo.git({"remote", "add", "origin", server.url_for("r.git")});
        const auto packs_before = names_in(repo.git_dir() / "objects" / "pack");
        const auto fetched = run_command(repo.path(), fetch());
        ASSERT_FALSE(fetched);
        std::ostringstream text;
        text << fetched.error();
        EXPECT_NE(text.str().find(c.says), std::string::npos) << text.str();
        EXPECT_EQ(all_refs(repo), "");
        EXPECT_EQ(names_in(repo.git_dir() / "objects" / "pack"), packs_before);
        EXPECT_EQ(repo.git({"count-objects"}), "0 objects, 0 kilobytes");
    }
}
