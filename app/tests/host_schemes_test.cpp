// The diff and asset URI schemes.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "app/host/asset_scheme.hpp"
#include "app/host/diff_scheme.hpp"

using namespace app::host;
namespace fs = std::filesystem;

TEST(DiffScheme, AnswersPayloadAndErrorsWithTheirHeaders) {
    // std::less<> lets find take the string_view without building a string. The explicit length 5
    // keeps the leading NUL, where a plain C string would end, so the test shows that binary
    // bodies pass unchanged.
    std::map<std::string, std::string, std::less<>> blobs{{"abc-123", std::string("\0\1bin", 5)}};
    DiffBlobLookup lookup = [&](std::string_view id) -> std::optional<std::string> {
        auto it = blobs.find(id);
        if (it == blobs.end()) return std::nullopt;
        return it->second;
    };
    auto ok = handle_diff_request("localhost", "/abc-123", lookup);
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(ok.body, std::string("\0\1bin", 5));
    ASSERT_EQ(ok.headers.size(), 3u);
    EXPECT_EQ(ok.headers[0], (std::pair<std::string, std::string>{"Access-Control-Allow-Origin", "*"}));
    EXPECT_EQ(ok.headers[1], (std::pair<std::string, std::string>{"Content-Type", "application/octet-stream"}));
    EXPECT_EQ(ok.headers[2], (std::pair<std::string, std::string>{"Cache-Control", "no-cache"}));
    EXPECT_EQ(handle_diff_request("localhost", "///abc-123", lookup).status, 200);  // every leading slash goes

    struct Case {
        std::string path;
        int status;
        std::string body;
    };
    // Only leading slashes are stripped, so a trailing one stays part of the id and the lookup
    // misses. These error answers carry the content type alone, without the cross-origin and cache
    // headers of a found blob.
    for (const auto& c : std::vector<Case>{{"/", 400, "Missing blob UUID"},
                                           {"", 400, "Missing blob UUID"},
                                           {"/nope", 404, "Blob 'nope' not found or evicted"},
                                           {"/abc-123/", 404, "Blob 'abc-123/' not found or evicted"}}) {
        auto r = handle_diff_request("localhost", c.path, lookup);
        EXPECT_EQ(r.status, c.status) << c.path;
        EXPECT_EQ(r.body, c.body) << c.path;
        ASSERT_EQ(r.headers.size(), 1u);
        EXPECT_EQ(r.content_type(), "text/plain");
    }
    // A lookup with no function behind it is answered with status 500 instead of being called.
    auto no_state = handle_diff_request("localhost", "/abc-123", DiffBlobLookup{});
    EXPECT_EQ(no_state.status, 500);
    EXPECT_EQ(no_state.body, "Internal server error");
}

// Builds a folder tree on the real disk for each test: acceptable files inside avatars, and others
// that differ from them in one respect, such as name, content or place, so that a refusal points
// at a single rule. The get helper encodes an absolute path and sends it through the handler.
class AssetScheme : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and the test's name keep parallel runs apart; remove_all clears what an
        // earlier run with the same id may have left.
        root_ = fs::temp_directory_path() / ("stravel-asset-" + std::to_string(::getpid()) + "-" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root_);
        avatars_ = root_ / "app" / "avatars";
        fs::create_directories(avatars_ / "sub");
        write(avatars_ / "a.png", png_);
        write(avatars_ / "sub" / "b.PNG", png_);
        write(avatars_ / "fake.png", "GIF89a not a png");
        write(avatars_ / "a.txt", png_);
        write(root_ / "app" / "settings.png", png_);  // beside the avatars folder
        write(root_ / "outside.png", png_);
        fs::create_symlink(root_ / "outside.png", avatars_ / "link-out.png");
        fs::create_symlink(avatars_ / "a.png", avatars_ / "link-in.png");
        fs::create_directory(avatars_ / "dir.png");
    }
    void TearDown() override { fs::remove_all(root_); }
    // The temporary stream closes at the end of the statement, so the bytes are written out before
    // the next step.
    static void write(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }
    // The URL path the page's convertFileSrc makes: "/" + the encoded absolute path.
    static std::string url_path(const std::string& file) {
        std::string out = "/";
        // Unsigned, because isalnum is undefined for negative values and a negative char would
        // print as more than two hex digits. A path starting with /tmp becomes /%2Ftmp.
        for (unsigned char c : file) {
            if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
                out += static_cast<char>(c);
            } else {
                char buf[4];
                std::snprintf(buf, sizeof buf, "%%%02X", c);
                out += buf;
            }
        }
        return out;
    }
    SchemeResponse get(const std::string& file) { return handle_asset_request("GET", "localhost", url_path(file), avatars_); }

    // The eight-byte PNG signature followed by text that is no image; serving it with status 200
    // shows that the data after the signature need not be valid.
    std::string png_ = std::string("\x89PNG\r\n\x1a\n", 8) + "rest-of-image";
    fs::path root_, avatars_;
};

TEST_F(AssetScheme, ServesRegularPngFilesInsideAvatars) {
    // The suffix may be in upper case, and a link or a .. is accepted when it resolves to a file
    // still inside the folder.
    for (auto p : {avatars_ / "a.png", avatars_ / "sub" / "b.PNG", avatars_ / "link-in.png",
                   avatars_ / "sub" / ".." / "a.png"}) {
        auto r = get(p.string());
        EXPECT_EQ(r.status, 200) << p;
        EXPECT_EQ(r.content_type(), "image/png");
        EXPECT_EQ(r.body, png_);
    }
}

