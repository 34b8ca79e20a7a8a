// The graph.cache file: exact bytes, round trips, rejected files, the shared-miss double check.
#include "git_logic/graph_cache/graph_cache_file.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "graph_test_util.hpp"

namespace accel = git_logic::graph_cache;
using read_ops_test::oid;
using shared_contracts::ObjectId;
using test_support::TempDir;
using test_support::TempRepo;

namespace {

// The first two bytes, high byte first, pick the bucket: 0x12 and 0x34 give bucket 0x1234. fill
// sets the other 18 bytes, which tells apart ids that share a bucket.
ObjectId id_of(std::uint8_t b0, std::uint8_t b1, std::uint8_t fill) {
    ObjectId::Bytes bytes;
    bytes.fill(fill);
    bytes[0] = b0;
    bytes[1] = b1;
    return ObjectId(bytes);
}

std::string raw(const ObjectId& id) { return {reinterpret_cast<const char*>(id.bytes().data()), 20}; }
// Writes the low byte first whatever the machine's byte order, so 4 becomes 04 00 00 00.
std::string le32(std::uint32_t v) {
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i) s[i] = static_cast<char>(v >> (8 * i));
    return s;
}
// Lays out one 40-byte node record: 8 bytes of time, 4 for the index of its first parent, 1 for
// the parent count, 20 for the id and 7 of zero padding. The time arrives as ready bytes, so the
// expected file does not depend on the encoder under test.
std::string record(std::string_view time8, std::uint32_t first, std::uint8_t count, const ObjectId& id) {
    return std::string(time8) + le32(first) + std::string(1, static_cast<char>(count)) + raw(id) +
           std::string(7, '\0');
}

// Four nodes added out of bucket order; two share bucket 0x1234.
struct Sample {
    ObjectId high = id_of(0xff, 0xfe, 0x11);
    ObjectId low = id_of(0x00, 0x01, 0x22);
    ObjectId same_b = id_of(0x12, 0x34, 0xbb);
    ObjectId same_a = id_of(0x12, 0x34, 0xaa);
    ObjectId p1 = id_of(0x55, 0x55, 0x01);
    ObjectId p2 = id_of(0x66, 0x66, 0x02);
    accel::AccelerationStructure graph;
    // The appends build the parent table p1, p2, p2, p1, so high starts at index 0, same_b at 2
    // and same_a at 3. low has no parents, yet its index is 2, the table's length at that moment.
    // same_b goes in before same_a although its id is larger, which shows that a bucket keeps the
    // order of arrival. EXPECT is used because a fatal ASSERT cannot stand in a constructor.
    Sample() {
        const std::vector<ObjectId> two{p1, p2};
        EXPECT_TRUE(graph.append(high, 0x0102030405060708, two));
        EXPECT_TRUE(graph.append(low, -1, {}));
        EXPECT_TRUE(graph.append(same_b, 1700000000, std::span(two).subspan(1)));
        EXPECT_TRUE(graph.append(same_a, 7, std::span(two).subspan(0, 1)));
    }
};

// The file bytes: the tables followed by their checksum.
std::string sealed(const std::string& body) {
    // The checksum covers the header as well as both tables, and its low half is written first,
    // making the 8 bytes one little-endian 64-bit number.
    const std::uint64_t sum = accel::graph_cache_checksum(body);
    return body + le32(static_cast<std::uint32_t>(sum)) + le32(static_cast<std::uint32_t>(sum >> 32));
}
// Takes a sealed file apart so a test can change the body and seal it again. Without the new seal,
// a checksum mismatch could mask the check the test is after.
std::string unsealed(const std::string& file) { return file.substr(0, file.size() - accel::kGraphCacheChecksumSize); }

