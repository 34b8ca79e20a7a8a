// Submodules read from `.gitmodules` entries and gitlinks agree with libgit2's own submodule calls
// (what the file list and the diffs reported before) and with git, without their leak.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <malloc.h>
#if defined(__SANITIZE_ADDRESS__)
// AddressSanitizer replaces malloc, so glibc's own counters would not show the program's
// allocations. Its runtime provides this function, declared here by hand.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

#include <functional>
#include <set>
#include <sstream>

#include "git_logic/config/submodule_config.hpp"
#include "git_logic/diff/diff_file.hpp"
#include "git_logic/diff/range_file_list.hpp"
#include "git_logic/repository/libgit2_runtime.hpp"
#include "git_logic/repository/open_repository.hpp"
#include "test_support/temp_repo.hpp"

using test_support::TempRepo;

namespace {

// Callback for git_submodule_foreach, with the result set passed as payload. Inserting copies the
// path, which belongs to the submodule and may not outlive the call. Returning 0 continues the
// walk; another value would stop it.
int collect(git_submodule* submodule, const char*, void* payload) {
    static_cast<std::set<std::string>*>(payload)->insert(git_submodule_path(submodule));
    return 0;
}

std::set<std::string> libgit2_paths(git_repository* repository) {
    std::set<std::string> paths;
    // A failed walk counts as no submodules, and any paths collected before the failure are
    // dropped. The error is cleared so that it does not linger in libgit2's error state.
    if (git_submodule_foreach(repository, &collect, &paths) < 0) {
        git_error_clear();
        return {};
    }
    return paths;
}

// Both overloads print a missing id as "-", so libgit2's null pointer and our empty optional give
// the same text. git_oid_tostr_s returns a shared per-thread buffer; copying it into a string at
// once lets one expression print two ids.
std::string hex(const git_oid* id) { return id == nullptr ? "-" : git_oid_tostr_s(id); }
std::string hex(const std::optional<git_oid>& id) { return id ? hex(&*id) : "-"; }

// Everything the diffs read of one submodule, as one text: libgit2's calls and ours.
std::string libgit2_view(git_repository* repository, const std::string& path) {
    git_submodule* raw = nullptr;
    // Any failure reads as "none", whether the path is absent or exists without being a submodule.
    // our_view uses the same word for an empty result.
    if (git_submodule_lookup(&raw, repository, path.c_str()) < 0) {
        git_error_clear();
        return "none";
    }
    git_logic::repository::SubmoduleHandle sm(raw);
    std::ostringstream out;
    out << git_submodule_name(sm.get()) << " @" << git_submodule_path(sm.get()) << " url "
        << (git_submodule_url(sm.get()) ? git_submodule_url(sm.get()) : "-") << " head "
        << hex(git_submodule_head_id(sm.get())) << " wd " << hex(git_submodule_wd_id(sm.get()));
    // Starts at 0, so a failed status call reads as not dirty.
    unsigned int status = 0;
    if (git_submodule_status(&status, repository, path.c_str(), GIT_SUBMODULE_IGNORE_NONE) < 0) git_error_clear();
    // Dirty means staged or modified tracked files inside the submodule. Untracked files and a
    // moved-on HEAD have flags of their own and are left out, so untracked.txt in libs/a does not
    // count while the edited x.txt in `c` does.
    const bool dirty = (status & (GIT_SUBMODULE_STATUS_WD_INDEX_MODIFIED | GIT_SUBMODULE_STATUS_WD_WD_MODIFIED)) != 0;
    git_repository* sub = nullptr;
    const bool opens = git_submodule_open(&sub, sm.get()) == 0;
    if (sub) git_repository_free(sub);
    git_error_clear();
    out << " opens " << opens << " dirty " << dirty;
    return out.str();
}

// Has to print the same fields in the same order and wording as libgit2_view, since the test
// compares the two as plain text. A field added to one must be added to the other.
std::string our_view(git_repository* repository, const std::string& path) {
    const auto sm = git_logic::config::find_submodule(repository, path);
    if (!sm) return "none";
    std::ostringstream out;
    const auto worktree = git_logic::config::submodule_worktree(repository, *sm);
    out << sm->name << " @" << sm->path << " url " << sm->url.value_or("-") << " head "
        << hex(git_logic::config::submodule_head_id(repository, *sm)) << " wd " << hex(git_logic::config::submodule_checked_out_id(repository, *sm))
        << " opens " << worktree.opens << " dirty " << worktree.dirty;
    return out.str();
}

// Splits command output into distinct, non-empty lines. The set sorts them, so the order of the
// output is lost, which the membership checks below do not need.
std::set<std::string> lines(const std::string& text) {
    std::set<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) out.insert(line);
    return out;
}

// `build` receives a repository that already has a base commit, plus `inner`, the repository used
// as the source of its submodules.
struct RepoSetup {
    const char* name;
    std::function<void(TempRepo& repo, const TempRepo& inner)> build;
};

}  // namespace

