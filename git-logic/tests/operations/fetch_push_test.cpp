// Fetch and push over file:// and over git http-backend with basic auth, compared with what
// the git command line does on twin clones.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>

#include "../remotes/remote_test_support.hpp"

using namespace remote_test;

namespace {

// The account names a host and a user but no token. Tests that need to log in also put the token
// into a MemoryCredentials under the same host and user; NoAccountForTheHost shows that the
// account without a stored token is not enough.
const sc::AuthenticatedAccount kLoopbackAccount{"127.0.0.1", kHttpUser};

// Limited to remote-tracking refs and tags, the two namespaces a fetch with the usual refspec
// writes. Local branches and refs such as refs/own/tree stay out of the comparison, so twins may
// differ there. for-each-ref sorts by ref name, so two results can be compared as plain strings.
std::string refs_of(const ts::TempRepo& repo) {
    return repo.git({"for-each-ref", "--format=%(refname) %(objectname)", "refs/remotes", "refs/tags"});
}

// An unset key and a key set to an empty value both come back as "", so a test for "" means that
// no usable value was written.
std::string config_or_empty(const ts::TempRepo& repo, const std::string& key) {
    auto r = repo.git_result({"config", "--get", key});
    // git config --get exits with a non-zero code for a missing key. That is an expected answer
    // here, so the exit code is looked at rather than treated as a failed command.
    if (r.exit_code != 0) return "";
    while (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
    return r.out;
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Creates the hook folder when it is missing, so the same helper serves both a repository's own
// hooks folder and one named by core.hooksPath.
void write_hook(const std::filesystem::path& hook, const std::string& body) {
    std::filesystem::create_directories(hook.parent_path());
    {
        // The inner block closes the stream, and so flushes the script, before the file can be
        // run. Linux refuses to execute a file that is still open for writing.
        std::ofstream out(hook);
        out << "#!/bin/sh\n" << body;
    }
    // Replaces the whole mode with 0700. git only runs hooks with the execute bit, so a test that
    // wants a hook ignored has to take the bit away after this call.
    std::filesystem::permissions(hook, std::filesystem::perms::owner_all);
}

// Returns a pointer into r, so r has to outlive it. It is null for a success and for error kinds
// not listed here, AuthenticationRequired among them; check it, or the kind of the error, before
// dereferencing.
const std::string* error_text(const Result<RunOutcome>& r) {
    if (r) return nullptr;
    if (auto* g = r.error().get_if<sc::BackendError::Generic>()) return &g->text;
    if (auto* g = r.error().get_if<sc::BackendError::Git>()) return &g->text;
    if (auto* n = r.error().get_if<sc::BackendError::NetworkError>()) return &n->message;
    return nullptr;
}


// Every object id the repository holds, sorted.
std::vector<std::string> stored_objects(const ts::TempRepo& repo) {
    // This listing covers loose and packed objects, reachable or not, and names an object once
    // even if several packs hold it. Extra copies therefore do not show here; objects_of_new_packs
    // is the helper that shows them.
    std::istringstream lines(repo.git({"cat-file", "--batch-all-objects", "--batch-check=%(objectname)"}));
    std::vector<std::string> ids;
    for (std::string id; std::getline(lines, id);) ids.push_back(id);
    // The order matters beyond comparing two lists with ==: added runs std::set_difference over
    // these lists, which requires sorted input.
    std::sort(ids.begin(), ids.end());
    return ids;
}

// Index files stand for packs here. A list taken before a fetch lets objects_of_new_packs tell
// which packs the fetch wrote. directory_iterator gives no fixed order, hence the sort.
std::vector<std::filesystem::path> pack_indexes(const ts::TempRepo& repo) {
    std::vector<std::filesystem::path> indexes;
    for (const auto& entry : std::filesystem::directory_iterator(repo.git_dir() / "objects" / "pack"))
        if (entry.path().extension() == ".idx") indexes.push_back(entry.path());
    std::sort(indexes.begin(), indexes.end());
    return indexes;
}

// The objects of the packs that are not among `before`, sorted, each as often as it is there.
std::vector<std::string> objects_of_new_packs(const ts::TempRepo& repo, const std::vector<std::filesystem::path>& before) {
    std::vector<std::string> ids;
    for (const auto& index : pack_indexes(repo)) {
        // Packs that were there before the fetch, such as those from cloning, are left out, so
        // that only what the fetch stored is counted.
        if (std::find(before.begin(), before.end(), index) != before.end()) continue;
        std::istringstream lines(repo.git({"verify-pack", "-v", index.string()}));
        // verify-pack -v prints one line per object, starting with its 40-digit id and a space,
        // and then summary lines such as "non delta: 3 objects". Testing for 40 hex digits
        // followed by a space keeps the first sort and drops the rest. This relies on SHA-1 ids.
        for (std::string line; std::getline(lines, line);)
            if (line.size() > 41 && line[40] == ' ' &&
                std::all_of(line.begin(), line.begin() + 40, [](unsigned char ch) { return std::isxdigit(ch); }))
                ids.push_back(line.substr(0, 40));
    }
    // Duplicates are kept on purpose of the comparison: an object in two new packs appears twice
    // and so cannot equal a list from added, where it appears once.
    std::sort(ids.begin(), ids.end());
    return ids;
}

// Gives the ids in after that are not in before; with before {a, c} and after {a, b, c} the result
// is {b}. Both lists must be sorted, as stored_objects leaves them.
std::vector<std::string> added(const std::vector<std::string>& before, const std::vector<std::string>& after) {
    std::vector<std::string> ids;
    std::set_difference(after.begin(), after.end(), before.begin(), before.end(), std::back_inserter(ids));
    return ids;
}
}  // namespace

// ---- file:// ----------------------------------------------------------------------------------

TEST(FetchOperation, UpdatesRemoteTrackingRefsExactlyAsGitFetch) {
    ts::TempDir root("upstream");
    Upstream upstream(root.path());
    // Both clones are made before the upstream moves, so they start from the same refs. One is
    // then fetched by the code under test and the other by git, and any difference afterwards
    // comes from the fetch.
    Clone ours(upstream, file_url(upstream.bare));
    Clone theirs(upstream, file_url(upstream.bare));

    upstream.advance("main", "c.txt");
    upstream.work.branch("topic", "main~1");
    upstream.work.git({"push", "-q", "origin", "topic"});
    // The annotated tag names the new tip of main, so it arrives only if the fetch follows tags;
    // refs_of includes refs/tags and would show it missing.
    upstream.work.git({"tag", "-a", "-m", "v1", "v1", "main"});
    upstream.work.git({"push", "-q", "origin", "v1"});

    ASSERT_EQ(run_command(ours.path(), fetch()), Result<RunOutcome>(RunOutcome::Completed));
    theirs.repo.git({"fetch", "-q", "origin"});
    EXPECT_EQ(refs_of(ours.repo), refs_of(theirs.repo));
    EXPECT_TRUE(contains(refs_of(ours.repo), "refs/remotes/origin/topic"));
    EXPECT_TRUE(std::filesystem::exists(ours.repo.git_dir() / "FETCH_HEAD"));
    // main has two commits when it is cloned and advance adds one, which gives 3. This check does
    // not depend on the twin, so it would also catch both clones standing still.
    EXPECT_EQ(ours.repo.git({"rev-list", "--count", "origin/main"}), "3");
}

// A repository holding tags of blobs and trees (git's own has one) and references naming them
// directly: fetch and push by a folder path and by a file:// URL work as git's do, also when
// the fetching repository holds such references itself (from an earlier fetch, or its own).
TEST(FetchOperation, TagsOfBlobsAndTreesOnEitherSideFetchAndPushAsWithGit) {
    for (const bool as_url : {false, true}) {
        SCOPED_TRACE(as_url ? "file:// URL" : "folder path");
        ts::TempDir root("upstream");
        Upstream upstream(root.path());
        const std::string url = as_url ? file_url(upstream.bare) : upstream.bare.string();
        auto& work = upstream.work;
        // hash-object prints the 40-digit id and a newline; substr keeps the id alone so that it
        // can be passed on as an argument.
        const std::string blob = work.git_result({"hash-object", "-w", "--stdin"}, "key\n").out.substr(0, 40);
        const std::string tree = work.rev_parse("HEAD^{tree}");
        work.git({"tag", "-a", "-m", "k", "blob-tag", blob});
        work.git({"tag", "-a", "-m", "t", "tree-tag", tree});
        work.git({"tag", "plain-blob-tag", blob});
        work.git({"push", "-q", "origin", "--tags"});
        Clone ours(upstream, url);
        Clone theirs(upstream, url);
        for (auto* c : {&ours, &theirs}) {
            // Run with plain git on both twins, so that they hold the blob and tree tags before
            // the fetch being tested. That fetch then starts from a repository whose refs do not
            // all lead to commits.
            c->repo.git({"fetch", "-q", "--tags", "origin"});
            // This blob exists only in the clone, so own-blob-tag leads to an object the upstream
            // has never seen. The fetch and the push both have to cope with such a ref on the
            // local side.
            const std::string own = c->repo.git_result({"hash-object", "-w", "--stdin"}, "mine\n").out.substr(0, 40);
            c->repo.git({"tag", "-a", "-m", "own", "own-blob-tag", own});
            // A ref that names a tree directly, with no tag object between, and outside refs/tags
            // and refs/remotes.
            c->repo.git({"update-ref", "refs/own/tree", tree});
        }
        upstream.advance("main", "c.txt");
        // The new tag object names a blob the clones already have. Whether it should come along is
        // decided by the git twin through the comparison of refs below.
        work.git({"tag", "-a", "-m", "k2", "blob-tag-2", blob});
        work.git({"push", "-q", "origin", "--tags"});

        ASSERT_EQ(run_command(ours.path(), fetch()), Result<RunOutcome>(RunOutcome::Completed));
        theirs.repo.git({"fetch", "-q", "origin"});
        EXPECT_EQ(refs_of(ours.repo), refs_of(theirs.repo));
        EXPECT_EQ(ours.repo.rev_parse("refs/remotes/origin/main"), upstream.rev("refs/heads/main"));
        // fsck exits with a non-zero code if an object reachable from a ref is missing, so this
        // catches refs that were written without everything they need. Dangling objects are not
        // reported.
        EXPECT_EQ(ours.repo.git_result({"fsck", "--connectivity-only", "--no-dangling"}).exit_code, 0);

        // Brings the local branch up to the fetched tip first, so that the commit made next can be
        // pushed as a fast-forward.
        ours.repo.git({"merge", "-q", "--ff-only", "origin/main"});
        ours.repo.commit_file("d.txt", "d\n", "ours");
        ASSERT_EQ(run_command(ours.path(), push()), Result<RunOutcome>(RunOutcome::Completed));
        EXPECT_EQ(upstream.rev("refs/heads/main"), ours.repo.head());
        // Checks the receiving side: the push must not have left main pointing at a commit whose
        // objects were not sent.
        EXPECT_EQ(ts::run_process({"git", "fsck", "--connectivity-only", "--no-dangling"}, ts::git_options(upstream.bare)).exit_code, 0);
    }
}

// A fetch from a folder path or a file:// URL stores the objects `git fetch` stores on a twin
// clone, and no more: not a branch the refspec leaves out, nor what annotated tags reach
// when the fetching repository has it; new annotated tags come along as git's fetch follows
// them (one on the new commit, one on a commit the clone has), unless tags are not followed.
TEST(FetchOperation, StoresOnlyTheObjectsGitFetchStores) {
    // git_stores is a fixed count of the objects git itself is expected to store. It keeps a case
    // from passing because neither side fetched anything.
    struct Case {
        const char* name;
        bool as_url;
        bool big_branch;
        bool follow_tags;
        std::size_t git_stores;
    };
    // The counts follow from what changes upstream. The new commit on main brings a commit, a tree
    // and a blob, which makes 3. The tags v-new and v-old add one tag object apiece, which makes
    // 5, as the commit under v-old is already there. With tags not followed it is 3 again, and the
    // objects of the big branch must not raise it.
    for (const Case& c : {Case{"big branch left out, path", false, true, true, 3},
                          Case{"big branch left out, file://", true, true, true, 3},
                          Case{"annotated tags, path", false, false, true, 5},
                          Case{"annotated tags, file://", true, false, true, 5},
                          Case{"annotated tags, not followed", true, false, false, 3}}) {
        SCOPED_TRACE(c.name);
        ts::TempDir root("upstream");
        Upstream upstream(root.path());
        auto& work = upstream.work;
        for (const char* tag : {"v1", "v2", "v3"}) {
            // Gives the clones three annotated tags with their commits from the start. Those
            // objects must not be sent again when main moves.
            work.commit_file(std::string(tag) + ".txt", std::string(tag) + "\n", tag);
            work.git({"tag", "-a", "-m", tag, tag});
        }
        work.git({"push", "-q", "origin", "main", "--tags"});
        const std::string url = c.as_url ? file_url(upstream.bare) : upstream.bare.string();
        Clone ours(upstream, url);
        Clone theirs(upstream, url);
        for (auto* clone : {&ours, &theirs}) {
            // Replaces the refspec that takes all branches by one for main only. Without this the
            // branch "big" would be fetched by right, and the first two cases would prove nothing.
            clone->repo.git({"config", "remote.origin.fetch", "+refs/heads/main:refs/remotes/origin/main"});
            // The setting lives in the configuration of both twins, so our fetch has to read it
            // there itself; no option is passed to either command.
            if (!c.follow_tags) clone->repo.git({"config", "remote.origin.tagOpt", "--no-tags"});
        }

        if (c.big_branch) {
            work.branch("big", "main");
            work.checkout("big");
            std::string big(256 * 1024, '\0');
            // Fills the file with a fixed pattern, the same on every run: bytes 0, 1 and 2 are 0,
            // 138 and 25, and the sequence repeats after 251 bytes. The product stays below 2^32
            // for all 262144 positions.
            for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7919) % 251);
            work.commit_file("big.bin", big, "big file");
            work.git({"push", "-q", "origin", "big"});
        }
        upstream.advance("main", "c.txt");
        if (!c.big_branch) {
            work.git({"tag", "-a", "-m", "new", "v-new", "main"});
            // Once main has moved, main is the c.txt commit, main~1 is v3's and main~2 is v2's.
            // The clones have that last one, so only the tag object is new.
            work.git({"tag", "-a", "-m", "old", "v-old", "main~2"});
            work.git({"push", "-q", "origin", "--tags"});
        }

        const auto theirs_before = stored_objects(theirs.repo);
        // The two stores must be equal beforehand. Otherwise what git adds to its twin would be no
        // measure for what our fetch may add.
        ASSERT_EQ(theirs_before, stored_objects(ours.repo));
        const auto packs_before = pack_indexes(ours.repo);
        ASSERT_EQ(run_command(ours.path(), fetch()), Result<RunOutcome>(RunOutcome::Completed));
        theirs.repo.git({"fetch", "-q", "origin"});

        const auto git_stored = added(theirs_before, stored_objects(theirs.repo));
        // Stricter than the comparison of whole stores that follows: an object the clone already
        // had, or one packed twice, would vanish in stored_objects but makes this list longer than
        // git's.
        EXPECT_EQ(objects_of_new_packs(ours.repo, packs_before), git_stored);
        EXPECT_EQ(stored_objects(ours.repo), stored_objects(theirs.repo));
        EXPECT_EQ(git_stored.size(), c.git_stores);
        EXPECT_EQ(refs_of(ours.repo), refs_of(theirs.repo));
        EXPECT_EQ(ours.repo.git_result({"fsck", "--no-dangling"}).exit_code, 0);
    }
}

