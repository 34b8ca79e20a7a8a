// The page files embedded at build time and the page scheme that serves them.
#include <gtest/gtest.h>

#include <brotli/encode.h>

#include <string>

#include "app/host/csp_hash.hpp"
#include "app/host/embedded_assets.hpp"

using namespace app::host;

namespace {

// Compresses text into a stream like those the asset table holds, so that the tests can build
// their own entries.
std::string brotli(const std::string& text) {
    // `size` goes into the encoder as the room available and comes back as the number of bytes
    // written.
    std::size_t size = BrotliEncoderMaxCompressedSize(text.size()) + 16;
    std::string out(size, '\0');
    EXPECT_TRUE(BrotliEncoderCompress(5, 22, BROTLI_MODE_GENERIC, text.size(),
                                      reinterpret_cast<const std::uint8_t*>(text.data()), &size,
                                      reinterpret_cast<std::uint8_t*>(out.data())));
    // Cuts off the unused zero bytes, which would otherwise count as part of the compressed data.
    out.resize(size);
    return out;
}

}  // namespace

TEST(CspHash, EmptyScriptHasTheWellKnownValue) {
    // The single quotes belong to the result, because a policy takes a hash source only in quotes.
    EXPECT_EQ(csp_script_hash(""), "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='");
}

// A two-file table built by hand, independent of the page build. The table refers to the fixture's
// arrays rather than copying them, which lets a test damage an entry after SetUp.
class FakeTable : public ::testing::Test {
protected:
    void SetUp() override {
        // The compressed bytes are kept in members because the entries below hold bare pointers
        // into them; locals would be gone before the test body ran.
        html_ = brotli(html_text_);
        js_ = brotli(js_text_);
        // Each entry carries both lengths: the compressed bytes stored and the size of the text
        // they unpack to.
        files_[0] = {"/assets/index.js", reinterpret_cast<const unsigned char*>(js_.data()), js_.size(), js_text_.size()};
        files_[1] = {"/index.html", reinterpret_cast<const unsigned char*>(html_.data()), html_.size(), html_text_.size()};
        table_ = AssetTable{files_, global_, pages_};
    }
    std::string html_text_ = "<!doctype html><div id=\"root\"></div><script type=\"module\" src=\"/assets/index.js\"></script>";
    std::string js_text_ = "console.log('hi')";
    std::string html_, js_;
    EmbeddedFile files_[2];
    std::string_view global_[1] = {"'sha256-AAAA'"};
    std::string_view page_hashes_[1] = {"'sha256-BBBB'"};
    PageScriptHashes pages_[1] = {{"/index.html", page_hashes_}};
    AssetTable table_;
};

TEST_F(FakeTable, EntryPageCarriesThePolicyWithBothHashes) {
    // The root and the empty path must both give the entry page, policy included, just as its full
    // name does.
    for (std::string_view path : {"/index.html", "/", ""}) {
        auto r = handle_page_request(table_, path);
        ASSERT_EQ(r.status, 200) << path;
        EXPECT_EQ(r.content_type(), "text/html");
        EXPECT_EQ(r.body, html_text_);
        auto csp = std::string(r.header("Content-Security-Policy"));
        EXPECT_NE(csp.find("default-src 'self'"), std::string::npos) << csp;
        // Checks the order as well: 'self', then the hash shared by all pages, then the one listed
        // for this page.
        EXPECT_NE(csp.find("script-src 'self' 'sha256-AAAA' 'sha256-BBBB'"), std::string::npos) << csp;
        EXPECT_NE(csp.find("connect-src 'self' diff: diff://localhost"), std::string::npos) << csp;
        EXPECT_NE(csp.find("img-src 'self' asset: asset://localhost data:"), std::string::npos) << csp;
        EXPECT_NE(csp.find("style-src 'self' 'unsafe-inline'"), std::string::npos) << csp;
    }
}

