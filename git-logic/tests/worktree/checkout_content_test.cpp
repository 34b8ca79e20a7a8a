// What the writer puts in files, against git on a twin, byte for byte: every write takes the
// attributes of the tree it writes (brought by it, changed by it, in a folder only), and runs the
// conversions git runs on checkout — line endings, `$Id$`, working-tree-encoding, and smudge
// filter drivers (a command with "%f", a long-running process, one that fails beside one that
// works); a required driver that fails fails the write and leaves the repository as it was.
// Each attribute set goes through a switch, a fast-forward, a cherry-pick onto the checked-out
// branch, Discard All, the abort of a cherry-pick that stopped on a conflict and that of a rebase
// that stashed changes.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "../operations/commit_ops_test_support.hpp"
#include "../operations/filter_process_script.hpp"
#include "../operations/replay_test_support.hpp"

using namespace commit_ops_test;
using replay_test::run_command;
namespace fs = std::filesystem;

namespace {

// The files every case writes: text and ident files at the top and in a folder (names that sort
// before ".gitattributes" among them), and files for the drivers and the encodings.
const std::vector<std::string> kFiles{"-a.txt", "a.txt", "b.id", "f.t", "sub/-a.txt", "sub/a.txt",
                                      "sub/b.id", "sub/f.t", "u.t"};

// The stored (UTF-8, LF) content of `path` at `version`.
std::string stored(const std::string& path, const std::string& version) {
    // Several keywords: git expands every one.
    if (path.ends_with(".id")) return "$Id$\n" + version + "\nb $Id$ and $Id$\n";
    if (path.ends_with(".t")) return "h\xc3\xa9 " + version + "\nline two\n";
    return "one " + version + "\ntwo\n";
}


struct Attributes {
    const char* name;
    std::vector<std::pair<std::string, std::string>> before;  // attributes files of the old tree
    std::vector<std::pair<std::string, std::string>> after;   // of the tree written
    std::vector<std::vector<std::string>> config;             // set once the history is built
    // The working-tree form of a stored file where the attributes of the tree written apply
    // (what git's own add takes back to the stored form).
    std::function<std::string(const std::string& path, const std::string& text)> on_disk;
    bool required_fails = false;  // the write fails: "f.t: smudge filter x failed"
};

std::string as_is(const std::string&, const std::string& text) { return text; }

std::string utf8_to(const std::string& text, const char* encoding) {
    // Latin-1 and UTF-16 little-endian of the few characters the cases use.
    std::string out = std::string(encoding) == "UTF-16" ? "\xff\xfe" : "";
    for (std::size_t i = 0; i < text.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == 0xc3) c = static_cast<unsigned char>(text[++i]) + 0x40;
        out += static_cast<char>(c);
        if (std::string(encoding) == "UTF-16") out += '\0';
    }
    return out;
}

// The branch layout: main at `base` (the old attributes), "other" one commit ahead with the
// new attributes and every file changed, "drop" one more commit ahead that takes the new
// attributes away again and changes every file and c.log (which no attribute names: its
// status after the stash's attributes came back would depend on git's racy-clean timing).
struct Layout {
    std::string with;
    std::string drop;
};

Layout build(const test_support::TempRepo& repo, const Attributes& a) {
    for (const auto& [path, text] : a.before) repo.write_file(path, text);
    for (const std::string& path : kFiles) repo.write_file(path, stored(path, "base"));
    repo.write_file("c.log", "c base\n");
    repo.commit_all("base");
    repo.branch("other");
    repo.checkout("other");
    for (const auto& [path, text] : a.before) repo.remove_file(path);
    for (const auto& [path, text] : a.after) repo.write_file(path, text);
    for (const std::string& path : kFiles) repo.write_file(path, a.on_disk(path, stored(path, "with")));
    const std::string with = repo.commit_all("with");
    repo.branch("drop");
    repo.checkout("drop");
    // Out of the index first: git's add would otherwise still read them.
    for (const auto& [path, text] : a.after) repo.git({"rm", "-q", path});
    for (const std::string& path : kFiles) repo.write_file(path, stored(path, "drop"));
    repo.write_file("c.log", "c drop\n");
    const std::string drop = repo.commit_all("drop");
    repo.checkout("main");
    return {with, drop};
}

