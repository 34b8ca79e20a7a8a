#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "test_support/git_http_server.hpp"
#include "test_support/hang_guard.hpp"
#include "test_support/process.hpp"
#include "test_support/stalling_server.hpp"
#include "test_support/temp_repo.hpp"

using namespace test_support;

namespace {

sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    return addr;
}

// Sends `request` to the loopback port and reads until the server closes; nullopt when the
// connection is refused.
std::optional<std::string> exchange(std::uint16_t port, std::string_view request) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    auto addr = loopback(port);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        if (fd >= 0) ::close(fd);
        return std::nullopt;
    }
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string answer;
    char buffer[4096];
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    return answer;
}

// A loopback port that refuses connections while this lives (bound, never listening).
struct RefusingPort {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    std::uint16_t port = 0;
    RefusingPort() {
        auto addr = loopback(0);
        socklen_t len = sizeof addr;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
            port = ntohs(addr.sin_port);
    }
    ~RefusingPort() { ::close(fd); }
};

}  // namespace

TEST(TempRepo, CommitsAreReproducible) {
    TempRepo a, b;
    auto ida = a.commit_file("a.txt", "hello\n", "First");
    auto idb = b.commit_file("a.txt", "hello\n", "First");
    EXPECT_EQ(ida.size(), 40u);
    EXPECT_EQ(ida, idb);
    EXPECT_EQ(a.git({"log", "--format=%an <%ae> %at", "-1"}), "Test Author <author@example.com> 1700000060");
}

TEST(TempRepo, ConflictLeavesUnmergedEntries) {
    TempRepo repo;
    EXPECT_NE(repo.make_file_conflict("f.txt", "base\n", "ours\n", "theirs\n"), 0);
    EXPECT_EQ(repo.status_porcelain(), "UU f.txt\n");
}

TEST(TempRepo, LfsPointerMatchesGitLfsFormat) {
    TempRepo repo;
    auto pointer = repo.write_lfs_pointer("big.bin", "abc");
    EXPECT_EQ(pointer,
              "version https://git-lfs.github.com/spec/v1\n"
              "oid sha256:ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad\nsize 3\n");
}

TEST(GitHttpServer, RequiresCredentialsAndServesCloneAndPush) {
    TempDir root("stravel-srv");
    git_in(root.path(), {"init", "-q", "--bare", "-b", "main", (root.path() / "origin.git").string()});
    GitHttpServer server(root.path(), "alice", "s3cret");

    TempDir work("stravel-work");
    auto url = server.url_for("origin.git");
    // Without credentials the server challenges and git gives up (no prompt allowed).
    auto denied = run_process({"git", "ls-remote", url}, git_options(work.path()));
    EXPECT_NE(denied.exit_code, 0);

    auto with_auth = "http://alice:s3cret@127.0.0.1:" + std::to_string(server.port()) + "/origin.git";
    TempRepo local;
    local.commit_file("a.txt", "1\n", "one");
    local.git({"push", "-q", with_auth, "main"});
    auto remote_head = git_in(root.path() / "origin.git", {"rev-parse", "main"}).out;
    EXPECT_EQ(remote_head.substr(0, 40), local.head());
}

// A request the git server cannot read is answered 400 and ends alone: the server serves on.
TEST(GitHttpServer, AnUnreadableBodyFailsThatRequestOnly) {
    TempDir root("stravel-srv");
    git_in(root.path(), {"init", "-q", "--bare", "-b", "main", (root.path() / "origin.git").string()});
    GitHttpServer server(root.path(), "alice", "s3cret");
    auto answer = exchange(server.port(),
                           "POST /origin.git/git-upload-pack HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                           "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\nnot-a-size\r\n");
    ASSERT_TRUE(answer.has_value());
    EXPECT_TRUE(answer->starts_with("HTTP/1.1 400")) << *answer;

    TempDir work("stravel-work");
    auto with_auth = "http://alice:s3cret@127.0.0.1:" + std::to_string(server.port()) + "/origin.git";
    EXPECT_EQ(run_process({"git", "ls-remote", with_auth}, git_options(work.path())).exit_code, 0);
}

// A relayed connection whose server refuses it is closed; the stalling server takes the next.
TEST(StallingServer, ARelayThatCannotConnectEndsThatConnectionOnly) {
    RefusingPort refusing;
    ASSERT_NE(refusing.port, 0);
    auto server = StallingServer::relaying(refusing.port, 1024);
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        auto answer = exchange(server.port(), "hello");
        ASSERT_TRUE(answer.has_value()) << "the server is gone";
        EXPECT_EQ(*answer, "");
        EXPECT_TRUE(server.wait_for_connection());
    }
}

// A child's lines come in order; a line the caller cannot do without names what was awaited when
// the output ends without it.
TEST(BackgroundProcess, ExpectLineSaysWhatWasAwaitedWhenTheOutputEnds) {
    struct Case {
        const char* script;
        std::vector<std::string> lines;
    };
    for (const Case& c : std::vector<Case>{{"printf 'first\\nsecond\\n'", {"first", "second"}},
                                           {"exit 3", {}},
                                           {"printf 'no newline'", {}}}) {
        SCOPED_TRACE(c.script);
        BackgroundProcess child({"sh", "-c", c.script});
        for (const auto& line : c.lines) EXPECT_EQ(child.expect_line("a line"), line);
        try {
            child.expect_line("the greeting");
            ADD_FAILURE() << "a line past the end";
        } catch (const std::runtime_error& e) {
            EXPECT_TRUE(std::string(e.what()).starts_with("waited for the greeting, but its output ended first")) << e.what();
        }
        EXPECT_TRUE(eventually([&] { return !child.running(); })) << "the child did not end";
        child.stop();  // nothing left to stop: the child was reaped
    }
}

TEST(HangGuard, EventuallyAsksUntilReady) {
    int asked = 0;
    EXPECT_TRUE(eventually([&] { return ++asked == 5; }));
    EXPECT_EQ(asked, 5);
    EXPECT_FALSE(eventually([] { return false; }, std::chrono::milliseconds(0)));
}