std::string golden(const Sample& s) {
    // The 16-byte header is the magic, the node count and the parent count. Records follow in
    // bucket order 0x0001, 0x1234, 0x1234, 0xfffe, while the parent table stays in append order,
    // so the indexes in the records need no change when nodes are sorted.
    std::string out = "ACCEL_V5" + le32(4) + le32(4);
    out += record(std::string("\xff\xff\xff\xff\xff\xff\xff\xff", 8), 2, 0, s.low);
    // 1700000000 is 0x6553F100, stored low byte first. The explicit length 8 is needed because the
    // literal starts with a zero byte, where a plain string constructor would stop.
    out += record(std::string("\x00\xf1\x53\x65\x00\x00\x00\x00", 8), 2, 1, s.same_b);
    out += record(std::string("\x07\x00\x00\x00\x00\x00\x00\x00", 8), 3, 1, s.same_a);
    out += record(std::string("\x08\x07\x06\x05\x04\x03\x02\x01", 8), 0, 2, s.high);
    out += raw(s.p1) + raw(s.p2) + raw(s.p2) + raw(s.p1);
    return sealed(out);
}

// Loads once and hands back two things: the text printed to stderr, and the node count through
// nodes. Callers preset nodes to a value they do not expect, so an untouched count would be
// noticed.
std::string load_capturing_stderr(const std::string& path, std::size_t& nodes) {
    testing::internal::CaptureStderr();
    auto graph = accel::AccelerationStructure::load_from_file(path);
    nodes = graph.node_count();
    return testing::internal::GetCapturedStderr();
}

}  // namespace

TEST(GraphCacheFile, GoldenBytesAndRoundTrip) {
    const Sample s;
    const std::string bytes = accel::encode_graph_cache(s.graph);
    // 16 for the header, 160 for the records, 80 for the parents and 8 for the checksum make 264
    // bytes.
    EXPECT_EQ(bytes.size(), 16u + 40u * 4 + 20u * 4 + 8u);
    EXPECT_EQ(bytes, golden(s));

    const TempDir dir("stravel-graph");
    // The git-stravel folder does not exist yet, so the save has to create it. save_to_file
    // returns something true on failure, hence ASSERT_FALSE for success.
    const auto path = dir.path() / "git-stravel" / "graph.cache";
    ASSERT_FALSE(s.graph.save_to_file(path.string()));
    EXPECT_EQ(graph_test::read_bytes(path), golden(s));
    EXPECT_FALSE(std::filesystem::exists(path.string() + ".tmp"));

    std::size_t nodes = 0;
    EXPECT_EQ(load_capturing_stderr(path.string(), nodes), "");
    const auto loaded = accel::AccelerationStructure::load_from_file(path.string());
    EXPECT_EQ(graph_test::all_nodes(loaded), graph_test::all_nodes(s.graph));
    EXPECT_EQ(loaded.parents(), s.graph.parents());
    ASSERT_NE(loaded.find_node(s.same_a), nullptr);
    EXPECT_EQ(loaded.find_node(s.same_a)->time, 7);
    // Encoding the loaded graph must give the same bytes again, which shows that order and parent
    // indexes survive the round trip, not just the set of nodes.
    EXPECT_EQ(accel::encode_graph_cache(loaded), golden(s));
}