struct Write {
    const char* name;
    // Brings the repository to the write; returns the command, and git's own on the twin.
    std::function<sc::RepositoryCommand(Harness&, const Attributes&, const Layout&)> arrange;
    std::vector<std::string> git_does;
    bool puts_back_whole = true;  // a failure leaves every file as it was
};

const std::vector<Write> kWrites{
    {"switch", [](Harness&, const Attributes&, const Layout&) -> sc::RepositoryCommand {
         return rc::SwitchWorkspaceBranch{{sc::BranchRef("refs/heads/other")}};
     }, {"switch", "-q", "other"}},
    {"fast-forward", [](Harness&, const Attributes&, const Layout&) -> sc::RepositoryCommand {
         return rc::FastForwardBranch{{sc::BranchRef("refs/heads/main"), sc::BranchRef("refs/heads/other")}};
     }, {"merge", "-q", "--ff-only", "other"}},
    {"cherry-pick onto the checked-out branch", [](Harness&, const Attributes&, const Layout& l) {
         return replay_test::cherry_pick({l.with}, "refs/heads/main");
     }, {"cherry-pick", "other"}},
    // The attributes files are changed and staged too: a discard writes what HEAD's tree says,
    // never what the index or the working tree said before it.
    {"discard everything", [](Harness& h, const Attributes& a, const Layout&) -> sc::RepositoryCommand {
         h.repo.checkout("other");
         for (const auto& [path, text] : a.after) {
             h.repo.write_file(path, "*.nothing text\n");
             h.repo.git({"add", path});
         }
         for (const std::string& path : kFiles) h.repo.write_file(path, "edited\n");
         return rc::DiscardWorkingDirectoryChanges{{sc::discard_mode::All{}}};
     }, {"reset", "-q", "--hard"}, false},
    // The picked commit takes the attributes away; the abort brings them back.
    {"abort a cherry-pick", [](Harness& h, const Attributes&, const Layout& l) -> sc::RepositoryCommand {
         h.repo.git({"reset", "-q", "--hard", l.with});
         h.repo.commit_file("c.log", "c main\n", "main");
         EXPECT_NE(h.repo.git_result({"cherry-pick", l.drop}).exit_code, 0);
         return rc::AbortExternalOperation{};
     }, {"cherry-pick", "--abort"}, false},
    // The rebase stashed changes of every file, its attributes files among them; its abort puts
    // them back from the stash, with the stash's attributes.
    {"abort a rebase that stashed changes", [](Harness& h, const Attributes& a, const Layout& l) -> sc::RepositoryCommand {
         h.repo.git({"reset", "-q", "--hard", l.with});
         h.repo.commit_file("c.log", "c main\n", "main");
         for (const std::string& path : kFiles) h.repo.write_file(path, a.on_disk(path, stored(path, "stashed")));
         for (const auto& [path, text] : a.after) h.repo.write_file(path, text + "*.txt -text\n");
         EXPECT_NE(h.repo.git_result({"rebase", "-q", "--autostash", "drop"}).exit_code, 0);
         return rc::AbortExternalOperation{};
     }, {"rebase", "--abort"}, false},
};

