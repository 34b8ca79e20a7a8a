#include <git2.h>
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "git_logic/commits/commit_identity.hpp"
#include "git_logic/config/search_paths.hpp"
#include "git_logic/repository/libgit2_runtime.hpp"
#include "test_support/process.hpp"
#include "test_support/temp_repo.hpp"

TEST(Libgit2Runtime, OpensRepositoryBuiltByGit) {
    git_logic::repository::ensure_libgit2();
    test_support::TempRepo repo;
    auto head = repo.commit_file("a.txt", "x\n", "one");
    git_repository* r = nullptr;
    ASSERT_EQ(git_repository_open_ext(&r, repo.path().c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr), 0);
    git_oid oid;
    ASSERT_EQ(git_reference_name_to_id(&oid, r, "HEAD"), 0);
    EXPECT_EQ(std::string(git_oid_tostr_s(&oid)), head);
    git_repository_free(r);
}

namespace {

// A TLS server on 127.0.0.1 whose certificate, for "localhost", is signed by a CA of its own.
class LoopbackTlsServer {
public:
    LoopbackTlsServer() {
        const auto& d = dir_.path();
        const auto run = [](std::vector<std::string> argv) {
            auto r = test_support::run_process(argv);
            if (r.exit_code != 0) throw std::runtime_error(argv[0] + " " + argv[1] + ": " + r.err);
        };
        const auto ec_key = std::vector<std::string>{"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes"};
        auto with = [](std::vector<std::string> a, const std::vector<std::string>& b) {
            a.insert(a.end(), b.begin(), b.end());
            return a;
        };
        run(with(with({"openssl", "req", "-x509", "-days", "2", "-subj", "/CN=Stravel Test CA"}, ec_key),
                 {"-keyout", (d / "ca.key").string(), "-out", ca_file().string()}));
        run(with(with({"openssl", "req", "-subj", "/CN=localhost"}, ec_key),
                 {"-keyout", (d / "server.key").string(), "-out", (d / "server.csr").string()}));
        std::ofstream(d / "ext") << "subjectAltName=DNS:localhost\n";
        run({"openssl", "x509", "-req", "-in", (d / "server.csr").string(), "-CA", ca_file().string(), "-CAkey",
             (d / "ca.key").string(), "-CAcreateserial", "-days", "2", "-extfile", (d / "ext").string(), "-out",
             (d / "server.pem").string()});
        server_ = std::make_unique<test_support::BackgroundProcess>(std::vector<std::string>{
            "openssl", "s_server", "-accept", "127.0.0.1:0", "-cert", (d / "server.pem").string(), "-key",
            (d / "server.key").string(), "-www"});
        while (auto line = server_->read_line()) {
            if (line->starts_with("ACCEPT ")) {
                port_ = line->substr(line->rfind(':') + 1);
                break;
            }
        }
        if (port_.empty()) throw std::runtime_error("openssl s_server ended (or hung) before it printed its port");
    }

    std::filesystem::path ca_file() const { return dir_.path() / "ca.pem"; }
    std::string url() const { return "https://localhost:" + port_ + "/repo.git"; }

private:
    test_support::TempDir dir_{"tls"};
    std::unique_ptr<test_support::BackgroundProcess> server_;
    std::string port_;
};

// What libgit2 tells the certificate check about the server's certificate: trusted or not.
// The check refuses in both cases, so nothing is transferred.
std::optional<bool> certificate_trusted(const std::string& url) {
    git_remote* remote = nullptr;
    if (git_remote_create_anonymous(&remote, nullptr, url.c_str()) != 0) return std::nullopt;
    std::optional<bool> trusted;
    git_remote_callbacks callbacks = GIT_REMOTE_CALLBACKS_INIT;
    callbacks.payload = &trusted;
    callbacks.certificate_check = [](git_cert*, int valid, const char*, void* payload) {
        *static_cast<std::optional<bool>*>(payload) = valid != 0;
        return -1;
    };
    git_remote_connect(remote, GIT_DIRECTION_FETCH, &callbacks, nullptr, nullptr);
    git_error_clear();
    git_remote_free(remote);
    return trusted;
}

}  // namespace