// Tags naming commits the clone already has are followed as `git fetch` follows them, over a
// folder path, a file:// URL and HTTP: also when the fetch brings nothing else (an annotated
// tag's object is then the only new object) and when the branch moves too; a tag of a commit
// the fetch does not bring stays behind.
TEST(FetchOperation, FollowsTagsOfCommitsTheCloneHasAsGitFetch) {
    enum class Transport { Path, FileUrl, Http };
    struct Case {
        const char* name;
        Transport transport;
        bool branch_moves;
    };
    for (const Case& c : {Case{"folder path, tags only", Transport::Path, false},
                          Case{"file://, tags only", Transport::FileUrl, false},
                          Case{"http, tags only", Transport::Http, false},
                          Case{"folder path, branch moves", Transport::Path, true},
                          Case{"file://, branch moves", Transport::FileUrl, true},
                          Case{"http, branch moves", Transport::Http, true}}) {
        SCOPED_TRACE(c.name);
        ts::TempDir root("served");
        Upstream upstream(root.path());
        // The server is started only for the HTTP cases. It is declared after root, so it is
        // destroyed first, while the folder it serves still exists.
        std::optional<ts::GitHttpServer> server;
        MemoryCredentials credentials;
        std::string url = c.transport == Transport::FileUrl ? file_url(upstream.bare) : upstream.bare.string();
        std::string git_url = url;
        // The git command line gets its login inside the URL, since it knows nothing of
        // MemoryCredentials. Our clone gets the bare URL and has to find the token by host and
        // user.
        if (c.transport == Transport::Http) {
            server.emplace(root.path(), kHttpUser, kHttpPassword);
            credentials.put("127.0.0.1", kHttpUser, kHttpPassword);
            url = server->url_for("r.git");
            git_url = "http://" + std::string(kHttpUser) + ":" + kHttpPassword + "@127.0.0.1:" +
                      std::to_string(server->port()) + "/r.git";
        }
        Clone ours(upstream, url);
        Clone theirs(upstream, git_url);

        auto& work = upstream.work;
        // These tags are made after both clones, so they are new to them, while the commits they
        // name are not. Even with main standing still there is something to fetch.
        work.git({"tag", "-a", "-m", "old", "v-old", "main~1"});
        // A lightweight tag has no object of its own, so only a ref must appear. It is set before
        // main moves and therefore names a commit the clones have in the cases where the branch
        // moves as well.
        work.git({"tag", "light-old", "main"});
        // A tag of a tag: v-outer leads through v-old to main~1. Following it needs the peeled
        // commit to be recognised and both tag objects to be stored.
        work.git({"tag", "-a", "-m", "outer", "v-outer", "v-old"});
        // A commit on no branch: its tag is not followed.
        work.git({"checkout", "-q", "--detach", "main"});
        // Made on a detached HEAD, so no branch contains it. The push with --tags still puts the
        // commit on the upstream, which means the fetch could take it and has to leave it.
        work.commit_file("loose.txt", "loose\n", "on no branch");
        work.git({"tag", "-a", "-m", "loose", "v-loose"});
        work.git({"checkout", "-q", "main"});
        if (c.branch_moves) {
            upstream.advance("main", "c.txt");
            work.git({"tag", "-a", "-m", "new", "v-new", "main"});
        }
        work.git({"push", "-q", "origin", "--tags"});

        ASSERT_EQ(run_command(ours.path(), fetch(), {kLoopbackAccount}), Result<RunOutcome>(RunOutcome::Completed));
        theirs.repo.git({"fetch", "-q", "origin"});
        EXPECT_EQ(refs_of(ours.repo), refs_of(theirs.repo));
        // The two expectations on the git twin pin down what git does. Together with the equal
        // refs above they hold for our clone too, so both sides missing v-outer would not pass.
        EXPECT_TRUE(contains(refs_of(theirs.repo), "refs/tags/v-outer"));
        EXPECT_FALSE(contains(refs_of(theirs.repo), "refs/tags/v-loose"));
        // Equal refs alone would not show the loose commit being stored without a ref; comparing
        // all objects does.
        EXPECT_EQ(stored_objects(ours.repo), stored_objects(theirs.repo));
        EXPECT_EQ(ours.repo.git_result({"fsck", "--no-dangling"}).exit_code, 0);
    }
}