TEST(GraphCacheFile, NodesAppendedAfterALoadFollowTheLoadedOnesInTheirBucket) {
    const Sample s;
    const TempDir dir("stravel-graph");
    const auto path = (dir.path() / "graph.cache").string();
    ASSERT_FALSE(s.graph.save_to_file(path));
    auto loaded = accel::AccelerationStructure::load_from_file(path);
    // A new node in a bucket the file already fills, one in an empty bucket, one in the first.
    const ObjectId same_c = id_of(0x12, 0x34, 0x01);
    const ObjectId fresh = id_of(0x80, 0x00, 0x33);
    const ObjectId first_bucket = id_of(0x00, 0x00, 0x44);
    const std::vector<ObjectId> parent{s.low};
    ASSERT_TRUE(loaded.append(same_c, 11, parent));
    ASSERT_TRUE(loaded.append(fresh, 12, {}));
    ASSERT_TRUE(loaded.append(first_bucket, 13, parent));
    EXPECT_EQ(loaded.node_count(), 7u);
    // Lookups have to reach both kinds of node, those that came from the file and those added
    // afterwards, even where they share bucket 0x1234.
    for (const ObjectId& id : {s.high, s.low, s.same_a, s.same_b, same_c, fresh, first_bucket}) {
        ASSERT_NE(loaded.find_node(id), nullptr) << id.to_hex();
        EXPECT_EQ(loaded.find_node(id)->id, id);
    }
    // This id falls into a filled bucket but matches none of its three nodes, so a lookup must
    // compare the complete id and not settle for the bucket.
    EXPECT_EQ(loaded.find_node(id_of(0x12, 0x34, 0x02)), nullptr);
    EXPECT_EQ(loaded.parents_of(*loaded.find_node(same_c)).front(), s.low);

    std::vector<ObjectId> order;
    loaded.for_each_node([&](const accel::GraphNode& node) { order.push_back(node.id); });
    // same_c comes last in its bucket although its third byte, 0x01, is the smallest of the three:
    // nodes in a bucket are not sorted by id.
    EXPECT_EQ(order, (std::vector<ObjectId>{first_bucket, s.low, s.same_b, s.same_a, same_c, fresh, s.high}));
    // The graph is saved over the file it was loaded from and then compared with the reloaded
    // copy, so it must still be readable after its source has been replaced.
    ASSERT_FALSE(loaded.save_to_file(path));
    auto again = accel::AccelerationStructure::load_from_file(path);
    EXPECT_EQ(graph_test::all_nodes(again), graph_test::all_nodes(loaded));
    EXPECT_EQ(again.parents(), loaded.parents());
    EXPECT_EQ(accel::encode_graph_cache(again), accel::encode_graph_cache(loaded));
}

TEST(GraphCacheFile, RecordsOutOfBucketOrderArePlacedInTheirBuckets) {
    // Another writer may put records in any order: within a bucket the file's order is kept.
    const Sample s;
    const std::string header = "ACCEL_V5" + le32(4) + le32(4);
    const std::string parents = raw(s.p1) + raw(s.p2) + raw(s.p2) + raw(s.p1);
    const std::string high = record(std::string("\x08\x07\x06\x05\x04\x03\x02\x01", 8), 0, 2, s.high);
    const std::string low = record(std::string("\xff\xff\xff\xff\xff\xff\xff\xff", 8), 2, 0, s.low);
    const std::string b = record(std::string("\x00\xf1\x53\x65\x00\x00\x00\x00", 8), 2, 1, s.same_b);
    const std::string a = record(std::string("\x07\x00\x00\x00\x00\x00\x00\x00", 8), 3, 1, s.same_a);
    const TempDir dir("stravel-graph");
    const auto path = (dir.path() / "graph.cache").string();
    // Here the records stand as high, same_b, low, same_a. Loading has to move high and low, but
    // same_b stays ahead of same_a, which is why encoding again gives the golden bytes.
    graph_test::write_bytes(path, sealed(header + high + b + low + a + parents));
    std::size_t nodes = 0;
    EXPECT_EQ(load_capturing_stderr(path, nodes), "");
    EXPECT_EQ(nodes, 4u);
    const auto loaded = accel::AccelerationStructure::load_from_file(path);
    EXPECT_EQ(accel::encode_graph_cache(loaded), golden(s));
    ASSERT_NE(loaded.find_node(s.same_a), nullptr);
    // same_a's index 3 points into the parent table itself and not to a position among the
    // records, so it still finds p1 after the records were rearranged.
    EXPECT_EQ(loaded.parents_of(*loaded.find_node(s.same_a)).front(), s.p1);
    // The same bytes decoded without a file behind them give the same graph.
    const auto decoded = accel::decode_graph_cache(golden(s));
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(graph_test::all_nodes(*decoded), graph_test::all_nodes(s.graph));
}

