// A pack whose delta bases loop: an entry that is a delta of itself, two that are deltas of each
// other by id, or by an id one way and an offset back. libgit2 follows such bases forever; every
// reader of an object for the page (a switch writing it, the commit's file list, its diff) fails
// naming the object, and a switch leaves the repository as it was, its index not locked.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "../diff_test_helpers.hpp"
#include "../filters/hang_guard.hpp"
#include "../operations/commit_ops_test_support.hpp"
#include "../operations/replay_test_support.hpp"
#include "git_logic/diff/diff_file.hpp"
#include "git_logic/diff/range_file_list.hpp"
#include "pack_builder.hpp"

using namespace commit_ops_test;
namespace fs = std::filesystem;
namespace pb = pack_builder;

namespace {

// An id nothing else has: the base the loop goes through.
const git_oid kOtherEnd = pb::oid_of("5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e");

struct Shape {
    const char* name;
    std::vector<pb::Entry> (*entries)(const git_oid& id);
};

const Shape kShapes[] = {
    {"a delta of itself", [](const git_oid& id) { return std::vector<pb::Entry>{pb::ref_delta(id, id)}; }},
    {"two deltas of each other by id",
     [](const git_oid& id) { return std::vector<pb::Entry>{pb::ref_delta(id, kOtherEnd), pb::ref_delta(kOtherEnd, id)}; }},
    {"by id forward, by offset back",
     [](const git_oid& id) { return std::vector<pb::Entry>{pb::ref_delta(id, kOtherEnd), pb::offset_delta(kOtherEnd, 0)}; }},
};

std::string text_of(const shared_contracts::BackendError& error) { return error.display(); }

}  // namespace

TEST(DeltaCycle, EveryReaderOfAnObjectInALoopingChainFailsNamingIt) {
    for (const Shape& shape : kShapes) {
        SCOPED_TRACE(shape.name);
        Harness h;
        h.repo.write_file("a.txt", "a\n");
        h.repo.commit_all("base");
        const std::string base = h.repo.git({"rev-parse", "HEAD"});
        h.repo.branch("other");
        h.repo.checkout("other");
        h.repo.write_file("c.txt", "in a loop\n");
        h.repo.commit_all("other");
        const std::string tip = h.repo.git({"rev-parse", "HEAD"});
        h.repo.checkout("main");
        const std::string id = h.repo.git({"rev-parse", "other:c.txt"});
        fs::remove(h.repo.git_dir() / "objects" / id.substr(0, 2) / id.substr(2));  // the pack holds it alone
        pb::install(h.repo, pb::build(shape.entries(pb::oid_of(id))));
        write_ops_test::refresh_index(h.repo);
        const replay_test::RepoSnapshot before = replay_test::snapshot(h.repo);
        const auto names_the_cycle = [&](const std::string& text) {
            EXPECT_NE(text.find(id.substr(0, 7)), std::string::npos) << text;
            EXPECT_NE(text.find("delta cycle"), std::string::npos) << text;
        };

        {
            const HangGuard guard(std::string("a switch to a commit whose blob is ") + shape.name);
            auto run = run_operation(h, rc::SwitchWorkspaceBranch{{sc::BranchRef("refs/heads/other")}});
            ASSERT_FALSE(run.result.has_value());
            names_the_cycle(error_text(run.result));
        }
        EXPECT_FALSE(fs::exists(h.repo.git_dir() / "index.lock"));
        replay_test::expect_unchanged(before, h.repo);
        {
            const HangGuard guard(std::string("the file list of a commit whose blob is ") + shape.name);
            auto files = git_logic::diff::get_file_list_for_range(h.repo.path().string(), *sc::ObjectId::from_hex(base),
                                                                  *sc::ObjectId::from_hex(tip), false);
            ASSERT_FALSE(files.has_value());
            names_the_cycle(text_of(files.error()));
        }
        {
            const HangGuard guard(std::string("the diff of a blob that is ") + shape.name);
            auto repository = diff_test::open_repository(h.repo);
            auto diff = git_logic::diff::compute_file_diff(
                repository.get(), git_logic::diff::file_diff_request::Historical{
                                      "c.txt", *sc::ObjectId::from_hex(base), *sc::ObjectId::from_hex(tip), std::nullopt});
            ASSERT_FALSE(diff.has_value());
            names_the_cycle(text_of(diff.error()));
        }
    }
}