// Fetch and push must both fail on the name of the remote itself, with the same start of the
// message. The remote that does exist is reachable, so a failing transfer cannot be mistaken for
// the expected error.
TEST(FetchOperation, UnknownRemoteFailsBeforeAnyTransfer) {
    ts::TempDir root("upstream");
    Upstream upstream(root.path());
    Clone ours(upstream, file_url(upstream.bare));
    for (auto command : {fetch("nope"), push(sc::PushMode::Default, false, "nope")}) {
        auto r = run_command(ours.path(), command);
        ASSERT_FALSE(r);
        ASSERT_NE(error_text(r), nullptr);
        EXPECT_TRUE(error_text(r)->starts_with("Remote 'nope' not found: ")) << *error_text(r);
    }
}

// A remote that is a path on this computer with no repository there: fetch and push say so in
// git's words, not in the library's.
TEST(FetchOperation, ALocalRemoteWithNoRepositoryIsReportedInGitsWords) {
    ts::TempDir root("upstream");
    Upstream upstream(root.path());
    Clone ours(upstream, file_url(upstream.bare));
    std::filesystem::create_directories(root.path() / "empty folder");
    const std::string gone = (root.path() / "gone").string();
    for (const std::string& url : {gone, "file://" + gone, (root.path() / "empty folder").string(), std::string("../gone")}) {
        SCOPED_TRACE(url);
        ours.repo.git({"remote", "set-url", "origin", url});
        const auto git = ours.repo.git_result({"fetch", "origin"});
        ASSERT_NE(git.exit_code, 0);
        ASSERT_TRUE(git.err.starts_with("fatal: ")) << git.err;
        // Takes the first line of git's message without "fatal: ", which is 7 characters long. For
        // "fatal: abc\n" the newline is at 10, so 3 characters are taken from position 7.
        const std::string expected = git.err.substr(7, git.err.find('\n') - 7);
        // Makes sure git failed for the reason meant here before its words become the expected
        // text for both commands.
        ASSERT_TRUE(contains(expected, "does not appear to be a git repository")) << expected;
        for (auto command : {fetch(), push()}) {
            auto r = run_command(ours.path(), command);
            ASSERT_FALSE(r);
            EXPECT_TRUE(r.error().is<sc::BackendError::Git>()) << r.error();
            ASSERT_NE(error_text(r), nullptr);
            EXPECT_EQ(*error_text(r), expected);
        }
    }
}