TEST(SubmoduleConfig, AgreesWithLibgit2sSubmoduleCallsAndWithGit) {
    // The test calls libgit2 directly as well as through our code, so the library has to be
    // initialised before the first call.
    git_logic::repository::ensure_libgit2();
    TempRepo inner;
    inner.commit_file("x.txt", "1\n", "inner 1");
    const std::string url = inner.path().string();
    const std::vector<RepoSetup> setups = {
        {"three submodules, one named apart from its path, one moved on and dirty",
         [&](TempRepo& repo, const TempRepo&) {
             repo.add_submodule(inner.path(), "libs/a");
             // The section in .gitmodules is called `custom` while the path is libs/b, so a lookup
             // that confuses name and path shows up.
             repo.git({"submodule", "add", "-q", "--name", "custom", url, "libs/b"});
             repo.commit_all("b");
             repo.add_submodule(inner.path(), "c");
             // Commits once more inside the checkout and then edits the file again, so the
             // checked-out id differs from the recorded one and the worktree is dirty as well.
             const auto c = TempRepo::at(repo.path() / "c");
             c.commit_file("x.txt", "2\n", "inner 2");
             c.write_file("x.txt", "3\n");
             const auto a = TempRepo::at(repo.path() / "libs" / "a");
             a.write_file("untracked.txt", "u\n");
         }},
        {"registered but not in the index, in the index but not registered, staged away from HEAD",
         [&](TempRepo& repo, const TempRepo& inner) {
             repo.add_submodule(inner.path(), "kept");
             // Drops the gitlink from the index while the .gitmodules entry and the checkout stay.
             repo.git({"rm", "-q", "--cached", "kept"});
             // `ghost` has a path but no gitlink, and its URL starts with a dash, which both views
             // must report as no URL. `onlyurl` has no path at all, so it tests an entry that
             // gives no location.
             repo.git({"config", "-f", ".gitmodules", "submodule.ghost.path", "ghost"});
             repo.git({"config", "-f", ".gitmodules", "submodule.ghost.url", "-bad"});
             repo.git({"config", "-f", ".gitmodules", "submodule.onlyurl.url", url});
             // Mode 160000 writes a gitlink straight into the index. The commit it names need not
             // exist in this repository, and no checkout or .gitmodules entry is made for it.
             repo.git({"update-index", "--add", "--cacheinfo", "160000," + inner.head() + ",bare-link"});
         }},
        {"gitlinks without a .gitmodules file",
         [&](TempRepo& repo, const TempRepo& inner) {
             repo.git({"update-index", "--add", "--cacheinfo", "160000," + inner.head() + ",link"});
             repo.git({"commit", "-qm", "link"});
         }},
        {"an entry whose name is another entry's path",
         [&](TempRepo& repo, const TempRepo&) {
             // After the next line `y` is both the path of entry `x` and the name of the entry at
             // `z`, so looking up "y" has two candidates. Our choice must be the one libgit2
             // makes.
             repo.git({"submodule", "add", "-q", "--name", "x", url, "y"});
             repo.git({"config", "-f", ".gitmodules", "submodule.y.path", "z"});
             repo.commit_all("x at y, y at z");
         }},
    };
    std::string seen;  // every view of ours, to check the setups show what they are for
    for (const auto& setup : setups) {
        SCOPED_TRACE(setup.name);
        TempRepo repo;
        repo.commit_file("a.txt", "a\n", "base");
        // Git restricts local file transport when cloning submodules, and the setups add them from
        // a path on disk, so this comes before `build`.
        repo.git({"config", "protocol.file.allow", "always"});
        setup.build(repo, inner);
        auto opened = git_logic::repository::open_repository(repo.path().string());
        ASSERT_TRUE(opened.has_value());
        git_repository* repository = opened->get();

        const std::set<std::string> ours = git_logic::config::submodule_paths(repository);
        EXPECT_EQ(ours, libgit2_paths(repository));
        // git lists every gitlink of the index (with a .gitmodules file), and every path there.
        if (std::filesystem::exists(repo.path() / ".gitmodules")) {
            // Each line reads mode, id, stage, a tab, then the path, so the text after the tab is
            // the path: "160000 <id> 0<tab>libs/a" gives libs/a.
            for (const auto& line : lines(repo.git({"ls-files", "-s"})))
                if (line.starts_with("160000 ")) EXPECT_TRUE(ours.contains(line.substr(line.find('\t') + 1))) << line;
            // Entries print as key=value. `.path=` is six characters long, so for
            // submodule.ghost.path=ghost the text from eq + 6 is "ghost". Entries with an empty
            // path are skipped.
            for (const auto& line : lines(repo.git({"config", "-f", ".gitmodules", "--list"})))
                if (const auto eq = line.find(".path="); eq != std::string::npos && !line.substr(eq + 6).empty())
                    EXPECT_TRUE(ours.contains(line.substr(eq + 6))) << line;
        }
        // The same probes run against every setup, including a plain file, a folder, a missing
        // path, entry names and paths with a trailing slash. Many are no submodule in a given
        // setup, and then both views must say "none".
        std::set<std::string> probes = {"a.txt", "nope", "libs", "custom", "ghost", "onlyurl", "bare-link",
                                        "kept",  "link", "x",    "y",      "z",     "libs/a/", "libs/b/"};
        probes.insert(ours.begin(), ours.end());
        for (const auto& probe : probes) {
            const std::string view = our_view(repository, probe);
            EXPECT_EQ(view, libgit2_view(repository, probe)) << probe;
            seen += probe + ": " + view + "\n";
        }
    }
    // Two views that both said "none" would also agree, so these checks make sure the setups
    // produced real submodules. Here the trailing slash is accepted, and the view shows the
    // entry's own name and its path without the slash.
    EXPECT_THAT(seen, testing::HasSubstr("libs/b/: custom @libs/b url " + url));
    EXPECT_THAT(seen, testing::HasSubstr("link: link @link url - head " + inner.head()));
    EXPECT_THAT(seen, testing::HasSubstr("c: c @c url " + url + " head "));
    EXPECT_THAT(seen, testing::HasSubstr("opens 1 dirty 1"));
    EXPECT_THAT(seen, testing::HasSubstr("ghost: ghost @ghost url - head - wd - opens 0 dirty 0"));
    // The gitlink was staged but not committed, so HEAD has no id for it, and without a checkout
    // there is no working id either.
    EXPECT_THAT(seen, testing::HasSubstr("bare-link: bare-link @bare-link url - head - wd - opens 0"));
}