TEST(GraphCacheFile, ManyNodesSurviveSaveAndLoad) {
    // Enough nodes that most buckets hold several, some none.
    accel::AccelerationStructure graph;
    std::vector<ObjectId> ids;
    // Two id bytes allow 65,536 buckets, so 200,000 nodes average about three per bucket. The ids
    // come from a fixed formula and are the same in each run.
    for (std::uint32_t i = 0; i < 200'000; ++i) {
        ObjectId::Bytes bytes{};
        std::uint64_t x = (i + 1) * 0x9E3779B97F4A7C15ull;
        // The comma expression first folds the high bits of x down, then multiplies, and the top
        // byte of the product is used because the multiplication mixes that end best. x carries
        // over, so each byte continues from the previous one.
        for (auto& b : bytes) b = static_cast<std::uint8_t>((x ^= x >> 31, x *= 0xBF58476D1CE4E5B9ull) >> 56);
        ids.emplace_back(bytes);
        // Each node has the one before it as its parent, and node 0 has none. The span is taken
        // after emplace_back because growing the vector may move its elements and leave an earlier
        // span dangling.
        const std::span<const ObjectId> parent = i ? std::span(ids).subspan(i - 1, 1) : std::span<const ObjectId>();
        ASSERT_TRUE(graph.append(ids.back(), 1700000000 + i, parent));
    }
    const TempDir dir("stravel-graph");
    const auto path = (dir.path() / "graph.cache").string();
    ASSERT_FALSE(graph.save_to_file(path));
    const auto loaded = accel::AccelerationStructure::load_from_file(path);
    EXPECT_EQ(graph_test::all_nodes(loaded), graph_test::all_nodes(graph));
    EXPECT_EQ(loaded.parents(), graph.parents());
    // Steps of 997 give 201 lookups spread over the list. The comparisons above already cover the
    // full contents; this checks finding nodes by id.
    for (std::size_t i = 0; i < ids.size(); i += 997) {
        ASSERT_NE(loaded.find_node(ids[i]), nullptr);
        EXPECT_EQ(loaded.find_node(ids[i])->time, 1700000000 + static_cast<std::int64_t>(i));
    }
}

TEST(GraphCacheFile, MissingFileIsSilentlyEmpty) {
    const TempDir dir("stravel-graph");
    std::size_t nodes = 1;
    EXPECT_EQ(load_capturing_stderr((dir.path() / "none" / "graph.cache").string(), nodes), "");
    EXPECT_EQ(nodes, 0u);
}