// Covers a push that sets the upstream and one that does not, in the same clone. The first has to
// leave behind both halves of the configuration, the remote and the merge ref, and also the
// remote-tracking ref.
TEST(PushOperation, SetsTheUpstreamAsGitPushU) {
    ts::TempDir root("upstream");
    Upstream upstream(root.path());
    Clone ours(upstream, file_url(upstream.bare));
    Clone theirs(upstream, file_url(upstream.bare));
    for (auto* c : {&ours, &theirs}) {
        c->repo.git({"checkout", "-q", "-b", "feature"});
        c->repo.commit_file("f.txt", "f\n", "feature work");
    }
    ASSERT_EQ(run_command(ours.path(), push(sc::PushMode::Default, true)), Result<RunOutcome>(RunOutcome::Completed));
    EXPECT_EQ(upstream.rev("refs/heads/feature"), ours.repo.head());
    EXPECT_EQ(ours.repo.rev_parse("refs/remotes/origin/feature"), ours.repo.head());

    // Both clones push to the same upstream, so the twin uses another branch name to keep clear of
    // the branch already pushed. Its merge setting therefore differs by design, and only the
    // remote setting is compared with it below.
    theirs.repo.git({"push", "-q", "-u", "origin", "feature:refs/heads/feature-twin"});
    EXPECT_EQ(config_or_empty(ours.repo, "branch.feature.remote"), config_or_empty(theirs.repo, "branch.feature.remote"));
    EXPECT_EQ(config_or_empty(ours.repo, "branch.feature.merge"), "refs/heads/feature");
    // git resolves feature@{upstream} only if the configuration and the fetch refspec lead to an
    // existing remote-tracking ref, so this checks that the parts fit together.
    EXPECT_EQ(ours.repo.git({"rev-parse", "--abbrev-ref", "feature@{upstream}"}), "origin/feature");

    // Without set_upstream the configuration is left alone (a branch without an upstream goes by
    // push.default current; with simple git refuses it).
    ours.repo.git({"config", "push.default", "current"});
    ours.repo.git({"checkout", "-q", "-b", "second"});
    ours.repo.commit_file("s.txt", "s\n", "second");
    ASSERT_EQ(run_command(ours.path(), push()), Result<RunOutcome>(RunOutcome::Completed));
    // The push succeeded, yet nothing may have been written for the branch: the upstream is set on
    // request only.
    EXPECT_EQ(config_or_empty(ours.repo, "branch.second.remote"), "");
    EXPECT_EQ(upstream.rev("refs/heads/second"), ours.repo.head());
}

