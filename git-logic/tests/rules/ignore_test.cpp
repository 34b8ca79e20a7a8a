// The ignore rules against git: `git check-ignore --no-index` for every path of a tree with ignore
// files at several levels (and for paths under missing and linked folders), and
// `git ls-files -o --exclude-standard` for the untracked files the scan reports.
#include <gtest/gtest.h>

#include <ostream>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "git_logic/rules/ignore_rules.hpp"
#include "git_logic/status/working_tree_status.hpp"
#include "git_logic/repository/libgit2_runtime.hpp"
#include "../status/status_test_util.hpp"
#include "test_support/temp_repo.hpp"

namespace fs = std::filesystem;
namespace gs = git_logic::status;
using test_support::TempDir;
using test_support::TempRepo;

namespace {

using status_test::split_nul;

// Every file and directory below the working tree but .git, relative, with whether it is a directory.
std::vector<std::pair<std::string, bool>> all_paths(const fs::path& top) {
    std::vector<std::pair<std::string, bool>> out;
    for (auto it = fs::recursive_directory_iterator(top); it != fs::recursive_directory_iterator(); ++it) {
        if (it->path().filename() == ".git") {
            it.disable_recursion_pending();
            continue;
        }
        out.emplace_back(fs::relative(it->path(), top).string(), it->is_directory() && !it->is_symlink());
    }
    return out;
}

struct IgnoreCase {
    const char* name;
    std::vector<std::pair<const char*, const char*>> ignore_files;  // path -> content
    std::vector<const char*> paths;                                 // files to create (a "/" end: a directory)
    const char* info_exclude = nullptr;
    const char* excludes_file = nullptr;  // core.excludesFile's content
};
// Test output names the case rather than dumping its bytes.
void PrintTo(const IgnoreCase& c, std::ostream* os) { *os << c.name; }

const std::vector<IgnoreCase> kCases = {
    {"wildcards_and_classes",
     {{".gitignore", "# a comment\n*.log\n!important.log\na?c.txt\n[abc]x.dat\n[!a-c]y.dat\n[^a-c]w.dat\n"
                     "[[:digit:]]z.dat\n[[:upper:][:punct:]]u.dat\n[a-]m.dat\n[]]b.dat\n*.[ch]\n"}},
     {"debug.log", "sub/deep/trace.log", "important.log", "abc.txt", "a/c.txt", "abbc.txt", "ax.dat", "dx.dat",
      "by.dat", "zy.dat", "bw.dat", "zw.dat", "7z.dat", "xz.dat", "Qu.dat", "!u.dat", "qu.dat", "am.dat", "-m.dat",
      "bm.dat", "]b.dat", "src/x.c", "src/x.h", "src/x.cc"}},
    {"anchors_and_directories",
     {{".gitignore", "/rooted.txt\nmid/dle.txt\nbuild/\ndironly/\nfoo/*.c\nout\n"}},
     {"rooted.txt", "sub/rooted.txt", "mid/dle.txt", "x/mid/dle.txt", "build/a.o", "sub/build/b.o", "file/build",
      "dironly", "foo/a.c", "foo/bar/b.c", "x/foo/c.c", "out/o.txt", "sub/out", "sub/outer.txt"}},
    {"double_stars",
     {{".gitignore", "doc/**/*.pdf\n**/tmpdir\nlogs/**\na/**/b\n**/z.txt\nx**y\nfoo/**bar\n"}},
     {"doc/a.pdf", "doc/x/y/b.pdf", "other/doc/c.pdf", "tmpdir/t", "q/r/tmpdir/t", "logs/one", "logs/d/two", "logsfile",
      "a/b", "a/x/y/b", "ab", "z.txt", "deep/er/z.txt", "xy", "xay", "x/y", "x/q/y", "foo/bar", "foo/xbar",
      "foo/q/bar"}},
    {"escapes_and_blanks",
     {{".gitignore", "trailing.txt   \nescaped\\ space\\ \n\\#hash.txt\n\\!bang.txt\nstar\\*.txt\nq\\?.txt\n"
                     "crlf.txt\r\n\n   \n"}},
     {"trailing.txt", "escaped space ", "escaped space", "#hash.txt", "!bang.txt", "star*.txt", "starx.txt", "q?.txt",
      "qx.txt", "crlf.txt"}},
    {"nested_files_and_negation",
     {{".gitignore", "*.log\nlocal.txt\nbuild/\n!build/keep.txt\nignored_dir/\n"},
      {"sub/.gitignore", "!*.log\n/anchored.txt\ndeeper/\n!local.txt\n"},
      {"sub/deeper/.gitignore", "!*\n"},
      {"ignored_dir/.gitignore", "!*\n"},
      {"sub/inner/.gitignore", "*.txt\n!keep*.txt\n"}},
     {"a.log", "sub/a.log", "sub/x/b.log", "local.txt", "sub/local.txt", "sub/anchored.txt", "sub/x/anchored.txt",
      "anchored.txt", "build/keep.txt", "build/o", "ignored_dir/f", "sub/deeper/f.txt", "sub/inner/a.txt",
      "sub/inner/keep1.txt", "sub/inner/more/b.txt", "sub/inner/more/keep2.txt"}},
    {"many_double_stars",
     {{".gitignore", "**/**/**/**/**/**/x\na/**/**/**/b/**/c\n**/*/**/*/y\nq/**/**/r/**\n**/[mn]/**/**/z*\n"}},
     {"a/a/a/a/a/a/a/a/a/a/a/a/a/a/f", "a/a/a/a/a/a/a/a/a/a/a/a/x", "x", "a/x/f", "a/b/c", "a/a/b/b/c/c",
      "a/c/b", "b/y", "b/b/y", "t/u/v/y", "q/r", "p/q/r/s", "q/t/r/s/u", "m/z1", "o/n/p/zz", "o/p/z"}},
    {"repository_wide_files",
     {{".gitignore", "!keep.global\n"}},
     {"a.global", "keep.global", "sub/b.global", "by_info.txt", "sub/by_info.txt", "info_neg.global", "both.txt"},
     "by_info.txt\n!info_neg.global\nboth.txt\n",
     "*.global\n!both.txt\n"},
};

class IgnoreAgainstGit : public ::testing::TestWithParam<IgnoreCase> {
protected:
    TempRepo repo;
    TempDir config_dir{"stravel-ignore"};