TEST_F(FakeTable, ModuleIsServedAsJavaScriptWithoutPolicy) {
    auto r = handle_page_request(table_, "/assets/index.js");
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.content_type(), "text/javascript");
    EXPECT_EQ(r.body, js_text_);
    // An absent header reads as empty, so this shows that the policy goes out with the page but
    // not with the module.
    EXPECT_TRUE(r.header("Content-Security-Policy").empty());
}

TEST_F(FakeTable, UnknownPathAndDamagedStreamAreAnsweredNotCrashed) {
    EXPECT_EQ(handle_page_request(table_, "/missing.js").status, 404);
    // Paths are matched as written. If the dots were resolved, this would find the entry page and
    // answer 200.
    EXPECT_EQ(handle_page_request(table_, "/assets/../index.html").status, 404);
    // Half a stream can't be unpacked to its end, so the answer must be an error and not the part
    // that did decode. The copy is a local that lives until the request below is done.
    std::string broken = js_.substr(0, js_.size() / 2);
    files_[0].data = reinterpret_cast<const unsigned char*>(broken.data());
    files_[0].compressed_size = broken.size();
    EXPECT_EQ(handle_page_request(table_, "/assets/index.js").status, 500);
}

TEST(MimeTypes, ByExtension) {
    EXPECT_EQ(mime_type_for("/a.html"), "text/html");
    EXPECT_EQ(mime_type_for("/a/b.js"), "text/javascript");
    EXPECT_EQ(mime_type_for("/x.css"), "text/css");
    EXPECT_EQ(mime_type_for("/logo.svg"), "image/svg+xml");
    // A path without an extension falls back to the type for plain bytes.
    EXPECT_EQ(mime_type_for("/blob"), "application/octet-stream");
}

// The table generated from the real page build.
TEST(EmbeddedPage, EntryPageModuleAndHashesComeFromThePageBuild) {
    const AssetTable& table = embedded_page_assets();
    // Stops here with a clear message, since the checks below make no sense without a built page.
    ASSERT_NE(find_asset(table, "/index.html"), nullptr) << "the page was not built before the executable";
    auto page = handle_page_request(table, "/index.html");
    ASSERT_EQ(page.status, 200);
    EXPECT_NE(page.body.find("id=\"root\""), std::string::npos);
    // Every script the page names is in the table, served as JavaScript, and its hash is in the policy.
    std::string csp(page.header("Content-Security-Policy"));
    std::size_t pos = 0;
    int modules = 0;
    while ((pos = page.body.find("src=\"", pos)) != std::string::npos) {
        // Steps over the five characters of the match, which also keeps the next search from
        // finding the same place again.
        pos += 5;
        std::string src = page.body.substr(pos, page.body.find('"', pos) - pos);
        if (!src.ends_with(".js")) continue;
        // Table paths start with a slash, so a relative "./assets/x.js" becomes "/assets/x.js" by
        // dropping the dot.
        if (src.starts_with("./")) src.erase(0, 1);
        auto module = handle_page_request(table, src);
        ASSERT_EQ(module.status, 200) << src;
        EXPECT_EQ(module.content_type(), "text/javascript");
        // The hash is taken from the unpacked body, the text a browser would hash, and not from
        // the compressed bytes.
        EXPECT_NE(csp.find(csp_script_hash(module.body)), std::string::npos) << csp;
        ++modules;
    }
    // Also keeps the loop honest: with no script found, none of its checks would have run.
    EXPECT_EQ(modules, 1);
    // The page's own (empty) script element.
    EXPECT_NE(csp.find(csp_script_hash("")), std::string::npos) << csp;
    // Compressed: the table is smaller than the files it holds.
    std::size_t packed = 0, plain = 0;
    for (const auto& f : table.files) {
        packed += f.compressed_size;
        plain += f.size;
    }
    // Only the totals are compared, since a very small file can grow when compressed.
    EXPECT_LT(packed, plain);
}