std::vector<Attributes> attribute_cases(const fs::path& process_script) {
    const std::string eol_and_ident = "*.txt text eol=crlf\n*.id ident\n";
    const std::string inverse_clean = "sed '1s/^[^:]*:S:/S:/; s/^S://'";
    return {
        {"eol and ident brought by the tree", {}, {{".gitattributes", eol_and_ident}}, {}, as_is},
        {"the top attributes changed", {{".gitattributes", "*.txt -text\n*.id -ident\n"}},
         {{".gitattributes", eol_and_ident}}, {}, as_is},
        {"attributes in a folder only", {}, {{"sub/.gitattributes", eol_and_ident}}, {}, as_is},
        {"smudge command with %f", {}, {{".gitattributes", "*.t filter=x\n"}},
         {{"filter.x.smudge", "printf '%%s:' %f; sed 's/^/S:/'"}, {"filter.x.clean", inverse_clean}}, as_is},
        {"long-running filter process", {}, {{".gitattributes", "*.t filter=p\n"}},
         {{"filter.p.process", process_filter_command(process_script)}, {"filter.p.required", "true"}}, as_is},
        {"a long-running process that refuses a file", {}, {{".gitattributes", "*.t filter=p\n"}},
         {{"filter.p.process", process_filter_command(process_script, "refuse")}}, as_is},
        {"a required long-running process that refuses a file", {}, {{".gitattributes", "*.t filter=x\n"}},
         {{"filter.x.process", process_filter_command(process_script, "refuse")}, {"filter.x.required", "true"}},
         as_is, true},
        {"a failing optional driver beside a working one", {}, {{".gitattributes", "f.t filter=bad\n*.id filter=x\n"}},
         {{"filter.bad.smudge", "sed 's/^/S:/'; exit 1"}, {"filter.bad.clean", "cat"},
          {"filter.x.smudge", "sed 's/^/S:/'"}, {"filter.x.clean", "sed 's/^S://'"}},
         as_is},
        {"working-tree-encoding ISO-8859-1", {}, {{".gitattributes", "*.t working-tree-encoding=ISO-8859-1\n"}}, {},
         [](const std::string& path, const std::string& text) {
             return path.ends_with(".t") ? utf8_to(text, "ISO-8859-1") : text;
         }},
        {"working-tree-encoding UTF-16", {}, {{".gitattributes", "*.t working-tree-encoding=UTF-16\n"}}, {},
         [](const std::string& path, const std::string& text) {
             return path.ends_with(".t") ? utf8_to(text, "UTF-16") : text;
         }},
        {"a required smudge that fails", {}, {{".gitattributes", "*.t filter=x\n"}},
         {{"filter.x.smudge", "false"}, {"filter.x.clean", "cat"}, {"filter.x.required", "true"}}, as_is, true},
        {"a required driver without smudge", {}, {{".gitattributes", "*.t filter=x\n"}},
         {{"filter.x.clean", "cat"}, {"filter.x.required", "true"}}, as_is, true},
    };
}

// What a failed write must leave as it was.
struct Snapshot {
    std::string head, branch, index, status;
    std::vector<std::string> files;
    explicit Snapshot(const test_support::TempRepo& repo)
        : head(repo.head()), branch(repo.git_result({"symbolic-ref", "-q", "HEAD"}).out), index(repo.git({"ls-files", "-s"})),
          status(repo.status_porcelain()) {
        for (const std::string& path : kFiles) files.push_back(repo.read_file(path));
    }
};

}  // namespace

namespace {

void write_and_compare(const Attributes& a, const Write& w) {
    Harness h;
    const Layout layout = build(h.repo, a);
    const sc::RepositoryCommand command = w.arrange(h, a, layout);
    for (const auto& setting : a.config) h.repo.git({"config", setting[0], setting[1]});
    Twin twin(h.repo);
    write_ops_test::refresh_index(twin.repo());
    const Snapshot before(h.repo);

    auto run = run_operation(h, command);
    const auto git = twin.repo().git_result(w.git_does);
    if (a.required_fails) {
        EXPECT_NE(git.exit_code, 0) << "git took it";
        ASSERT_FALSE(run.result) << "the write was taken";
        EXPECT_NE(error_text(run.result).find("f.t: smudge filter x failed"), std::string::npos)
            << error_text(run.result);
        const Snapshot after(h.repo);
        EXPECT_EQ(after.head, before.head);
        EXPECT_EQ(after.branch, before.branch);
        EXPECT_EQ(after.index, before.index);
        EXPECT_EQ(after.files[3], before.files[3]);  // f.t
        if (w.puts_back_whole) {
            EXPECT_EQ(after.files, before.files);
            EXPECT_EQ(after.status, before.status);
        }
        return;
    }
    ASSERT_EQ(run.result, RunOutcome::Completed) << error_text(run.result);
    ASSERT_EQ(git.exit_code, 0) << git.err;
    for (const std::string& path : kFiles) EXPECT_EQ(h.repo.read_file(path), twin.repo().read_file(path)) << path;
    for (const auto& [path, text] : a.after) EXPECT_EQ(h.repo.read_file(path), twin.repo().read_file(path)) << path;
    EXPECT_EQ(h.repo.git({"ls-files", "-s"}), twin.repo().git({"ls-files", "-s"}));
    EXPECT_EQ(h.repo.status_porcelain(), twin.repo().status_porcelain());
}

}  // namespace