// In both states HEAD names no branch with a commit that could be pushed, and both must give an
// error of the Git kind rather than push something else.
TEST(PushOperation, UnbornAndDetachedHeadsAreRefused) {
    ts::TempDir root("upstream");
    Upstream upstream(root.path());
    ts::TempRepo empty;
    // The remote is valid and reachable, which leaves the unborn branch as the reason for the
    // refusal.
    empty.git({"remote", "add", "origin", file_url(upstream.bare)});
    auto unborn = run_command(empty.path(), push());
    ASSERT_FALSE(unborn);
    EXPECT_TRUE(unborn.error().is<sc::BackendError::Git>()) << unborn.error();

    Clone ours(upstream, file_url(upstream.bare));
    ours.repo.git({"checkout", "-q", "--detach", "HEAD"});
    auto detached = run_command(ours.path(), push());
    ASSERT_FALSE(detached);
    EXPECT_TRUE(detached.error().is<sc::BackendError::Git>()) << detached.error();
}

// The histories part here: the remote and the clone have one commit apiece on top of the same
// base. The clone has not fetched, so its own remote-tracking ref does not show the other commit;
// the refusal must still come back as the Generic kind with readable text.
TEST(PushOperation, NonFastForwardGetsTheFriendlyText) {
    ts::TempDir root("upstream");
    Upstream upstream(root.path());
    Clone ours(upstream, file_url(upstream.bare));
    upstream.advance("main", "theirs.txt");
    ours.repo.commit_file("ours.txt", "o\n", "ours");
    auto r = run_command(ours.path(), push());
    ASSERT_FALSE(r);
    ASSERT_TRUE(r.error().is<sc::BackendError::Generic>()) << r.error();
    EXPECT_TRUE(error_text(r)->starts_with("Push rejected because it would not result in a fast-forward merge."))
        << *error_text(r);
    EXPECT_NE(upstream.rev("refs/heads/main"), ours.repo.head());
}

// The lease compares the branch on the remote with refs/remotes/origin/main, the place it had when
// last fetched. The test goes through the three states in turn: the remote moved, the remote as
// last fetched, and a branch that neither side has yet. Their order matters, as later steps use
// the history left by earlier ones.
TEST(PushOperation, LeaseRefusesAMovedRemoteAndForcesAnUnmovedOne) {
    ts::TempDir root("upstream");
    Upstream upstream(root.path());
    Clone ours(upstream, file_url(upstream.bare));
    // Rewrite our main: the push is not a fast-forward.
    ours.repo.git({"reset", "-q", "--hard", "HEAD~1"});
    ours.repo.commit_file("rewritten.txt", "r\n", "rewritten");

    // Someone else pushed since our last fetch: the lease refuses and nothing moves.
    const std::string theirs = upstream.advance("main", "theirs.txt");
    // At this point origin/main still names the old tip while the remote's main is at theirs, so
    // the two differ and the push must not go through.
    auto refused = run_command(ours.path(), push(sc::PushMode::ForceWithLease));
    ASSERT_FALSE(refused);
    ASSERT_TRUE(refused.error().is<sc::BackendError::Generic>()) << refused.error();
    EXPECT_TRUE(contains(*error_text(refused), "has moved since it was last fetched")) << *error_text(refused);
    // A refusal with what to do, not an unexpected failure.
    EXPECT_TRUE(refused.error().display().starts_with("Force push refused: ")) << refused.error().display();
    EXPECT_TRUE(contains(refused.error().display(), "Fetch and review the remote changes before forcing."));
    EXPECT_EQ(upstream.rev("refs/heads/main"), theirs);

    // After a fetch the lease holds: the remote branch is overwritten.
    ours.repo.git({"fetch", "-q", "origin"});
    // The fetch has moved origin/main to theirs, which is also where the remote stands. They
    // agree, so the rewritten history may replace it although it is no fast-forward.
    ASSERT_EQ(run_command(ours.path(), push(sc::PushMode::ForceWithLease)), Result<RunOutcome>(RunOutcome::Completed));
    EXPECT_EQ(upstream.rev("refs/heads/main"), ours.repo.head());
    // The push has to move the remote-tracking ref as well. Left at the old place, it would make
    // the next push with a lease fail against our own commit.
    EXPECT_EQ(ours.repo.rev_parse("refs/remotes/origin/main"), ours.repo.head());

    // A branch the remote does not have yet: no remote-tracking branch either, the lease holds.
    ours.repo.git({"config", "push.default", "current"});
    ours.repo.git({"checkout", "-q", "-b", "fresh"});
    ASSERT_EQ(run_command(ours.path(), push(sc::PushMode::ForceWithLease)), Result<RunOutcome>(RunOutcome::Completed));
    EXPECT_EQ(upstream.rev("refs/heads/fresh"), ours.repo.head());
}

