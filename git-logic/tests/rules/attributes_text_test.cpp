// Attributes files read as git reads them, against git on twins: quoted patterns, an
// attributes file checked out with CRLF under core.autocrlf, and git's bounds on the size of a
// file and of a line (with git's warnings in the log).
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "attributes_test_util.hpp"
#include "git_logic/repository/open_repository.hpp"
#include "git_logic/repository/read_ops_log.hpp"
#include "git_logic/filters/checkin_attributes.hpp"
#include "git_logic/worktree/workspace_dirty.hpp"
#include "test_support/hang_guard.hpp"
#include "test_support/log_capture.hpp"

using namespace commit_ops_test;
using namespace attributes_test;
namespace fs = std::filesystem;

namespace {

void age_stat_data(const test_support::TempRepo& repo, const std::string& path) {
    const fs::path file = repo.path() / path;
    fs::last_write_time(file, fs::last_write_time(file) + std::chrono::seconds(5));
}

// `git check-attr <name>` of `path`: "set", "unset", "unspecified" or the value.
std::string git_attr(const test_support::TempRepo& repo, const std::string& path, const char* name) {
    const std::string out = repo.git({"check-attr", name, "--", path});
    const std::string marker = std::string(": ") + name + ": ";
    const std::size_t at = out.rfind(marker);
    std::string value = at == std::string::npos ? out : out.substr(at + marker.size());
    while (!value.empty() && value.back() == '\n') value.pop_back();
    return value;
}

std::string our_attr(const test_support::TempRepo& repo, const std::string& path, const char* name) {
    auto handle = git_logic::repository::open_repository(repo.path().string());
    if (!handle) return "the repository did not open";
    const auto value = git_logic::filters::checkin_attribute(handle->get(), path, name);
    if (!value) return "unspecified";  // nothing: unset or unspecified
    return *value == "true" ? "set" : *value;
}

}  // namespace

// core.autocrlf=true and a .gitattributes checked out again (CRLF on disk) with old stat data:
// git sees no change and switches; a whole-file and a single-line commit of an edited one store
// what `git add` stores (LF).
TEST(AttributesAsGitReads, ACheckedOutAttributesFileUnderAutocrlfIsNoChange) {
    Harness h;
    h.repo.git({"config", "core.autocrlf", "true"});
    h.repo.write_file(".gitattributes", "*.md -text\n");
    h.repo.write_file("a.txt", "one\n");
    h.repo.commit_all("base");
    h.repo.remove_file(".gitattributes");
    h.repo.git({"checkout", "--", ".gitattributes"});
    ASSERT_EQ(h.repo.read_file(".gitattributes"), "*.md -text\r\n");
    age_stat_data(h.repo, ".gitattributes");

    EXPECT_EQ(our_status_paths(h.repo), git_status_paths(h.repo));
    auto handle = git_logic::repository::open_repository(h.repo.path().string());
    ASSERT_TRUE(handle.has_value());
    const auto dirty = git_logic::worktree::is_workspace_dirty(handle->get());
    ASSERT_TRUE(dirty.has_value()) << dirty.error().display();
    EXPECT_FALSE(*dirty);

    for (const bool single_line : {false, true}) {
        SCOPED_TRACE(single_line ? "single lines" : "whole file");
        Harness run_h;
        run_h.repo.git({"config", "core.autocrlf", "true"});
        run_h.repo.write_file(".gitattributes", "*.md -text\n");
        run_h.repo.commit_all("base");
        run_h.repo.write_file(".gitattributes", "*.md -text\r\n*.bin binary\r\n");
        Twin twin(run_h.repo);
        sc::FileModificationIntent intent = whole(".gitattributes");
        if (single_line) {
            const auto chosen = every_changed_line(run_h.repo, ".gitattributes");
            ASSERT_FALSE(chosen.empty());
            intent = from_source(".gitattributes", source::FromPartialStage{chosen});
        }
        auto run = run_operation(run_h, rc::StageAndCommit{{sc::CommitMessage{"Commit title", std::nullopt}, {intent}}});
        ASSERT_EQ(run.result, RunOutcome::Completed) << error_text(run.result);
        twin.repo().git({"add", ".gitattributes"});
        twin.repo().git({"commit", "-q", "-m", "Commit title"});
        EXPECT_EQ(run_h.repo.git({"ls-tree", "-r", "HEAD"}), twin.repo().git({"ls-tree", "-r", "HEAD"}));
    }
}

// Quoted patterns as git unquotes them (t0003's " d " shape among them): the commit stores
// what `git add -A` stores, and the status then agrees with git's.
TEST(AttributesAsGitReads, QuotedPatternsAsGitAddReadsThem) {
    Harness h;
    h.repo.write_file(".gitattributes", "\"q z\" text\n\" d \" text\n\"e\\\\f\" text\n\"tab\\tx\" text\n\"g\\\"h\" text\n");
    for (const std::string name : {"q z", " d ", "ef", "tab\tx", "g\"h", "plain"}) h.repo.write_file(name, "a\r\n");
    Twin twin(h.repo);
    auto run = run_operation(h, rc::StageAndCommit{{sc::CommitMessage{"Commit title", std::nullopt},
                                                    {whole(".gitattributes"), whole("q z"), whole(" d "), whole("ef"),
                                                     whole("tab\tx"), whole("g\"h"), whole("plain")}}});
    ASSERT_EQ(run.result, RunOutcome::Completed) << error_text(run.result);
    twin.repo().git({"add", "-A"});
    twin.repo().git({"commit", "-q", "-m", "Commit title"});
    EXPECT_EQ(h.repo.git({"ls-tree", "-r", "HEAD"}), twin.repo().git({"ls-tree", "-r", "HEAD"}));
    EXPECT_EQ(our_status_paths(h.repo), git_status_paths(twin.repo()));
}