TEST(CheckoutContent, FilesAreWrittenWithTheAttributesOfTheTreeWrittenAsGitWritesThem) {
    test_support::TempDir scripts("stravel-filters");
    const fs::path process_script = write_process_filter(scripts.path());
    for (const Attributes& a : attribute_cases(process_script)) {
        for (const Write& w : kWrites) {
            SCOPED_TRACE(std::string(a.name) + ", " + w.name);
            write_and_compare(a, w);
        }
    }
}

// A cherry-pick that stops on a conflict and is put on disk writes the files git's cherry-pick
// writes, the conflicted one with its markers smudged too and the encoding applied; its abort
// writes what git's abort writes.
TEST(CheckoutContent, AConflictPutOnDiskAndItsAbortAreWrittenAsGitWritesThem) {
    const std::string attributes = "*.t filter=x\n*.u working-tree-encoding=ISO-8859-1\n*.txt text eol=crlf\n";
    Harness h;
    h.repo.write_file(".gitattributes", attributes);
    h.repo.write_file("c.t", "one\ntwo\n");
    h.repo.write_file("n.t", "n base\n");
    h.repo.write_file("e.u", utf8_to("h\xc3\xa9 base\n", "ISO-8859-1"));
    h.repo.write_file("w.txt", "w base\n");
    h.repo.commit_all("base");
    h.repo.branch("feature");
    h.repo.commit_file("c.t", "one main\ntwo\n", "main");
    h.repo.checkout("feature");
    h.repo.write_file("c.t", "one feature\ntwo\n");
    h.repo.write_file("n.t", "n feature\n");
    h.repo.write_file("e.u", utf8_to("h\xc3\xa9 feature\n", "ISO-8859-1"));
    h.repo.write_file("w.txt", "w feature\n");
    const std::string picked = h.repo.commit_all("feature");
    h.repo.checkout("main");
    h.repo.git({"config", "filter.x.smudge", "sed 's/^/S:/'"});
    h.repo.git({"config", "filter.x.clean", "sed 's/^S://'"});
    Twin twin(h.repo);
    write_ops_test::refresh_index(twin.repo());
    const std::vector<std::string> files{"c.t", "n.t", "e.u", "w.txt"};

    std::map<std::string, std::string> while_paused;
    auto run = run_command(h.repo, replay_test::cherry_pick({picked}, "refs/heads/main"),
                           [&](const sc::processor_status::Paused&, int i) -> std::optional<sc::UserAction> {
                               if (i == 0) return sc::user_action::CheckoutConflictToDisk{};
                               for (const std::string& path : files) while_paused[path] = h.repo.read_file(path);
                               return sc::UserAction(sc::user_action::Abort{});
                           });
    ASSERT_TRUE(run.result.has_value()) << replay_test::error_text(run);
    EXPECT_NE(twin.repo().git_result({"cherry-pick", picked}).exit_code, 0);
    for (const std::string& path : files) {
        if (path == "c.t") {
            // The markers name the commit in git's own words; every line is smudged.
            for (std::size_t at = 0; at < while_paused[path].size(); at = while_paused[path].find('\n', at) + 1)
                EXPECT_EQ(while_paused[path].substr(at, 2), "S:") << while_paused[path];
            continue;
        }
        EXPECT_EQ(while_paused[path], twin.repo().read_file(path)) << path;
    }
    twin.repo().git({"cherry-pick", "--abort"});
    for (const std::string& path : files) EXPECT_EQ(h.repo.read_file(path), twin.repo().read_file(path)) << path;
    EXPECT_EQ(h.repo.git({"ls-files", "-s"}), twin.repo().git({"ls-files", "-s"}));
    EXPECT_EQ(h.repo.status_porcelain(), twin.repo().status_porcelain());
}

