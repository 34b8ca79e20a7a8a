// The working-tree status scan against git itself on a table of repositories.
//
// Oracle: `git diff HEAD --name-status -z --no-renames --ignore-submodules=dirty` (the empty
// tree for an unborn HEAD), untracked files from `git ls-files -o --exclude-standard -z` as
// Added, and conflicted paths from `git ls-files -u`; and, as `git status` shows them, files
// whose index entry is HEAD's and which git finds changed in the working tree without a look at
// their content (`git diff` compares that content again and drops them when it is the same).
// Every fixture is scanned with one walk thread and with eight, which must give identical lists.
#include <gtest/gtest.h>

#include <ostream>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "git_logic/status/working_tree_status.hpp"
#include "git_logic/repository/text_encoding.hpp"
#include "shared_contracts/read_results.hpp"
#include "status_test_util.hpp"
#include "test_support/temp_repo.hpp"

namespace fs = std::filesystem;
namespace gs = git_logic::status;
namespace sc = shared_contracts;
using test_support::TempRepo;

namespace {

constexpr const char* kEmptyTree = "4b825dc642cb6eb9a060e54bf8d69288fbee4904";

using status_test::split_nul;

std::string raw_git(const TempRepo& repo, const std::vector<std::string>& args) {
    auto r = repo.git_result(args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return r.out;
}

// path -> "A" / "M" / "D" / "T" / "C" (conflicted)
using StatusMap = std::map<std::string, std::string>;

StatusMap git_oracle(const TempRepo& repo) {
    StatusMap m;
    const bool unborn = repo.git_result({"rev-parse", "--verify", "-q", "HEAD"}).exit_code != 0;
    auto diff = split_nul(raw_git(repo, {"diff", unborn ? kEmptyTree : "HEAD", "--name-status", "-z", "--no-renames",
                                         "--ignore-submodules=dirty"}));
    for (std::size_t i = 0; i + 1 < diff.size(); i += 2) m[git_logic::repository::to_utf8_lossy(diff[i + 1])] = diff[i].substr(0, 1);
    for (auto p : split_nul(raw_git(repo, {"ls-files", "-o", "--exclude-standard", "-z"}))) {
        if (!p.empty() && p.back() == '/') p.pop_back();
        m[git_logic::repository::to_utf8_lossy(p)] = "A";
    }
    for (const auto& line : split_nul(raw_git(repo, {"ls-files", "-u", "-z"}))) {
        auto tab = line.find('\t');
        if (tab != std::string::npos) m[git_logic::repository::to_utf8_lossy(line.substr(tab + 1))] = "C";
    }
    for (auto it = m.begin(); it != m.end();) it = it->second == "U" ? m.erase(it) : std::next(it);
    if (unborn) return m;
    const auto status = split_nul(raw_git(repo, {"status", "--porcelain=v1", "-z", "--untracked-files=no",
                                                 "--ignore-submodules=dirty", "--no-renames"}));
    for (const auto& entry : status)
        if (entry.starts_with(" M ")) m.emplace(git_logic::repository::to_utf8_lossy(entry.substr(3)), "M");
    return m;
}

StatusMap as_map(const std::vector<sc::ChangedFile>& files) {
    StatusMap m;
    for (const auto& f : files) {
        std::string letter;
        if (std::holds_alternative<sc::conflict_status::Conflicted>(f.conflict_status)) letter = "C";
        else if (f.change_type == sc::ChangeType::Added) letter = "A";
        else if (f.change_type == sc::ChangeType::Modified) letter = "M";
        else if (f.change_type == sc::ChangeType::Deleted) letter = "D";
        else if (f.change_type == sc::ChangeType::TypeChanged) letter = "T";
        else letter = "?";
        EXPECT_TRUE(m.emplace(f.path, letter).second) << "path listed twice: " << f.path;
    }
    return m;
}

std::vector<sc::ChangedFile> scan(const fs::path& path, unsigned threads) {
    gs::WorkingTreeStatusOptions o;
    o.thread_count = threads;
    auto r = gs::compute_working_tree_status(path.string(), o);
    EXPECT_TRUE(r) << (r ? "" : r.error().display());
    return r ? *r : std::vector<sc::ChangedFile>{};
}

void set_mtime(const fs::path& p, long seconds) {
    struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

TempRepo submodule_source() {
    TempRepo src;
    src.commit_file("lib.txt", "library\n", "lib one");
    src.commit_file("lib.txt", "library two\n", "lib two");
    return src;
}

const char* kLfsCleanScript = R"SH(#!/bin/sh
f=$(mktemp)
cat > "$f"
if head -c 42 "$f" | grep -q '^version https://git-lfs.github.com/spec/v1'; then cat "$f"
else printf 'version https://git-lfs.github.com/spec/v1\noid sha256:%s\nsize %s\n' "$(sha256sum < "$f" | cut -d' ' -f1)" "$(wc -c < "$f" | tr -d ' ')"
fi
rm -f "$f"
)SH";

// Each path committed as "base", changed to "ours" on main and to "theirs" on "other", then
// "other" merged into main with a conflict on every path.
void merge_conflict_on(TempRepo& r, const std::vector<std::string>& paths) {
    for (const auto& p : paths) r.write_file(p, "base\n");
    r.commit_all("base");
    r.branch("other");
    for (const auto& p : paths) r.write_file(p, "ours\n");
    r.commit_all("ours");
    r.checkout("other");
    for (const auto& p : paths) r.write_file(p, "theirs\n");
    r.commit_all("theirs");
    r.checkout("main");
    ASSERT_NE(r.make_merge_conflict("other"), 0);
}

void make_fifo(const fs::path& p) {
    fs::remove(p);
    ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0) << p;
}

// A bound Unix socket leaves a socket file behind (relative name: socket paths are short).
void make_socket(const fs::path& dir, const std::string& name) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string full = (dir / name).string();
    ASSERT_LT(full.size(), sizeof addr.sun_path) << full;
    std::memcpy(addr.sun_path, full.c_str(), full.size() + 1);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << full;
    ::close(fd);
}