// libgit2 starts without the system's CA bundle; trust comes only from certificates loaded later,
// and the bundle replaces them when a transfer asks for it.
TEST(Libgit2Runtime, HttpsTrustComesOnlyFromLoadedCertificates) {
    git_logic::repository::ensure_libgit2();
    const std::string bundle = git_logic::repository::deferred_tls_certificate_file();
    ASSERT_FALSE(bundle.empty()) << "libgit2 is expected to be built with mbedTLS and a CA bundle";
    EXPECT_TRUE(std::filesystem::is_regular_file(bundle)) << bundle;

    LoopbackTlsServer server;
    // No certificates yet: the handshake happens and nothing is trusted.
    EXPECT_EQ(certificate_trusted(server.url()), std::optional<bool>(false));

    // Certificates loaded after the start reach mbedTLS.
    ASSERT_EQ(git_libgit2_opts(GIT_OPT_SET_SSL_CERT_LOCATIONS, server.ca_file().c_str(), nullptr), 0);
    EXPECT_EQ(certificate_trusted(server.url()), std::optional<bool>(true));

    // A transfer's set-up loads the system bundle in place of them; the test CA is not in it.
    git_logic::repository::ensure_transfer_runtime();
    EXPECT_EQ(certificate_trusted(server.url()), std::optional<bool>(false));
}