TEST_F(AssetScheme, RefusesEverythingElse) {
    struct Case {
        std::string path;
        int status;
    };
    const std::string a = avatars_.string();
    // In this table 404 appears only for a missing name inside the folder. A missing name outside
    // gets 403 like an existing one, so the answer does not tell whether an outside file exists.
    for (const auto& c : std::vector<Case>{
             {a + "/../settings.png", 403},          // "../" out of the folder
             {a + "/sub/../../settings.png", 403},
             {(root_ / "outside.png").string(), 403},
             {a + "/link-out.png", 403},              // symbolic link to a file outside
             {a + "/fake.png", 403},                  // not PNG data
             {a + "/a.txt", 403},                     // not a .png name
             {a + "/dir.png", 403},                   // a folder
             {a, 403},                                // the folder itself
             {"/etc/passwd", 403},
             {"avatars/a.png", 403},                  // relative
             {a + "/missing.png", 404},
             {(root_ / "missing.png").string(), 403}, // outside: refused before the disk is asked
         }) {
        EXPECT_EQ(get(c.path).status, c.status) << c.path;
    }
    // First a malformed escape, then a path that is good up to an encoded NUL, where a C file call
    // would stop and open a.png.
    EXPECT_EQ(handle_asset_request("GET", "localhost", "/%zz", avatars_).status, 403);
    EXPECT_EQ(handle_asset_request("GET", "localhost", url_path(a + "/a.png") + "%00", avatars_).status, 403);
    EXPECT_EQ(handle_asset_request("POST", "localhost", url_path(a + "/a.png"), avatars_).status, 405);
    EXPECT_EQ(handle_asset_request("GET", "localhost", url_path(a + "/a.png"), root_ / "no-such-folder").status, 404);
}

// A second name makes a file inside the folder the same file as one elsewhere (a hard link
// passes every path check), so such files are refused.
TEST_F(AssetScheme, RefusesFilesWithMoreThanOneHardLink) {
    fs::create_hard_link(root_ / "outside.png", avatars_ / "hard.png");
    EXPECT_EQ(get((avatars_ / "hard.png").string()).status, 403);
    // The twin raises the link count of a.png to two, so even a second name inside the folder gets
    // it refused. Removing the twin brings the count back to one and the file is served again, so
    // an earlier refusal does not stick.
    fs::create_hard_link(avatars_ / "a.png", avatars_ / "twin.png");
    EXPECT_EQ(get((avatars_ / "a.png").string()).status, 403);
    fs::remove(avatars_ / "twin.png");
    EXPECT_EQ(get((avatars_ / "a.png").string()).status, 200);
}

// Both schemes answer only their own host.
TEST_F(AssetScheme, OnlyTheOwnHostIsServed) {
    const std::string a = url_path((avatars_ / "a.png").string());
    // This lookup finds every id, so a 404 from the diff scheme below can only come from the host
    // check.
    DiffBlobLookup lookup = [](std::string_view) -> std::optional<std::string> { return std::string("payload"); };
    for (const std::string host : {"localhost", "LOCALHOST"}) {
        EXPECT_EQ(handle_asset_request("GET", host, a, avatars_).status, 200) << host;
        EXPECT_EQ(handle_diff_request(host, "/id", lookup).status, 200) << host;
    }
    for (const std::string host : {"", "example.com", "localhost.example.com", "127.0.0.1", "localhost:80"}) {
        EXPECT_EQ(handle_asset_request("GET", host, a, avatars_).status, 404) << host;
        EXPECT_EQ(handle_diff_request(host, "/id", lookup).status, 404) << host;
    }
    struct Case {
        std::string uri;
        std::optional<std::string> host;
    };
    // Text before an @ is user information and not the host, and the query does not count either.
    // The host comes back in lower case. An empty host is a value of its own, while no value means
    // that the address could not be parsed, as with the unclosed bracket.
    for (const auto& c : std::vector<Case>{{"diff://localhost/abc", "localhost"},
                                           {"asset://LocalHost/%2Fa.png", "localhost"},
                                           {"diff://localhost@evil.example/abc", "evil.example"},
                                           {"diff://evil.example/abc?x=localhost", "evil.example"},
                                           {"diff:///abc", ""},
                                           {"diff://[::1/abc", std::nullopt}}) {
        EXPECT_EQ(uri_host(c.uri), c.host) << c.uri;
    }
}

// Both the request and the configured folder go through the link, and they have to be resolved
// alike before they are compared. Resolving only one side would set app-link against app and
// refuse the file.
TEST_F(AssetScheme, AvatarsFolderReachedThroughASymlinkStillWorks) {
    fs::create_symlink(root_ / "app", root_ / "app-link");
    auto r = handle_asset_request("GET", "localhost", url_path((root_ / "app-link" / "avatars" / "a.png").string()),
                                  root_ / "app-link" / "avatars");
    EXPECT_EQ(r.status, 200);
}

TEST(PercentDecode, DecodesAndRejectsMalformedEscapes) {
    EXPECT_EQ(percent_decode("%2Fhome%2Fa%20b.png"), "/home/a b.png");
    EXPECT_EQ(percent_decode("plain"), "plain");
    // An escape needs two hex digits: here one is cut short, one has none, and g is not a hex
    // digit.
    EXPECT_FALSE(percent_decode("%2").has_value());
    EXPECT_FALSE(percent_decode("%").has_value());
    EXPECT_FALSE(percent_decode("%g0").has_value());
}