// One repository of the table: settings, files committed as "base", then the edits the scan
// must find (kGone removes a path). Set-ups that are more than that run `steps` after the edits.
constexpr const char* kGone = nullptr;
using Files = std::vector<std::pair<std::string, const char*>>;
using Steps = std::function<void(TempRepo&, std::vector<TempRepo>&)>;

struct Fixture {
    const char* name;
    std::vector<std::pair<std::string, std::string>> config;
    Files base;
    Files edits;
    Steps steps = {};
};
// Test output names the case rather than dumping its bytes.
void PrintTo(const Fixture& c, std::ostream* os) { *os << c.name; }

void build(const Fixture& f, TempRepo& r, std::vector<TempRepo>& keep) {
    for (const auto& [key, value] : f.config) r.git({"config", key, value});
    auto apply = [&](const Files& files) {
        for (const auto& [path, content] : files) content ? r.write_file(path, content) : r.remove_file(path);
    };
    apply(f.base);
    if (!f.base.empty()) r.commit_all("base");
    apply(f.edits);
    if (f.steps) f.steps(r, keep);
}

const std::string kFakeId = "/* $Id: 0123456789abcdef0123456789abcdef01234567 $ */\n";

const std::vector<Fixture> kFixtures = {
    {"clean", {}, {{"a.txt", "a\n"}, {"src/b.txt", "b\n"}}, {}},
    {"modified_added_deleted", {},
     {{"keep.txt", "keep\n"}, {"grow.txt", "short\n"}, {"same_size.txt", "abcd\n"}, {"gone.txt", "gone\n"},
      {"dir/deep/gone.txt", "deep\n"}},
     {{"grow.txt", "much longer now\n"}, {"same_size.txt", "wxyz\n"}, {"gone.txt", kGone}, {"dir", kGone},
      {"new.txt", "new\n"}, {"newdir/inner/n.txt", "n\n"}, {"staged_new.txt", "staged\n"}},
     [](TempRepo& r, auto&) { r.git({"add", "staged_new.txt"}); }},
    {"staged_changes", {},
     {{"staged.txt", "one\n"}, {"staged_then_reverted.txt", "orig\n"}, {"rm_cached_dir/x.txt", "x\n"}},
     {{"staged.txt", "two two\n"}, {"staged_then_reverted.txt", "edit\n"}},
     [](TempRepo& r, auto&) {
         r.git({"add", "staged.txt", "staged_then_reverted.txt"});
         r.write_file("staged_then_reverted.txt", "orig\n");
     }},
    {"renamed_on_disk", {}, {{"old/name.txt", "content that moves\n"}}, {},
     [](TempRepo& r, auto&) {
         fs::create_directories(r.path() / "new");
         fs::rename(r.path() / "old/name.txt", r.path() / "new/name.txt");
     }},
    {"mode_changes", {}, {}, {},
     [](TempRepo& r, auto&) {
         r.write_file("to_exec.sh", "echo\n");
         r.write_file("from_exec.sh", "echo\n", true);
         r.write_file("stays.sh", "echo\n", true);
         r.commit_all("base");
         fs::permissions(r.path() / "to_exec.sh", fs::perms::owner_exec, fs::perm_options::add);
         fs::permissions(r.path() / "from_exec.sh",
                         fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec,
                         fs::perm_options::remove);
     }},
    {"file_mode_disabled", {{"core.fileMode", "false"}}, {{"to_exec.sh", "echo\n"}}, {},
     [](TempRepo& r, auto&) {
         fs::permissions(r.path() / "to_exec.sh", fs::perms::owner_exec, fs::perm_options::add);
     }},
    {"symlinks", {}, {}, {},
     [](TempRepo& r, auto&) {
         r.write_file("target.txt", "target\n");
         r.write_file("dir/inside.txt", "inside\n");
         for (const auto& [link, target] : std::vector<std::pair<const char*, const char*>>{
                  {"to_file", "target.txt"}, {"to_dir", "dir"}, {"dangling", "nowhere"},
                  {"retarget", "target.txt"}, {"link_becomes_file", "target.txt"}, {"same_len", "aaaa"}})
             r.write_symlink(link, target);
         r.write_file("file_becomes_link", "target\n");
         r.commit_all("base");
         r.write_file("target.txt", "target changed, links unchanged\n");
         r.write_symlink("retarget", "dir/inside.txt");
         r.remove_file("link_becomes_file");
         r.write_file("link_becomes_file", "target.txt");
         r.remove_file("file_becomes_link");
         r.write_symlink("file_becomes_link", "target.txt");
         r.write_symlink("same_len", "bbbb");
         r.write_symlink("new_link_to_dir", "dir");
     }},
    {"tracked_dir_replaced_by_symlink", {}, {{"real/a.txt", "a\n"}, {"other/a.txt", "a\n"}}, {{"real", kGone}},
     [](TempRepo& r, auto&) { r.write_symlink("real", "other"); }},
    {"crlf_autocrlf_true", {{"core.autocrlf", "true"}}, {{"lf.txt", "one\ntwo\n"}, {"edited.txt", "one\ntwo\n"}},
     {{"lf.txt", "one\r\ntwo\r\n"}, {"edited.txt", "one\r\nthree\r\n"}}},
    {"crlf_autocrlf_input", {{"core.autocrlf", "input"}}, {{"lf.txt", "one\ntwo\n"}}, {{"lf.txt", "one\r\ntwo\r\n"}}},
    {"eol_attributes", {},
     {{".gitattributes", "*.txt text eol=crlf\n*.bin -text\n"}, {"doc.txt", "alpha\r\nbeta\r\n"},
      {"raw.bin", "alpha\r\nbeta\r\n"}},
     {{"doc.txt", "alpha\nbeta\n"}, {"raw.bin", "alpha\nbeta\n"}}},
    // A size other than the one the index recorded is a change whatever the conversion makes of
    // the file, a clean filter's included; a kept size has its content compared (with
    // core.safecrlf, which only refuses what is stored).
    {"size_decides_before_filters", {{"core.autocrlf", "true"}, {"filter.strip.clean", "tr -d X"}},
     {{".gitattributes", "*.x filter=strip\n*.lf text eol=lf\n"}, {"grown.txt", "one\ntwo\n"},
      {"touched.txt", "one\ntwo\n"}, {"stripped.x", "abc\n"}, {"doc.lf", "a\r\nb\r\n"}},
     {{"grown.txt", "one\r\ntwo\r\n"}, {"stripped.x", "abcX\n"}},
     [](TempRepo& r, auto&) {
         r.git({"config", "core.safecrlf", "true"});
         for (const char* same : {"touched.txt", "doc.lf"}) {
             r.write_file(same, r.read_file(same));
             set_mtime(r.path() / same, 1600000000);
         }
     }},
    // An index entry without a recorded size vouches for nothing: the content decides.
    {"sizes_cleared_by_read_tree", {{"core.autocrlf", "true"}},
     {{"converted.txt", "one\ntwo\n"}, {"edited.txt", "one\ntwo\n"}},
     {{"converted.txt", "one\r\ntwo\r\n"}, {"edited.txt", "one\r\nthree\r\n"}},
     [](TempRepo& r, auto&) { r.git({"read-tree", "HEAD"}); }},
    {"ident_attribute", {}, {{".gitattributes", "*.c ident\n"}, {"a.c", "/* $Id$ */\n"}}, {{"a.c", kFakeId.c_str()}}},
    // Only below sub/ is ident in force, two directories up from the file.
    {"attributes_of_a_parent_directory", {},
     {{"sub/.gitattributes", "*.c ident\n"}, {"sub/deeper/a.c", "/* $Id$ */\n"}, {"other/b.c", "/* $Id$ */\n"}},
     {{"sub/deeper/a.c", kFakeId.c_str()}, {"other/b.c", kFakeId.c_str()}}},
    {"lfs_without_filter", {}, {}, {},
     [](TempRepo& r, auto&) {
         r.write_file(".gitattributes", "*.bin filter=lfs diff=lfs merge=lfs -text\n");
         r.write_lfs_pointer("pointer.bin", "real content one\n");
         r.write_lfs_pointer("smudged.bin", "real content two\n");
         r.commit_all("base");
         r.write_file("smudged.bin", "real content two\n");
     }},
    {"lfs_with_filter", {{"filter.lfs.smudge", "cat"}}, {}, {},
     [](TempRepo& r, auto&) {
         r.write_file(".git/lfs-clean.sh", kLfsCleanScript, true);
         r.git({"config", "filter.lfs.clean", (r.git_dir() / "lfs-clean.sh").string()});
         r.write_file(".gitattributes", "*.bin filter=lfs diff=lfs merge=lfs -text\n");
         r.write_file("same.bin", "real content one\n");
         r.write_file("changed.bin", "real content two\n");
         r.write_lfs_pointer("still_pointer.bin", "real content three\n");
         r.commit_all("base");
         r.write_file("same.bin", "real content one\n");
         r.write_file("changed.bin", "real content two, edited\n");
         r.write_file("still_pointer.bin", r.read_file("still_pointer.bin"));
     }},
    {"submodules", {}, {{".gitignore", "vendor/\n"}, {"top.txt", "top\n"}}, {},
     [](TempRepo& r, std::vector<TempRepo>& keep) {
         keep.push_back(submodule_source());
         const auto& src = keep.back();
         for (const char* at : {"libs/clean", "libs/dirty", "libs/moved", "libs/uninit"}) r.add_submodule(src.path(), at);
         r.git({"add", "-f", ".gitmodules"});
         r.git({"submodule", "add", "-f", "-q", src.path().string(), "vendor/lib"});
         r.commit_all("vendored submodule");
         // uninitialised: an empty directory as a fresh clone leaves it
         r.git({"submodule", "deinit", "-q", "-f", "libs/uninit"});
         TempRepo::at(r.path() / "libs/dirty").write_file("lib.txt", "dirty work\n");
         TempRepo::at(r.path() / "libs/moved").git({"checkout", "-q", "HEAD~1"});
         TempRepo::at(r.path() / "vendor/lib").git({"checkout", "-q", "HEAD~1"});
     }},
    {"ignored_files_and_dirs", {},
     {{".gitignore", "*.log\nbuild/\n!keep.log\ncache\n"}, {"src/main.c", "int main;\n"}},
     {{"debug.log", "x\n"}, {"keep.log", "kept\n"}, {"build/out.o", "o\n"}, {"build/deep/out2.o", "o\n"},
      {"src/cache/c.bin", "c\n"}, {"src/new.c", "new\n"}, {"forced.log", "forced\n"}},
     [](TempRepo& r, auto&) { r.git({"add", "-f", "forced.log"}); }},
    {"nested_untracked_repository", {}, {{"a.txt", "a\n"}},
     // ".git" files: one naming a folder that is gone (alone, and beside a file), one naming the
     // repository above by a relative path; and a ".git" folder whose HEAD is no reference.
     {{"nested/inner.txt", "inner\n"}, {"fake/.git/not_a_repo", "x\n"}, {"fake/file.txt", "f\n"},
      {"gone/.git", "gitdir: /nonexistent\n"}, {"gone_with_file/.git", "gitdir: /nonexistent\n"},
      {"gone_with_file/f.txt", "f\n"}, {"linked_relative/.git", "gitdir: ../nested/.git\n"},
      {"linked_relative/r.txt", "r\n"}, {"bad_head/.git/HEAD", "garbage\n"}, {"bad_head/f.txt", "f\n"}},
     [](TempRepo& r, auto&) {
         test_support::git_in(r.path() / "nested", {"init", "-q"});
         // ... and one naming it by an absolute path.
         r.write_file("linked_absolute/.git", "gitdir: " + (r.path() / "nested/.git").string() + "\n");
         fs::create_directories(r.path() / "bad_head/.git/objects");
         fs::create_directories(r.path() / "bad_head/.git/refs");
     }},
    // Compared in the form the configured clean command gives: blanks at line ends dropped. The
    // sizes git recorded stay, so the content decides.
    {"configured_clean_filter",
     {{"filter.trim.clean", "sed -e 's/[[:space:]]*$//'"}, {"filter.fails.clean", "false"}},
     {{".gitattributes", "*.flt filter=trim\n*.bad filter=fails\n"}, {"same.flt", "x \t\n"}, {"changed.flt", "y \n"},
      {"kept.bad", "k  \n"}},
     {{"same.flt", "x\t \n"}, {"changed.flt", "z \n"}, {"kept.bad", "k\t \n"}, {"new.flt", "n \n"}}},
    {"special_names", {},
     {{"a[1].txt", "glob\n"}, {"star*.txt", "star\n"}, {"q?.txt", "q\n"}, {"caf\xe9.txt", "latin1\n"},
      {"sp ace/x.txt", "x\n"}},
     {{"a[1].txt", "glob changed\n"}, {"caf\xe9.txt", "latin1 changed\n"}, {"new\xe9.txt", "new latin1\n"},
      {"a1.txt", "matches the glob of a[1].txt\n"}, {".GIT", "not the git dir\n"}}},
    {"skip_worktree_entry_missing", {}, {{"sparse/a.txt", "a\n"}, {"dense.txt", "d\n"}}, {},
     [](TempRepo& r, auto&) {
         r.git({"update-index", "--skip-worktree", "sparse/a.txt"});
         r.remove_file("sparse");
     }},
    // Written within the same clock tick as the index: stat data alone cannot tell.
    {"racy_fresh_edit", {}, {{"racy.txt", "aaaa\n"}}, {{"racy.txt", "bbbb\n"}}},
    {"conflict_stage_combinations", {}, {{"base.txt", "base\n"}}, {},
     [](TempRepo& r, auto&) {
         auto blob = [&](const std::string& text) {
             return r.git_result({"hash-object", "-w", "--stdin"}, text).out.substr(0, 40);
         };
         const std::string anc = blob("ancestor\n"), ours = blob("ours\n"), theirs = blob("theirs\n");
         std::string info;
         struct Combo { const char* path; bool a, o, t; };
         const Combo combos[] = {{"c111.txt", true, true, true}, {"c110.txt", true, true, false},
                                 {"c101.txt", true, false, true}, {"c100.txt", true, false, false},
                                 {"c011.txt", false, true, true}, {"c010.txt", false, true, false},
                                 {"c001.txt", false, false, true}};
         for (const auto& c : combos) {
             if (c.a) info += "100644 " + anc + " 1\t" + c.path + "\n";
             if (c.o) info += "100644 " + ours + " 2\t" + c.path + "\n";
             if (c.t) info += "100644 " + theirs + " 3\t" + c.path + "\n";
         }
         auto res = r.git_result({"update-index", "--index-info"}, info);
         ASSERT_EQ(res.exit_code, 0) << res.err;
         r.write_file("c111.txt", "<<<<<<< ours\nours\n=======\ntheirs\n>>>>>>> theirs\n  <<<<<<< again\n");
         r.write_file("c011.txt", "<<<<<<< ours\n");
     }},
    {"merge_conflict", {}, {}, {}, [](TempRepo& r, auto&) { merge_conflict_on(r, {"f.txt", "img.png"}); }},
    {"unborn_head", {}, {},
     {{".gitignore", "*.tmp\n"}, {"staged.txt", "s\n"}, {"dir/staged2.txt", "s\n"}, {"untracked.txt", "u\n"},
      {"ignored.tmp", "i\n"}},
     [](TempRepo& r, auto&) { r.git({"add", "staged.txt", "dir/staged2.txt"}); }},
    {"many_directories_for_parallel_walk", {}, {}, {},
     [](TempRepo& r, auto&) {
         for (int d = 0; d < 40; ++d)
             for (int f = 0; f < 5; ++f)
                 r.write_file("d" + std::to_string(d) + "/s" + std::to_string(f % 2) + "/f" + std::to_string(f) + ".txt",
                              "file " + std::to_string(d * 10 + f) + "\n");
         r.commit_all("base");
         for (int d = 0; d < 40; d += 3) r.write_file("d" + std::to_string(d) + "/s0/f0.txt", "changed\n");
         for (int d = 1; d < 40; d += 7) r.remove_file("d" + std::to_string(d) + "/s1");
         for (int d = 2; d < 40; d += 5) r.write_file("d" + std::to_string(d) + "/new/x.txt", "x\n");
     }},
    // FIFOs, sockets and a link to a device where files were: git never reads them, and neither
    // may the scan (a FIFO would block it, /dev/zero would never end).
    {"special_files_are_never_read", {}, {}, {},
     [](TempRepo& r, auto&) {
         r.write_file("file_to_fifo.txt", "f\n");
         r.write_symlink("link_to_fifo", "file_to_fifo.txt");
         r.write_file("unchanged.txt", "u\n");
         merge_conflict_on(r, {"conflict_fifo.txt", "conflict_zero.txt"});
         for (const char* fifo : {"file_to_fifo.txt", "link_to_fifo", "conflict_fifo.txt", "untracked_fifo"})
             make_fifo(r.path() / fifo);
         fs::remove(r.path() / "conflict_zero.txt");
         fs::create_symlink("/dev/zero", r.path() / "conflict_zero.txt");
         fs::create_directories(r.path() / "dir");
         make_fifo(r.path() / "dir/fifo");
         make_socket(r.path(), "untracked.sock");
     }},
    // core.splitIndex: the index holds only what changed since "sharedindex.<id>" (a replaced, a
    // deleted and an added entry); every other entry lives in the shared file.
    {"split_index", {}, {}, {},
     [](TempRepo& r, auto&) {
         for (int i = 0; i < 20; ++i) r.write_file("dir/f" + std::to_string(i) + ".txt", std::to_string(i) + "\n");
         r.write_file("top.txt", "top\n");
         r.commit_all("base");
         r.git({"config", "splitIndex.maxPercentChange", "100"});
         r.git({"update-index", "--split-index"});
         r.write_file("dir/f2.txt", "staged change\n");
         r.git({"add", "dir/f2.txt"});
         r.git({"rm", "-q", "dir/f3.txt"});
         r.write_file("dir/new.txt", "new\n");
         r.git({"add", "dir/new.txt"});
         r.write_file("dir/f4.txt", "unstaged change\n");
         r.remove_file("dir/f5.txt");
         r.write_file("untracked.txt", "u\n");
         std::string shared = raw_git(r, {"rev-parse", "--shared-index-path"});
         while (!shared.empty() && shared.back() == '\n') shared.pop_back();
         ASSERT_TRUE(fs::exists(r.path() / shared)) << shared;  // relative to the working tree
     }},
    {"split_index_from_config", {{"core.splitIndex", "true"}}, {{"a.txt", "a\n"}, {"b/c.txt", "c\n"}},
     {{"a.txt", "edited\n"}, {"b/d.txt", "d\n"}}, [](TempRepo& r, auto&) { r.git({"add", "b/d.txt"}); }},
    // Directories outside the cone are single index entries (mode 040000, "sdir").
    {"sparse_index", {},
     {{"in/x/f.txt", "f\n"}, {"out/y/g.txt", "g\n"}, {"out2/h.txt", "h\n"}, {"top.txt", "t\n"}}, {},
     [](TempRepo& r, auto&) {
         r.git({"sparse-checkout", "init", "--cone", "--sparse-index"});
         r.git({"sparse-checkout", "set", "in"});
         r.git({"config", "index.sparse", "true"});
         ASSERT_NE(raw_git(r, {"ls-files", "--sparse"}).find("out/"), std::string::npos);
         r.write_file("in/x/f.txt", "edited\n");
         r.write_file("in/new.txt", "n\n");
         r.write_file("top.txt", "edited top\n");
     }},
    // git does not look at a file marked assume-unchanged: neither an edit nor a deletion shows,
    // only a change the index itself holds.
    {"assume_unchanged", {},
     {{"edited.txt", "x\n"}, {"deleted.txt", "x\n"}, {"staged.txt", "x\n"}, {"plain.txt", "x\n"}}, {},
     [](TempRepo& r, auto&) {
         r.git({"update-index", "--assume-unchanged", "edited.txt", "deleted.txt"});
         r.write_file("edited.txt", "edited\n");
         r.remove_file("deleted.txt");
         r.write_file("staged.txt", "staged\n");
         r.git({"add", "staged.txt"});
         r.git({"update-index", "--assume-unchanged", "staged.txt"});
         r.write_file("staged.txt", "edited after staging\n");
         r.write_file("plain.txt", "edited\n");
     }},
};