namespace {

namespace fs = std::filesystem;

// One setting of the variables that move or skip git's configuration files, given the folder
// that holds the files below.
struct ConfigEnvironmentCase {
    const char* name;
    std::function<std::map<std::string, std::optional<std::string>>(const fs::path& root)> variables;
};

// The files every case can reach: an identity in ~/.gitconfig, another in the XDG configuration
// file (with an attribute in the XDG attributes file beside it), others in files that the
// variables may name (one of them through a relative include, one with a path under "~/"), and
// one without any identity.
void write_configuration_files(const fs::path& root) {
    const auto write = [&](const fs::path& rel, const std::string& text) {
        fs::create_directories((root / rel).parent_path());
        std::ofstream(root / rel) << text;
    };
    write("home/.gitconfig", "[user]\n\tname = Home User\n\temail = home@example.com\n");
    write("xdg/git/config", "[user]\n\tname = Xdg User\n\temail = xdg@example.com\n");
    write("xdg/git/attributes", "*.txt xdgattr=from-xdg\n");
    write("named/other.gitconfig",
          "[user]\n\tname = Other User\n\temail = other@example.com\n[core]\n\texcludesFile = ~/global-ignore\n");
    write("named/includer.gitconfig", "[include]\n\tpath = other.gitconfig\n");
    write("named/system.gitconfig", "[user]\n\tname = System User\n\temail = system@example.com\n");
    write("named/plain.gitconfig", "[core]\n\tpager = cat\n");
}

// In a process of its own (libgit2 takes its search paths when it starts): sets the case's
// variables, then compares the author identity a commit would get, and the attribute of a path,
// with what `git var GIT_AUTHOR_IDENT` and `git check-attr` say. Exits 0 when they agree.
[[noreturn]] void compare_configuration_with_git(const ConfigEnvironmentCase& c) {
    int code = 0;
    {
        std::fprintf(stderr, "%s: ", c.name);
        test_support::TempDir root("stravel-config-env");
        write_configuration_files(root.path());
        for (const char* name : {"GIT_AUTHOR_NAME", "GIT_AUTHOR_EMAIL", "GIT_COMMITTER_NAME", "GIT_COMMITTER_EMAIL",
                                 "EMAIL", "GIT_DIR", "GIT_WORK_TREE", "GIT_CONFIG_SYSTEM", "GIT_CONFIG_GLOBAL",
                                 "GIT_CONFIG_NOSYSTEM", "XDG_CONFIG_HOME"})
            ::unsetenv(name);
        ::setenv("HOME", (root.path() / "home").c_str(), 1);
        for (const auto& [name, value] : c.variables(root.path())) {
            if (value) ::setenv(name.c_str(), value->c_str(), 1);
            else ::unsetenv(name.c_str());
        }
        const fs::path repo = root.path() / "repo";
        test_support::run_process({"git", "init", "-q", repo.string()});
        test_support::ProcessOptions in_repo;
        in_repo.cwd = repo;

        const auto var = test_support::run_process({"git", "var", "GIT_AUTHOR_IDENT"}, in_repo);
        const std::string git_identity = var.exit_code == 0 ? var.out.substr(0, var.out.find('>') + 1) : "none";
        const auto check = test_support::run_process({"git", "check-attr", "xdgattr", "--", "a.txt"}, in_repo);
        std::string git_attribute = check.out.substr(check.out.rfind(": ") + 2);
        while (!git_attribute.empty() && git_attribute.back() == '\n') git_attribute.pop_back();
        const auto excludes = test_support::run_process({"git", "config", "--path", "core.excludesFile"}, in_repo);
        std::string git_excludes = excludes.exit_code == 0 ? excludes.out : "none";
        while (!git_excludes.empty() && git_excludes.back() == '\n') git_excludes.pop_back();

        // libgit2 must start here, with the variables set.
        if (git_libgit2_init() != 1) {
            std::fprintf(stderr, "libgit2 was started before the variables were set\n");
            std::_Exit(2);
        }
        git_libgit2_shutdown();
        git_logic::repository::ensure_libgit2();
        git_repository* handle = nullptr;
        if (git_repository_open(&handle, repo.c_str()) != 0) std::_Exit(3);
        const auto identity = git_logic::commits::commit_identity(handle, git_logic::commits::IdentityRole::Author);
        const std::string our_identity = identity ? identity->name + " <" + identity->email + ">" : "none";
        const char* value = nullptr;
        std::string our_attribute = "unspecified";
        if (git_attr_get(&value, handle, GIT_ATTR_CHECK_FILE_THEN_INDEX, "a.txt", "xdgattr") == 0 && value != nullptr)
            our_attribute = GIT_ATTR_IS_TRUE(value) ? "set" : GIT_ATTR_IS_FALSE(value) ? "unset" : value;
        git_config* config = nullptr;
        std::string our_excludes = "none";
        if (git_repository_config_snapshot(&config, handle) == 0) {
            our_excludes = git_logic::config::path_setting(config, "core.excludesFile").value_or("none");
            git_config_free(config);
        }
        git_repository_free(handle);

        if (our_identity != git_identity || our_attribute != git_attribute || our_excludes != git_excludes) {
            std::fprintf(stderr,
                         "identity: git '%s', ours '%s'; attribute: git '%s', ours '%s'; excludes file: git '%s', "
                         "ours '%s'\n",
                         git_identity.c_str(), our_identity.c_str(), git_attribute.c_str(), our_attribute.c_str(),
                         git_excludes.c_str(), our_excludes.c_str());
            code = 1;
        } else {
            std::fprintf(stderr, "agrees with git\n");
        }
    }
    std::exit(code);
}

// Each case in a child forked from this process, one after another; exits 0 when every case
// agreed with git. Run as a death test: gtest starts this process afresh for the test alone, so
// libgit2 has not started here, and each forked child starts it under its own variables. (A
// fresh process for each case would cost a start of this whole test executable each time: seconds
// under the sanitizers on a crowded machine.)
[[noreturn]] void compare_every_configuration_with_git(const std::vector<ConfigEnvironmentCase>& cases) {
    int failed = 0;
    for (const auto& c : cases) {
        std::fflush(nullptr);
        const pid_t child = ::fork();
        if (child < 0) {
            std::fprintf(stderr, "%s: no process for the case\n", c.name);
            std::_Exit(2);
        }
        if (child == 0) compare_configuration_with_git(c);
        int status = 0;
        while (::waitpid(child, &status, 0) < 0) {
            if (errno != EINTR) std::_Exit(2);
        }
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            if (WIFEXITED(status)) std::fprintf(stderr, "%s: failed (exit code %d)\n", c.name, WEXITSTATUS(status));
            else std::fprintf(stderr, "%s: failed (signal %d)\n", c.name, WTERMSIG(status));
            ++failed;
        }
    }
    std::exit(failed == 0 ? 0 : 1);
}

}  // namespace