// Line endings as git writes them, for every attribute a file may carry (none, text, -text,
// text=auto, eol=, binary) and every kind of stored content (LF, CRLF, both, a lone CR, binary),
// under each core.autocrlf and core.eol: a switch to a tree that brings the attributes writes
// what `git switch` writes, byte for byte.
TEST(CheckoutContent, LineEndingsOfEveryAttributeAndSettingAreGits) {
    const std::vector<std::pair<std::string, std::string>> attributes{
        {"none", ""},          {"text", "text"},         {"notext", "-text"},          {"auto", "text=auto"},
        {"textlf", "text eol=lf"}, {"textcrlf", "text eol=crlf"}, {"eolcrlf", "eol=crlf"}, {"eollf", "eol=lf"},
        {"binary", "binary"},  {"autocrlf", "text=auto eol=crlf"}};
    const std::vector<std::pair<std::string, std::string>> contents{
        {"lf", "a\nb\n"}, {"crlf", "a\r\nb\r\n"}, {"mixed", "a\r\nb\nc\n"}, {"cr", "a\rb\n"},
        {"nul", std::string("a\0b\nc\n", 6)}};
    for (const char* autocrlf : {"false", "true", "input"}) {
        for (const char* eol : {"", "lf", "crlf"}) {
            SCOPED_TRACE(std::string("core.autocrlf=") + autocrlf + " core.eol=" + eol);
            Harness h;
            h.repo.write_file("keep", "k\n");
            h.repo.commit_all("base");
            h.repo.branch("other");
            h.repo.checkout("other");
            std::string rules;
            std::vector<std::string> files;
            for (const auto& [name, attribute] : attributes) {
                for (const auto& [kind, bytes] : contents) {
                    const std::string file = name + "-" + kind + ".x";
                    h.repo.write_file(file, bytes);
                    files.push_back(file);
                    if (!attribute.empty()) rules += file + " " + attribute + "\n";
                }
            }
            // The contents stored as they are; the attributes come with a commit of their own.
            h.repo.commit_all("files");
            h.repo.write_file(".gitattributes", rules);
            h.repo.commit_all("attributes");
            h.repo.checkout("main");
            h.repo.git({"config", "core.autocrlf", autocrlf});
            if (*eol != '\0') h.repo.git({"config", "core.eol", eol});
            Twin twin(h.repo);
            write_ops_test::refresh_index(twin.repo());

            auto run = run_operation(h, rc::SwitchWorkspaceBranch{{sc::BranchRef("refs/heads/other")}});
            ASSERT_EQ(run.result, RunOutcome::Completed) << error_text(run.result);
            twin.repo().git({"switch", "-q", "other"});
            for (const std::string& file : files) EXPECT_EQ(h.repo.read_file(file), twin.repo().read_file(file)) << file;
        }
    }
}