class StatusScanAgainstGit : public ::testing::TestWithParam<Fixture> {};

TEST_P(StatusScanAgainstGit, MatchesGitWithOneAndEightThreads) {
    TempRepo repo;
    std::vector<TempRepo> keep;
    build(GetParam(), repo, keep);
    const auto one = scan(repo.path(), 1);
    const auto eight = scan(repo.path(), 8);
    EXPECT_EQ(one, eight);
    EXPECT_EQ(as_map(one), git_oracle(repo));
}

INSTANTIATE_TEST_SUITE_P(Fixtures, StatusScanAgainstGit, ::testing::ValuesIn(kFixtures),
                         [](const auto& info) { return std::string(info.param.name); });

// Deliberately stricter than git: git built without nanosecond stat support compares only the
// seconds of the change time, so an edit that keeps size and modification time and lands in the
// same second as the index write goes unseen there. The scan compares the full change time.
TEST(StatusScanBeyondGit, EditKeepingSizeAndMtimeIsFoundThroughChangeTime) {
    TempRepo r;
    for (const char* name : {"touched.txt", "untouched.txt", "only_mtime.txt"}) {
        r.write_file(name, "abcdef\n");
        set_mtime(r.path() / name, 1600000000);
    }
    r.commit_all("base");
    r.write_file("touched.txt", "ABCDEF\n");
    set_mtime(r.path() / "touched.txt", 1600000000);
    set_mtime(r.path() / "only_mtime.txt", 1700000000);
    for (unsigned threads : {1u, 8u}) EXPECT_EQ(as_map(scan(r.path(), threads)), (StatusMap{{"touched.txt", "M"}}));
}

}  // namespace