// libgit2 writes a push to a repository on this computer without running its hooks: while
// the receiving repository has a receive hook, such a push is refused (git runs the hook,
// which refuses it here too); hooks that are not executable run nowhere, and the push goes
// ahead as git's does.
TEST(PushOperation, ToALocalRepositoryWithReceiveHooksIsRefusedAndCreatesNothing) {
    struct Case {
        std::string name;
        bool file_url;
        bool hooks_path;  // the hook lives in a folder named by core.hooksPath
        bool executable;
    } cases[] = {
        {"file:// URL, hooks folder", true, false, true},
        {"plain path, hooks folder", false, false, true},
        {"plain path, core.hooksPath", false, true, true},
        {"file:// URL, hook not executable", true, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ts::TempDir root("upstream");
        Upstream upstream(root.path());
        const auto hooks = c.hooks_path ? root.path() / "policy-hooks" : upstream.bare / "hooks";
        // Set in the receiving repository, as that is whose hooks count for a push. The hook is
        // then outside the repository's own hooks folder and is found only by reading this
        // setting.
        if (c.hooks_path) ts::git_in(upstream.bare, {"config", "core.hooksPath", hooks.string()});
        write_hook(hooks / "pre-receive", "echo 'POLICY: closed' >&2\nexit 1\n");
        // Replaces the 0700 from write_hook by 0600. The hook is still there and readable, so the
        // mere presence of the file must not cause a refusal.
        if (!c.executable) std::filesystem::permissions(hooks / "pre-receive", std::filesystem::perms::owner_read |
                                                                                    std::filesystem::perms::owner_write);
        Clone ours(upstream, c.file_url ? file_url(upstream.bare) : upstream.bare.string());
        ours.repo.git({"checkout", "-q", "-b", "topic"});
        ours.repo.commit_file("d.txt", "d\n", "ours");

        auto r = run_command(ours.path(), push(sc::PushMode::Default, true));
        // git pushes the same commit under a second name, so that its outcome is its own even in
        // the case where our push has already created topic.
        auto git_push = ours.repo.git_result({"push", "origin", "topic:refs/heads/git-topic"});
        if (!c.executable) {
            EXPECT_EQ(r, Result<RunOutcome>(RunOutcome::Completed));
            EXPECT_EQ(upstream.rev("refs/heads/topic"), ours.repo.head());
            EXPECT_EQ(git_push.exit_code, 0) << git_push.err;
            continue;
        }
        ASSERT_FALSE(r);
        ASSERT_TRUE(r.error().is<sc::BackendError::Generic>()) << r.error();
        EXPECT_EQ(*error_text(r), "The repository at " + upstream.bare.string() +
                                      " has hooks that a push must run (pre-receive), and a push to a repository on "
                                      "this computer is written without running them. Push with git instead, or "
                                      "through a server (ssh or http).");
        // rev gives an empty string for a ref that does not exist, so this says the branch was not
        // created.
        EXPECT_EQ(upstream.rev("refs/heads/topic"), "");
        // The push asked for the upstream to be set, but that may only be written once the push
        // has succeeded; a refused one must leave no configuration behind.
        EXPECT_EQ(config_or_empty(ours.repo, "branch.topic.remote"), "");
        EXPECT_NE(git_push.exit_code, 0);  // git ran the hook, which refused
        EXPECT_EQ(upstream.rev("refs/heads/git-topic"), "");
    }
}

TEST(FetchOperation, ACancelledRunStopsInTheTransfer) {
    ts::TempDir root("upstream");
    Upstream upstream(root.path());
    Clone ours(upstream, file_url(upstream.bare));
    const std::string before = ours.repo.rev_parse("refs/remotes/origin/main");
    upstream.advance("main", "c.txt");

    // The flag is set while execute runs; the transfer's first callback stops it.
    git_logic::repository::ensure_libgit2();
    // The steps are driven by hand here, prepare, then initial_state, then execute, because the
    // test needs to hold the cancellation flag and to see the outcome of execute itself.
    FetchOperation op{sc::FetchArgs{"origin"}};
    CancellationFlag flag;
    // Already set before prepare, which still has to produce a plan, as the assertion below
    // demands. The cancellation takes effect only in execute.
    flag.set();
    auto [status_tx, status_rx] = cc::bounded_queue<sc::ProcessorStatus>(kStatusChannelCapacity);
    JobCopies copies{ours.path().string(), make_operation_metadata(sc::OperationType::FetchFromRemote), {}, nullptr,
                     status_tx, flag};
    // prepare is called on an rvalue, so op is not used again after it. execute is static and
    // works from the state built out of the plan.
    auto plan = run_in_operation_frame<FetchPlan>(copies, [&](const ExecutionContext& ctx) { return std::move(op).prepare(ctx); });
    ASSERT_TRUE(plan);
    auto outcome = run_in_operation_frame<ExecutionOutcome<FetchOperation::State>>(copies, [&](const ExecutionContext& ctx) {
        return FetchOperation::execute(ctx, FetchOperation::initial_state(*plan));
    });
    // A cancelled run is a regular outcome and not an error: the result must hold a value, and
    // that value must be Cancelled.
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_TRUE(std::holds_alternative<execution_outcome::Cancelled>(*outcome));
    // The upstream had moved, so a fetch that ran through would have changed this ref. Its old
    // value shows that the stop came before refs were written.
    EXPECT_EQ(ours.repo.rev_parse("refs/remotes/origin/main"), before);
}

// ---- http with basic auth ---------------------------------------------------------------------

struct HttpRemote : ::testing::Test {
    // The order of the members matters. They are initialised from top to bottom, with upstream and
    // server needing root and url needing server, and destroyed in reverse, so the server stops
    // before its folder goes. googletest builds a new fixture for each test.
    ts::TempDir root{"served"};
    Upstream upstream{root.path()};
    ts::GitHttpServer server{root.path(), kHttpUser, kHttpPassword};
    // Starts out without a token. A test that should be able to log in, or should fail with a
    // wrong token, puts one in first.
    MemoryCredentials credentials;
    std::string url = server.url_for("r.git");
};

TEST_F(HttpRemote, RightTokenFetchesAndPushes) {
    credentials.put("127.0.0.1", kHttpUser, kHttpPassword);
    Clone ours(upstream, url);
    const std::string theirs = upstream.advance("main", "c.txt");
    ASSERT_EQ(run_command(ours.path(), fetch(), {kLoopbackAccount}), Result<RunOutcome>(RunOutcome::Completed));
    EXPECT_EQ(ours.repo.rev_parse("refs/remotes/origin/main"), theirs);

    // Moves the local branch to the fetched commit, so that the push of the next commit is a
    // fast-forward.
    ours.repo.git({"merge", "-q", "--ff-only", "origin/main"});
    ours.repo.commit_file("d.txt", "d\n", "ours");
    ASSERT_EQ(run_command(ours.path(), push(), {kLoopbackAccount}), Result<RunOutcome>(RunOutcome::Completed));
    EXPECT_EQ(upstream.rev("refs/heads/main"), ours.repo.head());

    // The branch starts at the commit just pushed to main, so the remote already has its objects.
    // The push has only a ref to create, and must still succeed and set the upstream.
    ours.repo.git({"checkout", "-q", "-b", "feature"});
    ASSERT_EQ(run_command(ours.path(), push(sc::PushMode::Default, true), {kLoopbackAccount}),
              Result<RunOutcome>(RunOutcome::Completed));
    EXPECT_EQ(upstream.rev("refs/heads/feature"), ours.repo.head());
    EXPECT_EQ(config_or_empty(ours.repo, "branch.feature.remote"), "origin");
    EXPECT_EQ(config_or_empty(ours.repo, "branch.feature.merge"), "refs/heads/feature");
}

// A wrong token must lead to AuthenticationRequired with the URL, for fetch and push alike. The
// log is used to count the attempts, since a loop that keeps offering the same token would end in
// the same error.
TEST_F(HttpRemote, WrongTokenEndsAfterOneRefusedAttempt) {
    credentials.put("127.0.0.1", kHttpUser, "wrong-token");
    Clone ours(upstream, url);
    runner_test::ScopedLogCapture capture(transfer_loggers());
    for (auto command : {fetch(), push()}) {
        auto r = run_command(ours.path(), command, {kLoopbackAccount});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), sc::BackendError(sc::BackendError::AuthenticationRequired{url})) << r.error();
    }
    const auto lines = capture->lines();
    const auto requests = std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
        return contains(l, "Git credentials requested for URL");
    });
    // Two transfers with two requests apiece make 4. The first request is answered with the token;
    // the second comes after the server turned it down and ends the transfer.
    EXPECT_EQ(requests, 4);  // per transfer: the token once, then the refusal
}

