#include <git2.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "git_logic/libgit2_runtime.hpp"
#include "test_support/process.hpp"
#include "test_support/temp_repo.hpp"

TEST(Libgit2Runtime, OpensRepositoryBuiltByGit) {
    git_logic::ensure_libgit2();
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
        if (port_.empty()) throw std::runtime_error("openssl s_server did not start");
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
    git_logic::ensure_libgit2();
    const std::string bundle = git_logic::deferred_tls_certificate_file();
    ASSERT_FALSE(bundle.empty()) << "libgit2 is expected to be built with mbedTLS and a CA bundle";
    EXPECT_TRUE(std::filesystem::is_regular_file(bundle)) << bundle;

    LoopbackTlsServer server;
    // No certificates yet: the handshake happens and nothing is trusted.
    EXPECT_EQ(certificate_trusted(server.url()), std::optional<bool>(false));

    // Certificates loaded after the start reach mbedTLS.
    ASSERT_EQ(git_libgit2_opts(GIT_OPT_SET_SSL_CERT_LOCATIONS, server.ca_file().c_str(), nullptr), 0);
    EXPECT_EQ(certificate_trusted(server.url()), std::optional<bool>(true));

    // A transfer's set-up loads the system bundle in place of them; the test CA is not in it.
    git_logic::ensure_transfer_runtime();
    EXPECT_EQ(certificate_trusted(server.url()), std::optional<bool>(false));
}