// libgit2 reads the configuration files git reads under GIT_CONFIG_GLOBAL, GIT_CONFIG_SYSTEM and
// GIT_CONFIG_NOSYSTEM, and no others: an identity that only ~/.gitconfig (or the XDG file) holds
// is not used where git has none; the XDG attributes file is read in every case, as by git.
TEST(Libgit2RuntimeDeathTest, ConfigurationFilesFollowGitsVariables) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    using Vars = std::map<std::string, std::optional<std::string>>;
    const auto xdg = [](const fs::path& root) { return (root / "xdg").string(); };
    const std::vector<ConfigEnvironmentCase> cases{
        {"no variable: ~/.gitconfig over the XDG file",
         [&](const fs::path& r) { return Vars{{"XDG_CONFIG_HOME", xdg(r)}, {"GIT_CONFIG_NOSYSTEM", "1"}}; }},
        {"GIT_CONFIG_GLOBAL=/dev/null: neither ~/.gitconfig nor the XDG file",
         [&](const fs::path& r) {
             return Vars{{"XDG_CONFIG_HOME", xdg(r)}, {"GIT_CONFIG_GLOBAL", "/dev/null"}, {"GIT_CONFIG_NOSYSTEM", "1"}};
         }},
        {"GIT_CONFIG_GLOBAL empty",
         [&](const fs::path& r) {
             return Vars{{"XDG_CONFIG_HOME", xdg(r)}, {"GIT_CONFIG_GLOBAL", ""}, {"GIT_CONFIG_NOSYSTEM", "true"}};
         }},
        {"GIT_CONFIG_GLOBAL names a file without an identity",
         [&](const fs::path& r) {
             return Vars{{"XDG_CONFIG_HOME", xdg(r)},
                         {"GIT_CONFIG_GLOBAL", (r / "named/plain.gitconfig").string()},
                         {"GIT_CONFIG_NOSYSTEM", "1"}};
         }},
        {"GIT_CONFIG_GLOBAL names a file with an identity",
         [&](const fs::path& r) {
             return Vars{{"GIT_CONFIG_GLOBAL", (r / "named/other.gitconfig").string()}, {"GIT_CONFIG_NOSYSTEM", "1"}};
         }},
        {"GIT_CONFIG_GLOBAL names a file whose identity comes from a relative include",
         [&](const fs::path& r) {
             return Vars{{"GIT_CONFIG_GLOBAL", (r / "named/includer.gitconfig").string()}, {"GIT_CONFIG_NOSYSTEM", "1"}};
         }},
        {"GIT_CONFIG_GLOBAL names a missing file",
         [&](const fs::path& r) {
             return Vars{{"GIT_CONFIG_GLOBAL", (r / "named/missing.gitconfig").string()}, {"GIT_CONFIG_NOSYSTEM", "1"}};
         }},
        {"GIT_CONFIG_SYSTEM names a file with an identity",
         [&](const fs::path& r) {
             return Vars{{"GIT_CONFIG_GLOBAL", "/dev/null"}, {"GIT_CONFIG_SYSTEM", (r / "named/system.gitconfig").string()}};
         }},
        {"GIT_CONFIG_NOSYSTEM over GIT_CONFIG_SYSTEM",
         [&](const fs::path& r) {
             return Vars{{"GIT_CONFIG_GLOBAL", "/dev/null"},
                         {"GIT_CONFIG_SYSTEM", (r / "named/system.gitconfig").string()},
                         {"GIT_CONFIG_NOSYSTEM", "yes"}};
         }},
        {"GIT_CONFIG_NOSYSTEM=0 reads GIT_CONFIG_SYSTEM",
         [&](const fs::path& r) {
             return Vars{{"GIT_CONFIG_GLOBAL", "/dev/null"},
                         {"GIT_CONFIG_SYSTEM", (r / "named/system.gitconfig").string()},
                         {"GIT_CONFIG_NOSYSTEM", "0"}};
         }},
    };
    EXPECT_EXIT(compare_every_configuration_with_git(cases), ::testing::ExitedWithCode(0), "");
}