// Covers two ways of having nothing to offer: no account for the host, and an account whose token
// is not stored. Both give the Git kind with the same text, unlike a token the server refuses,
// which gives AuthenticationRequired.
TEST_F(HttpRemote, NoAccountForTheHost) {
    Clone ours(upstream, url);
    for (auto accounts : {std::vector<sc::AuthenticatedAccount>{}, std::vector<sc::AuthenticatedAccount>{kLoopbackAccount}}) {
        auto r = run_command(ours.path(), fetch(), accounts);
        ASSERT_FALSE(r);
        ASSERT_TRUE(r.error().is<sc::BackendError::Git>()) << r.error();
        EXPECT_TRUE(contains(*error_text(r), "No authentication found for this host")) << *error_text(r);
    }
}

// The hook's words reach the user as git shows them: each line the server sent, after
// "remote: ", below the refusal.
TEST_F(HttpRemote, RejectingPreReceiveHookFailsThePushWithTheHooksWordsAndWritesNoUpstream) {
    credentials.put("127.0.0.1", kHttpUser, kHttpPassword);
    write_hook(upstream.bare / "hooks" / "pre-receive",
               "echo 'POLICY: pushes to topic are closed' >&2\necho 'POLICY: ask the release team' >&2\nexit 1\n");
    Clone ours(upstream, url);
    ours.repo.git({"checkout", "-q", "-b", "topic"});
    ours.repo.commit_file("d.txt", "d\n", "ours");
    auto r = run_command(ours.path(), push(sc::PushMode::Default, true), {kLoopbackAccount});
    ASSERT_FALSE(r);
    ASSERT_TRUE(r.error().is<sc::BackendError::Generic>()) << r.error();
    EXPECT_EQ(*error_text(r),
              "The remote refused to update refs/heads/topic: pre-receive hook declined\n"
              "remote: POLICY: pushes to topic are closed\n"
              "remote: POLICY: ask the release team");
    EXPECT_EQ(upstream.rev("refs/heads/topic"), "");
    // The push was asked to set the upstream; as the remote declined it, the configuration must
    // stay as it was.
    EXPECT_EQ(config_or_empty(ours.repo, "branch.topic.remote"), "");

    // git shows the same lines.
    const std::string authed = "http://" + std::string(kHttpUser) + ":" + kHttpPassword + "@127.0.0.1:" +
                               std::to_string(server.port()) + "/r.git";
    // git takes the login from the URL, so it reaches the same hook without a credential helper.
    // The push fails as ours did, and its stderr is used for the comparison.
    auto git_push = ours.repo.git_result({"push", authed, "topic"});
    EXPECT_NE(git_push.exit_code, 0);
    std::string git_remote_lines;
    std::istringstream err(git_push.err);
    for (std::string line; std::getline(err, line);) {
        while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) line.pop_back();
        // git pads the lines it passes on from the server with trailing spaces, which the loop has
        // removed by now. Other lines on stderr, such as git's own report of the rejected ref, are
        // dropped by the prefix test.
        if (line.starts_with("remote: ")) git_remote_lines += line + "\n";
    }
    EXPECT_EQ(git_remote_lines, "remote: POLICY: pushes to topic are closed\nremote: POLICY: ask the release team\n");
}