TEST(GraphCacheFile, CorruptFilesAreRejectedWithOneLineAndRebuilt) {
    const Sample s;
    const std::string good = golden(s);
    std::string bad_parent = unsealed(good);
    // The last record (s.high, first index 0, two parents) now ends at P + 1.
    bad_parent.replace(16 + 40 * 3 + 8, 4, le32(3));
    bad_parent = sealed(bad_parent);
    std::string at_limit = unsealed(good);  // first + count = P exactly is fine
    // 2 + 2 = 4 ends exactly at the table's length, which the range check must allow.
    at_limit.replace(16 + 40 * 3 + 8, 4, le32(2));
    at_limit = sealed(at_limit);
    std::string flipped = good;  // one bit of a parent id: the tables still look sound
    // The byte changed is number 5 of the first parent id. Sizes, counts and indexes stay valid,
    // so only the checksum can notice it.
    flipped[16 + 40 * 4 + 5] ^= 0x10;
    std::string older = unsealed(good);  // the previous version, which carried no checksum
    older.replace(0, 8, "ACCEL_V4");
    struct Corrupt {
        const char* name;
        std::string bytes;
        std::string line;  // empty: accepted
    };
    // The cases follow the order in which a file can fail: format, counts, size, checksum, parent
    // range. A count one past its limit gets its own message, while a count at the limit passes
    // that check and fails on size, because these files end after 16 bytes.
    const std::vector<Corrupt> cases = {
        {"15 bytes", good.substr(0, 15), "Invalid or outdated commit graph cache file format."},
        {"empty", "", "Invalid or outdated commit graph cache file format."},
        {"other magic", "ACCEL_V3" + good.substr(8), "Invalid or outdated commit graph cache file format."},
        {"the previous version", older, "Invalid or outdated commit graph cache file format."},
        {"node count over the limit", "ACCEL_V5" + le32(10'000'001) + le32(0),
         "Corrupted commit graph cache file: node count 10000001 exceeds sanity limit."},
        {"node count at the limit", "ACCEL_V5" + le32(10'000'000) + le32(0),
         "Corrupted commit graph cache file: size mismatch."},
        {"parent count over the limit", "ACCEL_V5" + le32(0) + le32(50'000'001),
         "Corrupted commit graph cache file: parent OID count 50000001 exceeds sanity limit."},
        {"parent count at the limit", "ACCEL_V5" + le32(0) + le32(50'000'000),
         "Corrupted commit graph cache file: size mismatch."},
        {"a flipped bit", flipped, "Corrupted commit graph cache file: checksum mismatch."},
        {"one byte long", good + std::string(1, '\0'), "Corrupted commit graph cache file: size mismatch."},
        {"one byte short", good.substr(0, good.size() - 1), "Corrupted commit graph cache file: size mismatch."},
        {"parent index out of range", bad_parent,
         "Corrupted commit graph cache file: invalid parent index found for node " + s.high.to_hex() + "."},
        {"parent slice ending at the table's end", at_limit, ""},
    };
    const TempRepo repo;
    repo.commit_file("a.txt", "a\n", "first");
    const auto head = oid(repo.head());
    auto handle = read_ops_test::open_libgit2(repo);
    const TempDir dir("stravel-graph");
    const std::string path = (dir.path() / "graph.cache").string();
    for (const Corrupt& c : cases) {
        SCOPED_TRACE(c.name);
        graph_test::write_bytes(path, c.bytes);
        std::size_t nodes = 99;
        // The whole captured text is compared, so a second message or a missing newline would fail
        // too.
        EXPECT_EQ(load_capturing_stderr(path, nodes), c.line.empty() ? "" : c.line + "\n");
        EXPECT_EQ(nodes, c.line.empty() ? 4u : 0u);
        if (c.line.empty()) continue;
        // The empty graph refills itself from the repository and the next save replaces the file.
        auto graph = accel::make_shared_graph(accel::AccelerationStructure::load_from_file(path));
        // One commit is loaded into the empty graph and saved over the rejected file. The reload
        // then has to be silent and hold just that node, with nothing left of the old contents.
        ASSERT_TRUE(accel::AccelerationStructure::get_or_load_node(*graph, handle.get(), head));
        ASSERT_FALSE(graph->graph.save_to_file(path));
        EXPECT_EQ(load_capturing_stderr(path, nodes), "");
        EXPECT_EQ(nodes, 1u);
    }
}

TEST(GraphCacheFile, NodesReadFromTheRepository) {
    const TempRepo repo;
    const std::string first = repo.commit_file("a.txt", "a\n", "first");
    // side is branched off before the second commit, so the histories diverge and the merge gets
    // two real parents instead of a fast-forward.
    repo.branch("side");
    const std::string second = repo.commit_empty("second");
    repo.checkout("side");
    const std::string third = repo.commit_empty("third");
    repo.checkout("main");
    const std::string merge = repo.merge("side");
    auto handle = read_ops_test::open_libgit2(repo);
    auto graph = accel::make_shared_graph();
    auto node = accel::AccelerationStructure::get_or_load_node(*graph, handle.get(), oid(merge));
    ASSERT_TRUE(node) << node.error();
    // The stored time is the committer date, which git prints for %ct, and not the author date.
    EXPECT_EQ(node->time, std::stoll(repo.git({"show", "-s", "--format=%ct", merge})));
    const auto parents = graph->graph.parents_of(*node);
    ASSERT_EQ(parents.size(), 2u);
    // Parents keep git's order: second was on the branch that was checked out, so it comes first,
    // and the merged third follows.
    EXPECT_EQ(parents[0], oid(second));
    EXPECT_EQ(parents[1], oid(third));
    auto root = accel::AccelerationStructure::get_or_load_node(*graph, handle.get(), oid(first));
    ASSERT_TRUE(root);
    EXPECT_EQ(root->parent_count, 0);
    // The merge and the root were asked for. second and third appear only as ids in the parent
    // table, since loading a commit does not load its parents.
    EXPECT_EQ(graph->graph.node_count(), 2u);
}