// git's bounds: a line of 2,048 bytes or more is ignored, and so is a file of 100 MiB or more
// (the index's version is read then, as git reads it), each with git's warning in the log.
TEST(AttributesAsGitReads, OverlyLongLinesAndLargeFilesAreIgnoredAsGitIgnoresThem) {
    test_support::TempRepo repo;
    const std::string long_name(2043, 'c');
    const std::string near_name(2042, 'b');
    repo.write_file(".gitattributes", "x text\n" + near_name + " text\n" + long_name + " text\n" + long_name +
                                          " text\r\ny text\n");
    {
        test_support::ScopedLogCapture log({&git_logic::repository::read_ops_logger()});
        for (const std::string& path : {std::string("x"), std::string("y"), near_name, long_name})
            EXPECT_EQ(our_attr(repo, path, "text"), git_attr(repo, path, "text")) << path.substr(0, 8);
        EXPECT_GE(log.count("ignoring overly long attributes line 3"), 1u);
        EXPECT_GE(log.count("ignoring overly long attributes line 4"), 1u);
    }

    repo.write_file(".gitattributes", "x text\n");
    repo.git({"add", ".gitattributes"});
    repo.write_file(".gitattributes", "x -text\ny text\n");
    const fs::path big = repo.path() / ".gitattributes";
    fs::resize_file(big, 100 * 1024 * 1024);  // sparse: quick to make
    test_support::ScopedLogCapture log({&git_logic::repository::read_ops_logger()});
    auto ours = std::async(std::launch::async, [&] {
        return std::pair{our_attr(repo, "x", "text"), our_attr(repo, "y", "text")};
    });
    ASSERT_EQ(ours.wait_for(test_support::kHangGuard), std::future_status::ready) << test_support::hang_guard_text();
    const auto [x, y] = ours.get();
    EXPECT_EQ(x, git_attr(repo, "x", "text"));
    EXPECT_EQ(y, git_attr(repo, "y", "text"));
    EXPECT_EQ(x, "set");
    EXPECT_GE(log.count("ignoring overly large gitattributes file '.gitattributes'"), 1u);
}

// A negated pattern, quoted or not, is left out as git leaves it out (with its warning): it sets
// nothing on the paths it does not name, nor on the one it does.
TEST(AttributesAsGitReads, NegatedPatternsAreIgnoredAsGitIgnoresThem) {
    test_support::TempRepo repo;
    repo.write_file(".gitattributes", "!a.txt text\n\"!b.txt\" text\nc.txt text\n");
    test_support::ScopedLogCapture log({&git_logic::repository::read_ops_logger()});
    for (const std::string path : {"a.txt", "b.txt", "c.txt", "d.txt"})
        EXPECT_EQ(our_attr(repo, path, "text"), git_attr(repo, path, "text")) << path;
    EXPECT_GE(log.count("Negative patterns are ignored in git attributes"), 1u);
}

// core.attributesFile as git reads it: "~/" from $HOME, a relative one from the top of the
// working tree, an absolute one as it stands; each read as the in-tree files are (a quoted
// pattern unquoted) and below every in-tree file.
TEST(AttributesAsGitReads, TheUsersAttributesFileAsGitReadsIt) {
    test_support::TempDir home("stravel-home");
    const std::string rules = "\"q z\" text\nb.txt text\nc.txt text\nd.txt text\n";
    std::ofstream(home.path() / "user-attributes") << rules;
    ScopedEnvironment environment({{"HOME", home.path().string()}});
    struct Case {
        const char* name;
        std::string setting;
    };
    const std::vector<Case> cases{
        {"relative to the top", ".git/user-attributes"},
        {"under ~/", "~/user-attributes"},
        {"absolute", (home.path() / "user-attributes").string()},
    };
    const std::vector<std::string> files{"q z", "b.txt", "c.txt", "d.txt"};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        std::ofstream(h.repo.git_dir() / "user-attributes") << rules;
        h.repo.git({"config", "core.attributesFile", c.setting});
        h.repo.write_file(".gitattributes", "c.txt text=auto\nd.txt -text\n");
        h.repo.git({"add", ".gitattributes"});
        h.repo.git({"commit", "-q", "-m", "base"});
        for (const std::string& file : files) h.repo.write_file(file, "a\r\n");
        for (const std::string& file : files) {
            const std::string git = git_attr(h.repo, file, "text");
            EXPECT_EQ(our_attr(h.repo, file, "text"), git == "unset" ? "unspecified" : git) << file;  // ours: unset too
        }
        ASSERT_EQ(git_attr(h.repo, "q z", "text"), "set");
        ASSERT_EQ(git_attr(h.repo, "c.txt", "text"), "auto");

        Twin twin(h.repo);
        std::vector<sc::FileModificationIntent> intents;
        for (const std::string& file : files) intents.push_back(whole(file));
        auto run = run_operation(h, rc::StageAndCommit{{sc::CommitMessage{"Commit title", std::nullopt}, intents}});
        ASSERT_EQ(run.result, RunOutcome::Completed) << error_text(run.result);
        std::vector<std::string> add{"add", "--"};
        add.insert(add.end(), files.begin(), files.end());
        twin.repo().git(add);
        twin.repo().git({"commit", "-q", "-m", "Commit title"});
        EXPECT_EQ(h.repo.git({"ls-tree", "-r", "HEAD"}), twin.repo().git({"ls-tree", "-r", "HEAD"}));
        EXPECT_EQ(our_status_paths(h.repo), git_status_paths(twin.repo()));
    }
}