namespace {

std::set<std::string> config_folders(const fs::path& parent) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(parent))
        if (entry.path().filename().string().starts_with("stravel-git-config-")) names.insert(entry.path().filename());
    return names;
}

// A child that starts libgit2 under the overriding variables, does `then`, and ends: by _exit
// (its folder left behind, as by a kill) unless `ends_normally`. It is waited for unless `wait`
// is false.
pid_t start_child(const std::function<void()>& then, bool wait = true, bool ends_normally = false) {
    std::fflush(nullptr);
    const pid_t child = ::fork();
    if (child == 0) {
        git_libgit2_init();
        auto paths = git_logic::config::ConfigSearchPaths::apply_from_environment();
        then();
        if (ends_normally) paths.reset();
        else (void)paths.release();
        std::_Exit(0);
    }
    int status = 0;
    if (wait)
        while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
    return child;
}

[[noreturn]] void folders_of_ended_processes_are_removed(const fs::path& parent) {
    ::setenv("XDG_RUNTIME_DIR", parent.c_str(), 1);
    ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    int failed = 0;
    const auto expect = [&](bool ok, const char* what) {
        if (!ok) {
            std::fprintf(stderr, "%s\n", what);
            ++failed;
        }
    };
    // A process still running holds its folder.
    int ready[2], hold[2];
    if (::pipe(ready) != 0 || ::pipe(hold) != 0) std::_Exit(2);
    const pid_t running = start_child(
        [&] {
            ::close(hold[1]);
            char c = 1;
            (void)!::write(ready[1], &c, 1);
            while (::read(hold[0], &c, 1) > 0) {
            }
        },
        false);
    ::close(hold[0]);
    char c = 0;
    if (::read(ready[0], &c, 1) != 1) std::_Exit(2);
    const auto running_folder = config_folders(parent);
    expect(running_folder.size() == 1, "the running process has a folder");

    // A process killed while it ran (or ended by _exit) leaves its folder.
    start_child([] {});
    const auto both = config_folders(parent);
    expect(both.size() == 2, "the ended process left its folder");
    std::set<std::string> killed;
    std::set_difference(both.begin(), both.end(), running_folder.begin(), running_folder.end(),
                        std::inserter(killed, killed.end()));
    if (killed.size() != 1) std::exit(1);

    // The next start removes the ended process's folder and leaves the running one's.
    start_child([] {});
    const auto after = config_folders(parent);
    expect(!after.contains(*killed.begin()), "the next start removed the ended process's folder");
    expect(after.contains(*running_folder.begin()), "the running process's folder is kept");
    expect(after.size() == 2, "the next start has a folder of its own");

    // Once nothing runs, a start that ends normally leaves no folder at all.
    ::close(hold[1]);
    int status = 0;
    while (::waitpid(running, &status, 0) < 0 && errno == EINTR) {
    }
    start_child([] {}, true, true);
    expect(config_folders(parent).empty(), "no folder is left once every process ended");
    // std::exit unwinds nothing: the test's own folder goes here.
    std::error_code ec;
    fs::remove_all(parent, ec);
    std::exit(failed == 0 ? 0 : 1);
}

}  // namespace

// The private configuration folders of processes that ended without removing them (killed, or
// ended by _exit) are removed by the next start, never one of a process still running.
TEST(Libgit2RuntimeDeathTest, ConfigurationFoldersOfEndedProcessesAreRemoved) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    test_support::TempDir parent("stravel-runtime-dir");
    EXPECT_EXIT(folders_of_ended_processes_are_removed(parent.path()), ::testing::ExitedWithCode(0), "");
}