    void SetUp() override {
        const IgnoreCase& c = GetParam();
        repo.commit_file("tracked.txt", "t\n", "base");
        for (const auto& [path, content] : c.ignore_files) repo.write_file(path, content);
        for (const std::string path : c.paths) {
            if (path.ends_with('/')) fs::create_directories(repo.path() / path);
            else repo.write_file(path, "x\n");
        }
        if (c.info_exclude) {
            fs::create_directories(repo.git_dir() / "info");
            std::ofstream(repo.git_dir() / "info" / "exclude") << c.info_exclude;
        }
        // Always set, so the user's own ~/.config/git/ignore never takes part.
        const fs::path excludes = config_dir.path() / "ignore";
        std::ofstream(excludes) << (c.excludes_file ? c.excludes_file : "");
        repo.git({"config", "core.excludesFile", excludes.string()});
    }
};

TEST_P(IgnoreAgainstGit, EveryPathAsCheckIgnoreSays) {
    std::string input;
    const auto paths = all_paths(repo.path());
    for (const auto& [path, dir] : paths) input += path + '\0';
    const auto r = repo.git_result({"check-ignore", "--no-index", "--stdin", "-z"}, input);
    ASSERT_LE(r.exit_code, 1) << r.err;
    std::set<std::string> git_ignored;
    for (const auto& p : split_nul(r.out))
        if (!p.empty()) git_ignored.insert(p);

    git_logic::repository::ensure_libgit2();
    git_repository* raw = nullptr;
    ASSERT_EQ(git_repository_open(&raw, repo.path().c_str()), 0);
    auto lookup = git_logic::rules::IgnoreLookup::load(raw);
    git_repository_free(raw);
    std::set<std::string> ours;
    for (const auto& [path, dir] : paths)
        if (lookup.excluded(path, dir)) ours.insert(path);
    EXPECT_EQ(ours, git_ignored);
    EXPECT_FALSE(git_ignored.empty());
}

std::set<std::string> git_untracked_files(const TempRepo& repo) {
    std::set<std::string> out;
    for (const auto& p : split_nul(repo.git({"ls-files", "-o", "--exclude-standard", "-z"})))
        if (!p.empty()) out.insert(p);
    return out;
}

// The scan (on one thread and on several) lists exactly the untracked files git lists.
void expect_untracked_as_git_says(const TempRepo& repo, const std::set<std::string>& git_untracked) {
    for (unsigned threads : {1u, 4u}) {
        gs::WorkingTreeStatusOptions options;
        options.thread_count = threads;
        auto files = gs::compute_working_tree_status(repo.path().string(), options);
        ASSERT_TRUE(files.has_value()) << files.error().display();
        std::set<std::string> ours;
        for (const auto& f : *files) ours.insert(f.path);
        EXPECT_EQ(ours, git_untracked) << threads << " threads";
    }
}

TEST_P(IgnoreAgainstGit, UntrackedFilesAsLsFilesSays) { expect_untracked_as_git_says(repo, git_untracked_files(repo)); }

INSTANTIATE_TEST_SUITE_P(Patterns, IgnoreAgainstGit, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Directories whose listing takes several getdents64 buffers: the ".gitignore" may come last,
// and must still rule over the entries listed before it (in a tracked directory, in one below an
// ignored tracked directory, and in an untracked one).
TEST(IgnoreFilesInLongListings, RuleOverEveryEntryAsLsFilesSays) {
    TempRepo repo;
    TempDir config_dir{"stravel-ignore"};
    const fs::path excludes = config_dir.path() / "ignore";
    std::ofstream(excludes) << "";
    repo.git({"config", "core.excludesFile", excludes.string()});
    const std::string filler(60, 'n');
    for (const std::string dir : {"big0", "big1", "loose"}) {
        if (dir != "loose") {
            repo.write_file(dir + "/tracked.txt", "t\n");
            repo.write_file(dir + "/sub/t.txt", "t\n");
        }
        fs::create_directories(repo.path() / dir);
        for (int i = 0; i < 2500; ++i)
            std::ofstream(repo.path() / dir / (filler + std::to_string(i) + (i % 7 == 0 ? ".skip" : ".txt"))) << i;
        repo.write_file(dir + "/keep.skip", "k\n");
        repo.write_file(dir + "/.gitignore", "*.skip\n!keep.skip\nsub/\n");
    }
    repo.git({"add", "-f", "big0/tracked.txt", "big0/sub/t.txt", "big1/tracked.txt", "big1/sub/t.txt"});
    repo.git({"commit", "-q", "-m", "base"});
    repo.write_file("big0/sub/untracked.txt", "u\n");
    repo.write_file("big1/sub/deeper/untracked.txt", "u\n");

    const auto git_untracked = git_untracked_files(repo);
    ASSERT_FALSE(git_untracked.count("big0/" + filler + "0.skip"));
    ASSERT_TRUE(git_untracked.count("loose/keep.skip"));
    expect_untracked_as_git_says(repo, git_untracked);
}

// Paths asked one at a time where the working tree does not hold them as folders: under a folder
// that is missing (the rules above it, its own folder names among them, still decide, as git's
// check-ignore says) and under a link to a folder (whose ".gitignore" is not read: git reads the
// rules of such a path as those of a folder with no ".gitignore"; the twin holds an empty folder
// at the link's place, so git can be asked).
TEST(IgnoreLookupBeyondTheTree, MissingAndLinkedFoldersAsCheckIgnoreSays) {
    const std::vector<std::pair<const char*, bool>> asked = {
        {"missing/a.log", false},        {"missing/sub/f", false},   {"missing/b.tmp", false},
        {"missing/deep/sub", true},      {"missing/deep/sub", false}, {"missing/build/keep", false},
        {"missing/build/x", false},      {"real/gone/sub/f", false}, {"real/gone/x.log", false},
        {"real/gone/y.txt", false},      {"link/x.log", false},      {"link/y.txt", false},
        {"link/z.tmp", false},           {"link/sub/f", false},      {"link/deeper/x.log", false},
        {"real/inner/x.log", false},     {"real/inner/w.txt", false}, {"real/x.log", false},
        {"linked_ignore/f.txt", false},  {"linked_ignore/q", false},
    };
    TempDir config_dir{"stravel-ignore"};
    const fs::path excludes = config_dir.path() / "ignore";
    std::ofstream(excludes) << "";
    const auto lay_out = [&](const TempRepo& repo, bool twin) {
        repo.git({"config", "core.excludesFile", excludes.string()});
        repo.write_file(".gitignore", "*.tmp\nsub/\nbuild/\n!build/keep\n");
        repo.write_file("real/.gitignore", "x.log\n");
        repo.write_file("real/inner/.gitignore", "w.txt\n");
        repo.write_file("elsewhere/.gitignore", "*\n");
        if (twin) {
            fs::create_directories(repo.path() / "link");
            fs::create_directories(repo.path() / "linked_ignore");
        } else {
            repo.write_symlink("link", "real");
            fs::create_directories(repo.path() / "linked_ignore");
            repo.write_symlink("linked_ignore/.gitignore", "../elsewhere/.gitignore");
        }
    };
    TempRepo repo;
    TempRepo twin;
    lay_out(repo, false);
    lay_out(twin, true);

    std::set<std::pair<std::string, bool>> git_ignored;
    for (const auto& [path, dir] : asked) {
        // check-ignore tells a folder by a trailing "/" when the path is missing.
        const auto r = twin.git_result({"check-ignore", "--no-index", "-q", std::string(path) + (dir ? "/" : "")});
        ASSERT_LE(r.exit_code, 1) << path << ": " << r.err;
        if (r.exit_code == 0) git_ignored.emplace(path, dir);
    }
    git_logic::repository::ensure_libgit2();
    git_repository* raw = nullptr;
    ASSERT_EQ(git_repository_open(&raw, repo.path().c_str()), 0);
    auto lookup = git_logic::rules::IgnoreLookup::load(raw);
    git_repository_free(raw);
    std::set<std::pair<std::string, bool>> ours;
    for (const auto& [path, dir] : asked)
        if (lookup.excluded(path, dir)) ours.emplace(path, dir);
    EXPECT_EQ(ours, git_ignored);
    ASSERT_TRUE(git_ignored.contains({"missing/sub/f", false}));
    ASSERT_FALSE(git_ignored.contains({"link/x.log", false}));
}

}  // namespace