TEST(GraphCacheFile, ThreadsMissingTheSameCommitLeaveOneNode) {
    const TempRepo repo;
    repo.commit_file("a.txt", "a\n", "first");
    const auto head = oid(repo.commit_empty("second"));
    // The race depends on timing, so it is tried 20 times with a new empty graph. Without a second
    // lookup before inserting, six threads could each add the commit, leaving up to six nodes and
    // six parent entries.
    for (int round = 0; round < 20; ++round) {
        auto graph = accel::make_shared_graph();
        std::vector<std::thread> threads;
        for (int t = 0; t < 6; ++t)
            threads.emplace_back([&] {
                // Each thread opens its own repository handle, so the graph is the only object
                // they share.
                auto handle = read_ops_test::open_libgit2(repo);
                EXPECT_TRUE(accel::AccelerationStructure::get_or_load_node(*graph, handle.get(), head));
            });
        for (auto& t : threads) t.join();
        EXPECT_EQ(graph->graph.node_count(), 1u);
        EXPECT_EQ(graph->graph.parents().size(), 1u);
    }
}

TEST(GraphCacheFile, PathIsInTheCommonGitDirectory) {
    const TempRepo repo;
    repo.commit_file("a.txt", "a\n", "first");
    const TempDir wt("stravel-wt");
    const auto worktree = wt.path() / "linked";
    // A linked worktree has a Git directory of its own below the main one. Both folders must still
    // lead to a single cache file, as they share the same commits.
    repo.git({"worktree", "add", "-q", worktree.string(), "-b", "linked"});
    // libgit2 has to be initialised before the direct git_repository_open call below.
    git_logic::repository::ensure_libgit2();
    for (const auto& folder : {repo.path(), worktree}) {
        git_repository* raw = nullptr;
        ASSERT_EQ(git_repository_open(&raw, folder.c_str()), 0);
        const git_logic::repository::RepositoryHandle handle(raw);
        // The cache file does not exist yet and temporary folders can be reached through symbolic
        // links. weakly_canonical copes with both, where comparing plain paths could fail.
        EXPECT_EQ(std::filesystem::weakly_canonical(accel::graph_cache_path(raw)),
                  std::filesystem::weakly_canonical(repo.git_dir() / "git-stravel" / "graph.cache"));
    }
}

// A repository deleted while it was open: the save at closing fails and re-creates nothing, as
// well for the folder the repository was in as for its Git directory.
TEST(GraphCacheFile, SaveNeverRecreatesADeletedRepository) {
    const TempRepo repo;
    repo.commit_file("a.txt", "a\n", "first");
    auto handle = read_ops_test::open_libgit2(repo);
    const std::string path = accel::graph_cache_path(handle.get());
    auto graph = accel::make_shared_graph(accel::AccelerationStructure());
    ASSERT_TRUE(accel::AccelerationStructure::get_or_load_node(*graph, handle.get(), oid(repo.head())));
    // This save works and shows the path is usable, so the failures below come from the deletion
    // alone.
    ASSERT_FALSE(graph->graph.save_to_file(path));

    // The Git directory goes first, then the folder around it. A save may create the git-stravel
    // folder, as the round-trip test needs, but not the missing directories above that. A true
    // result here is the expected error.
    for (const auto& gone : {repo.git_dir(), repo.path()}) {
        SCOPED_TRACE(gone.string());
        std::filesystem::remove_all(gone);
        EXPECT_TRUE(graph->graph.save_to_file(path));
        EXPECT_FALSE(std::filesystem::exists(gone));
    }
}