namespace {

std::size_t allocated_bytes() {
#if defined(__SANITIZE_ADDRESS__)
    return __sanitizer_get_current_allocated_bytes();
#else
    const struct mallinfo2 info = mallinfo2();
    // Large blocks are mapped separately from the heap and counted in hblkhd, so both figures are
    // needed for the bytes in use.
    return info.uordblks + info.hblkhd;
#endif
}

}  // namespace

// Reading a repository with submodules again and again keeps no memory: the file list and the
// workspace diffs of a submodule and of a file (libgit2 1.5's submodule calls leaked some 50 KB
// each time here).
TEST(SubmoduleConfig, RepeatedReadsOfARepositoryWithSubmodulesKeepNoMemory) {
    TempRepo inner;
    inner.commit_file("x.txt", "1\n", "inner 1");
    TempRepo repo;
    repo.git({"config", "protocol.file.allow", "always"});
    const std::string base = repo.commit_file("a.txt", "a\n", "base");
    for (const char* path : {"s1", "s2", "s3"}) repo.add_submodule(inner.path(), path);
    // Taken after the submodules were added, so the range from `base` covers them. The edit to
    // a.txt comes later and stays uncommitted: it is absent from the range but gives the workspace
    // diff something to show.
    const std::string head = repo.head();
    repo.write_file("a.txt", "a\nb\n");
    const auto start = shared_contracts::ObjectId::from_hex(base);
    const auto end = shared_contracts::ObjectId::from_hex(head);
    ASSERT_TRUE(start && end);

    // One full round of reads. The results and the repository handle are local and released when
    // it ends, so bytes still allocated afterwards were kept. A failed ASSERT leaves just this
    // lambda, and the loops carry on.
    const auto cycle = [&] {
        auto files = git_logic::diff::get_file_list_for_range(repo.path().string(), *start, *end, true);
        ASSERT_TRUE(files.has_value());
        ASSERT_EQ(files->size(), 4u);  // .gitmodules and the three gitlinks
        auto opened = git_logic::repository::open_repository(repo.path().string());
        ASSERT_TRUE(opened.has_value());
        for (const char* path : {"s2", "a.txt"}) {
            auto diff = git_logic::diff::compute_file_diff(opened->get(), git_logic::diff::file_diff_request::Workspace{path});
            ASSERT_TRUE(diff.has_value()) << path;
        }
    };
    for (int i = 0; i < 20; ++i) cycle();  // caches fill up
    const std::size_t before = allocated_bytes();
    constexpr int kCycles = 100;
    for (int i = 0; i < kCycles; ++i) cycle();
    const std::size_t after = allocated_bytes();
    // The counts are unsigned, so a drop in memory would wrap to a huge number; it is treated as 0
    // instead. For example, 102400 extra bytes over 100 cycles give 1024 per cycle and pass, while
    // 204800 give exactly 2048 and fail, as the limit is strict.
    const double per_cycle = after > before ? static_cast<double>(after - before) / kCycles : 0.0;
    EXPECT_LT(per_cycle, 2048.0) << "bytes kept per cycle";
}