// The marker is placed in two spots, as the stored token and, with "-IN-URL" after it, in the
// URL's user info. Both contain the marker itself, so one search finds a leak from either.
TEST_F(HttpRemote, TokensNeverReachTheLogsAndUserInfoIsRedacted) {
    const std::string marker = "MARKER-TOKEN-5b1e";
    credentials.put("127.0.0.1", kHttpUser, marker);
    const std::string with_userinfo =
        "http://" + std::string(kHttpUser) + ":" + marker + "-IN-URL@127.0.0.1:" + std::to_string(server.port()) + "/r.git";
    Clone ours(upstream, with_userinfo);
    // Captures after the clone is set up, so the lines examined belong to our fetch.
    runner_test::ScopedLogCapture capture(transfer_loggers());
    auto r = run_command(ours.path(), fetch(), {kLoopbackAccount});
    ASSERT_FALSE(r);
    const auto* auth = r.error().get_if<sc::BackendError::AuthenticationRequired>();
    ASSERT_NE(auth, nullptr) << r.error();
    // User name and password are replaced together by ***, while host, port and path stay readable
    // for the user.
    EXPECT_EQ(auth->remote_url, "http://***@127.0.0.1:" + std::to_string(server.port()) + "/r.git");
    EXPECT_FALSE(contains(r.error().display(), marker));
    for (const auto& line : capture->lines()) EXPECT_FALSE(contains(line, marker)) << line;
    // Without this the loop above would also pass on an empty log.
    EXPECT_GT(capture->lines().size(), 2u);
}

TEST_F(HttpRemote, LeaseOverHttp) {
    credentials.put("127.0.0.1", kHttpUser, kHttpPassword);
    Clone ours(upstream, url);
    // Amending replaces the tip commit, so a plain push would no longer be a fast-forward.
    ours.repo.git({"commit", "-q", "--amend", "-m", "amended"});
    const std::string theirs = upstream.advance("main", "theirs.txt");
    auto refused = run_command(ours.path(), push(sc::PushMode::ForceWithLease), {kLoopbackAccount});
    ASSERT_FALSE(refused);
    EXPECT_TRUE(contains(*error_text(refused), "has moved since it was last fetched")) << refused.error();
    EXPECT_EQ(upstream.rev("refs/heads/main"), theirs);
    // Here our own fetch renews the remote-tracking ref, not git's, so the lease that follows
    // rests on what our fetch wrote.
    ASSERT_EQ(run_command(ours.path(), fetch(), {kLoopbackAccount}), Result<RunOutcome>(RunOutcome::Completed));
    ASSERT_EQ(run_command(ours.path(), push(sc::PushMode::ForceWithLease), {kLoopbackAccount}),
              Result<RunOutcome>(RunOutcome::Completed));
    EXPECT_EQ(upstream.rev("refs/heads/main"), ours.repo.head());
}

// ---- https with a certificate nobody vouches for ----------------------------------------------

TEST(HttpsRemote, AnUntrustedCertificateIsANetworkErrorAndNoTokenIsSent) {
    ts::TempDir dir("tls");
    const auto key = dir.path() / "key.pem";
    const auto cert = dir.path() / "cert.pem";
    // The key is written without a passphrase, so the server can load it without asking. The
    // certificate is signed with its own key and no authority stands behind it, which is what the
    // client has to reject.
    ASSERT_EQ(ts::run_process({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key.string(),
                               "-out", cert.string(), "-subj", "/CN=127.0.0.1", "-days", "1"})
                  .exit_code,
              0);
    // A TLS server on loopback with a self-signed certificate; it never gets to HTTP.
    const std::string script =
        "import socket, ssl, sys\n"
        "ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)\n"
        "ctx.load_cert_chain(sys.argv[1], sys.argv[2])\n"
        "srv = socket.socket(); srv.bind(('127.0.0.1', 0)); srv.listen(8)\n"
        "print(srv.getsockname()[1], flush=True)\n"
        "while True:\n"
        "    conn, _ = srv.accept()\n"
        "    try:\n"
        "        ctx.wrap_socket(conn, server_side=True).close()\n"
        "    except Exception:\n"
        "        conn.close()\n";
    // The argument order has to match load_cert_chain in the script: certificate first, key
    // second. The server binds to port 0, so the system picks a free port.
    ts::BackgroundProcess server({"python3", "-c", script, cert.string(), key.string()});
    // The script prints its port after listen, so once this line has arrived a connection can be
    // accepted. The print is flushed, as output to a pipe would otherwise stay in Python's buffer.
    const auto port = server.expect_line("the TLS server to print its port");

    ts::TempDir root("upstream");
    Upstream upstream(root.path());
    Clone ours(upstream, "https://127.0.0.1:" + port + "/r.git");
    MemoryCredentials credentials;
    // A token is at hand for this host, so a fetch that got as far as a login would have something
    // to send.
    credentials.put("127.0.0.1", kHttpUser, "TOKEN-NEVER-SENT");
    runner_test::ScopedLogCapture capture(transfer_loggers());
    auto r = run_command(ours.path(), fetch(), {kLoopbackAccount});
    ASSERT_FALSE(r);
    ASSERT_TRUE(r.error().is<sc::BackendError::NetworkError>()) << r.error();
    // The certificate is checked during the TLS handshake, before HTTP begins. No request for
    // credentials may therefore show up in the log.
    for (const auto& line : capture->lines()) EXPECT_FALSE(contains(line, "Git credentials requested")) << line;
}