namespace {

// Every file below .git/objects, loose objects and packs alike.
std::size_t object_files(const TempRepo& repo) {
    std::size_t n = 0;
    for (const auto& entry : fs::recursive_directory_iterator(repo.git_dir() / "objects"))
        n += entry.is_regular_file() ? 1 : 0;
    return n;
}

// A file of `size` bytes that takes no room on disk: `fill` at its start and zeros after it.
void write_sparse(const fs::path& p, std::uint64_t size, std::string_view fill) {
    const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, fill.data(), fill.size()), static_cast<ssize_t>(fill.size()));
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
    ::close(fd);
}

}  // namespace

// A scan is a read: files it cannot settle from the index's stat data (larger than the in-memory
// limit among them) get their ids computed as git hash-object does, and nothing is stored in
// .git/objects; the result still agrees with git.
TEST(StatusScanReadOnly, ScanStoresNothingInTheObjectDatabase) {
    constexpr std::uint64_t kBig = (64ull << 20) + 4096;  // past the in-memory comparison
    struct Case {
        const char* name;
        bool autocrlf;
        std::function<void(const TempRepo&)> edit;
    };
    const std::vector<Case> cases{
        {"rewritten with the same content", false,
         [](const TempRepo& r) { write_sparse(r.path() / "big.bin", kBig, "head\n"); }},
        {"rewritten with other content of the same size", false,
         [](const TempRepo& r) { write_sparse(r.path() / "big.bin", kBig, "edit\n"); }},
        {"grown", false, [](const TempRepo& r) { write_sparse(r.path() / "big.bin", kBig + 1, "head\n"); }},
        {"same content under line-ending conversion", true,
         [](const TempRepo& r) { write_sparse(r.path() / "big.bin", kBig, "head\n"); }},
    };
    // One packed commit for every case (storing and packing the big file is most of this test's
    // time): each case starts from a copy of its .git. Neither file is converted under
    // core.autocrlf (the big one holds NULs, the small one no CR), so the commit is the same.
    TempRepo base;
    write_sparse(base.path() / "big.bin", kBig, "head\n");
    base.write_file("small.txt", "small\n");
    base.commit_all("base");
    base.git({"gc", "-q"});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempRepo repo;
        fs::remove_all(repo.git_dir());
        fs::copy(base.git_dir(), repo.git_dir(), fs::copy_options::recursive);
        if (c.autocrlf) repo.git({"config", "core.autocrlf", "true"});
        write_sparse(repo.path() / "big.bin", kBig, "head\n");
        repo.write_file("small.txt", "small\n");
        set_mtime(repo.path() / "big.bin", 1600000000);  // the index's stat data no longer vouches
        c.edit(repo);
        set_mtime(repo.path() / "big.bin", 1600000001);
        const std::size_t before = object_files(repo);
        const auto result = scan(repo.path(), 1);
        EXPECT_EQ(object_files(repo), before);
        EXPECT_EQ(as_map(result), git_oracle(repo));
        EXPECT_EQ(object_files(repo), before);  // git's own look left nothing behind either
    }
}