// A discard of some files takes the attributes of the index it leaves: a staged change of
// .gitattributes that is not discarded applies, as with `git checkout HEAD -- <paths>`, and one
// that is discarded does not, as with `git reset --hard` (git's checkout of the paths reads the
// attributes it had before it updated its index, and writes those files LF).
TEST(CheckoutContent, ADiscardOfSomeFilesTakesTheAttributesOfTheIndexItLeaves) {
    struct Case {
        const char* name;
        std::vector<std::string> paths;
        std::vector<std::string> git_does;
    };
    const std::vector<Case> cases{
        {"the attributes file kept staged", {"-a.txt", "a.txt", "sub/a.txt"},
         {"checkout", "-q", "HEAD", "--", "-a.txt", "a.txt", "sub/a.txt"}},
        {"the attributes file discarded too", {"-a.txt", ".gitattributes", "a.txt", "sub/a.txt"},
         {"reset", "-q", "--hard"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        h.repo.write_file(".gitattributes", "*.txt text eol=crlf\n");
        for (const char* path : {"-a.txt", "a.txt", "sub/a.txt"}) h.repo.write_file(path, "one\ntwo\n");
        h.repo.commit_all("base");
        h.repo.write_file(".gitattributes", "*.txt -text\n");
        h.repo.git({"add", ".gitattributes"});
        for (const char* path : {"-a.txt", "a.txt", "sub/a.txt"}) h.repo.write_file(path, "edited\n");
        Twin twin(h.repo);
        write_ops_test::refresh_index(twin.repo());

        auto run = run_operation(h, rc::DiscardWorkingDirectoryChanges{{sc::discard_mode::Specific{c.paths}}});
        ASSERT_EQ(run.result, RunOutcome::Completed) << error_text(run.result);
        twin.repo().git(c.git_does);
        for (const char* path : {".gitattributes", "-a.txt", "a.txt", "sub/a.txt"})
            EXPECT_EQ(h.repo.read_file(path), twin.repo().read_file(path)) << path;
        EXPECT_EQ(h.repo.git({"ls-files", "-s"}), twin.repo().git({"ls-files", "-s"}));
        EXPECT_EQ(h.repo.status_porcelain(), twin.repo().status_porcelain());
    }
}

// In a linked worktree (its Git directory under the main one's `worktrees/`), a switch writes
// what git writes there: the attributes, drivers and encodings come from the same repository.
TEST(CheckoutContent, ALinkedWorktreeIsWrittenAsGitWritesIt) {
    Harness h;
    const test_support::TempRepo main = h.repo;  // keeps the main repository's folder
    const Attributes a{"all of them", {},
                       {{".gitattributes", "*.txt text eol=crlf\n*.id ident\n*.t filter=x\nu.t working-tree-encoding=UTF-16\n"}},
                       {}, [](const std::string& path, const std::string& text) {
                           return path == "u.t" ? utf8_to(text, "UTF-16") : text;
                       }};
    build(main, a);
    main.git({"config", "filter.x.smudge", "sed 's/^/S:/'"});
    main.git({"config", "filter.x.clean", "sed 's/^S://'"});
    test_support::TempDir folders("stravel-worktrees");
    const fs::path ours = folders.path() / "ours", gits = folders.path() / "gits";
    main.git({"worktree", "add", "-q", "-b", "ours", ours.string(), "main"});
    main.git({"worktree", "add", "-q", "--detach", gits.string(), "main"});
    h.repo = test_support::TempRepo::at(ours);

    auto run = run_operation(h, rc::SwitchWorkspaceBranch{{sc::BranchRef("refs/heads/other")}});
    ASSERT_EQ(run.result, RunOutcome::Completed) << error_text(run.result);
    const test_support::TempRepo git_side = test_support::TempRepo::at(gits);
    git_side.git({"checkout", "-q", "--detach", "other"});
    for (const std::string& path : kFiles) EXPECT_EQ(h.repo.read_file(path), git_side.read_file(path)) << path;
    EXPECT_EQ(h.repo.read_file("f.t").substr(0, 2), "S:");  // the conversions did run
    EXPECT_EQ(h.repo.read_file("a.txt"), "one with\r\ntwo\r\n");
    EXPECT_EQ(h.repo.status_porcelain(), git_side.status_porcelain());
}

// Where the tree has no attributes file in a folder, git's checkout reads the one standing there
// (untracked, here ignored so that the working tree counts as clean); so does every write, and
// the file is read, never stored in the object database.
TEST(CheckoutContent, AnUntrackedAttributesFileAppliesWhereTheTreeHasNone) {
    const std::vector<Write> writes{kWrites[0], kWrites[1], kWrites[2], kWrites[3]};
    const Attributes a{"none in the trees", {}, {}, {}, as_is};
    for (const Write& w : writes) {
        SCOPED_TRACE(w.name);
        Harness h;
        const Layout layout = build(h.repo, a);
        const sc::RepositoryCommand command = w.arrange(h, a, layout);
        h.repo.write_file("sub/.gitattributes", "*.txt text eol=crlf\n*.id ident\n");
        h.repo.write_file(".git/info/exclude", "/sub/.gitattributes\n");  // kept out of the dirty check
        Twin twin(h.repo);
        write_ops_test::refresh_index(twin.repo());

        auto run = run_operation(h, command);
        ASSERT_EQ(run.result, RunOutcome::Completed) << error_text(run.result);
        twin.repo().git(w.git_does);
        for (const std::string& path : kFiles) EXPECT_EQ(h.repo.read_file(path), twin.repo().read_file(path)) << path;
        EXPECT_EQ(h.repo.git({"ls-files", "-s"}), twin.repo().git({"ls-files", "-s"}));
        const std::string untracked = h.repo.git({"hash-object", "sub/.gitattributes"});
        EXPECT_NE(h.repo.git_result({"cat-file", "-e", untracked}).exit_code, 0) << "stored";
    }
}
