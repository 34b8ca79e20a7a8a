// Avatars: pictures served by a loopback HTTP server, fetched through get_avatar_data, resized to
// 64 x 64 and cached under the BLAKE3 name of their URL.
#include <gtest/gtest.h>
#include <vips/vips8>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>

#include "app/commands/repository_commands.hpp"
#include "app/logging.hpp"
#include "app/persistence/avatar_image.hpp"
#include "app/persistence/blake3.hpp"
#include "app/state_management/global_state.hpp"
#include "test_support/fake_http_server.hpp"
#include "test_support/hang_guard.hpp"
#include "test_support/log_capture.hpp"
#include "test_support/stalling_server.hpp"
#include "test_support/temp_repo.hpp"

namespace fs = std::filesystem;
namespace sc = shared_contracts;
namespace sm = app::state_management;
namespace ts = test_support;

namespace {

// A picture of `width` x `height` whose left half is `left` and right half `right` (RGB or
// RGBA colours), encoded by libvips as `suffix` (".png", ".jpg", ".gif").
std::string picture(int width, int height, std::vector<double> left, std::vector<double> right,
                    const char* suffix) {
    // The colour's length sets the band count, 3 for RGB and 4 for RGBA, so both colours are
    // expected to have the same length.
    const int bands = static_cast<int>(left.size());
    vips::VImage l = vips::VImage::black(width / 2, height, vips::VImage::option()->set("bands", bands)) + left;
    // The right half takes what the division leaves over, so an odd width is kept whole: 5 gives
    // halves of 2 and 3.
    vips::VImage r = vips::VImage::black(width - width / 2, height, vips::VImage::option()->set("bands", bands)) + right;
    // Adding a colour turns the black image into floats; the cast brings it back to 8 bits per
    // band before encoding.
    vips::VImage image = l.join(r, VIPS_DIRECTION_HORIZONTAL).cast(VIPS_FORMAT_UCHAR);
    // Retags the bands as colour without changing a pixel, since an image built from black carries
    // no sRGB mark of its own.
    image = image.copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
    void* buffer = nullptr;
    std::size_t size = 0;
    image.write_to_buffer(suffix, &buffer, &size);
    // libvips hands over a buffer allocated with GLib, so the bytes are copied out first and the
    // buffer then released with g_free, not free or delete.
    std::string bytes(static_cast<const char*>(buffer), size);
    g_free(buffer);
    return bytes;
}

// A GIF of two 8 x 8 frames: red, then green.
std::string two_frame_gif() {
    vips::VImage red = (vips::VImage::black(8, 8, vips::VImage::option()->set("bands", 3)) + std::vector<double>{255, 0, 0});
    vips::VImage green = (vips::VImage::black(8, 8, vips::VImage::option()->set("bands", 3)) + std::vector<double>{0, 255, 0});
    vips::VImage strip = red.join(green, VIPS_DIRECTION_VERTICAL).cast(VIPS_FORMAT_UCHAR);
    strip = strip.copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
    // The strip is 8 wide and 16 high; a page height of 8 makes the GIF writer cut it into two
    // frames. Without it the file would hold one tall picture.
    strip.set("page-height", 8);
    void* buffer = nullptr;
    std::size_t size = 0;
    strip.write_to_buffer(".gif", &buffer, &size);
    std::string bytes(static_cast<const char*>(buffer), size);
    g_free(buffer);
    return bytes;
}

// Random access lets the tests read points in whatever order they like; a sequential image can
// only be read from top to bottom.
vips::VImage load_png(const std::string& path) {
    return vips::VImage::new_from_file(path.c_str(), vips::VImage::option()->set("access", VIPS_ACCESS_RANDOM));
}

// Gives one value per band. The cast only lets callers pass a const image; reading a point does
// not alter it.
std::vector<double> pixel(const vips::VImage& image, int x, int y) { return const_cast<vips::VImage&>(image).getpoint(x, y); }

// The application's command path on a temporary folder, with a local HTTP server for the pictures.
// Members are destroyed in reverse order, so the folder, declared first, goes last, after the
// state and the server that were created after it.
struct Backend {
    ts::TempDir dir{"avatars"};
    sm::GlobalAppStateHandle state;
    app::host::CommandDispatcher dispatcher;
    ts::FakeHttpServer server;

    // Builds the services on a fresh store below the temporary folder, then registers the
    // repository commands, so that the tests reach get_avatar_data by its name through the
    // dispatcher.
    Backend() {
        auto persistence = *app::persistence::PersistenceService::create_at(dir.path() / "app");
        auto [tx, rx] = sm::make_state_signal_channel();
        auto services = std::make_shared<sm::AppServices>(persistence, std::move(tx), std::move(rx));
        state = sm::make_global_app_state(services);
        app::commands::install_repository_commands(dispatcher, state);
    }
    // Commands work on the state, so they are joined before the repository manager is shut down. A
    // test may have joined the dispatcher already; the call is then made a second time here.
    ~Backend() {
        dispatcher.join();
        state->repository_manager->shutdown_all();
    }
    // One profile per (login, avatar URL).
    void profiles(const std::vector<std::pair<std::string, std::string>>& logins_and_urls) {
        sc::AuthorProfiles profiles;
        for (const auto& [login, url] : logins_and_urls)
            profiles.push_back(sc::AuthorProfile{"github", login, std::nullopt, {login + "@example.com"}, url});
        ASSERT_TRUE(state->services->persistence->save_author_profiles(profiles).has_value());
        // The reload comes after the save, so that the author cache takes in the rows just stored.
        state->services->reload_author_cache();
    }
    std::string url(const std::string& path) const { return server.origin() + path; }
    // Runs the command as a blocking call and returns its reply as JSON text: a path comes back in
    // quotes, a missing picture as null, and a failed command starts with "ERR ", so it can't be
    // mistaken for either.
    std::string avatar(const std::string& email, const std::string& name = "") {
        std::promise<app::host::CommandReply> reply;
        app::host::CommandCall call;
        call.name = "get_avatar_data";
        call.args = {{"authorEmail", email}, {"authorName", name}};
        call.respond = [&reply](app::host::CommandReply r) { reply.set_value(std::move(r)); };
        EXPECT_TRUE(dispatcher.dispatch(std::move(call)));
        // The promise lives in this stack frame and the callback holds a reference to it; waiting
        // here keeps the frame alive until the reply has come.
        auto r = reply.get_future().get();
        return (r.ok ? "" : "ERR ") + boost::json::serialize(r.value);
    }
    // Works out the expected path from the URL alone, apart from the command, so a change to the
    // naming scheme makes the tests fail.
    fs::path cache_file(const std::string& url) const {
        return state->services->persistence->avatars_dir() / (app::persistence::blake3_hex(url) + "_64x64.png");
    }
    // Counts every entry in the folder, whatever its name, so a leftover temporary file shows up
    // as well.
    std::size_t avatar_files() const {
        return static_cast<std::size_t>(std::distance(fs::directory_iterator(state->services->persistence->avatars_dir()),
                                                      fs::directory_iterator()));
    }
};

// Serialized the same way as the reply, so characters that JSON escapes in a path compare equal.
std::string quoted(const fs::path& p) { return boost::json::serialize(boost::json::string(p.string())); }

}  // namespace

TEST(Avatar, PicturesOfEachFormatBecome64By64PngsNamedByTheUrlsBlake3) {
    Backend backend;
    ts::ScopedLogCapture capture({&app::target_logger("git_stravel::commands_repo_read")});
    struct Case {
        const char* login;
        std::string body;
        int bands;
        std::vector<double> left;   // expected at (2, 32)
        std::vector<double> right;  // expected at (61, 32)
    };
    const std::vector<Case> cases = {
        // 128 x 64 squeezed horizontally: both halves stay, each 32 wide.
        {"png", picture(128, 64, {255, 0, 0}, {0, 0, 255}, ".png"), 3, {255, 0, 0}, {0, 0, 255}},
        {"jpeg", picture(16, 16, {200, 30, 30}, {30, 30, 200}, ".jpg"), 3, {200, 30, 30}, {30, 30, 200}},
        {"gif", two_frame_gif(), 4, {255, 0, 0, 255}, {255, 0, 0, 255}},  // the first frame, decoded as RGBA
        {"rgba", picture(300, 90, {10, 200, 10, 128}, {10, 200, 10, 255}, ".png"), 4, {10, 200, 10, 128},
         {10, 200, 10, 255}},
    };
    std::vector<std::pair<std::string, std::string>> profiles;
    for (const auto& c : cases) profiles.push_back({c.login, backend.url(std::string("/") + c.login)});
    backend.profiles(profiles);

    for (const auto& c : cases) {
        SCOPED_TRACE(c.login);
        // Every response claims to be image/png, even for the JPEG and the GIF, so these pictures
        // must decode in spite of a wrong content type.
        backend.server.push({200, c.body, "image/png"});
        const std::string url = backend.url(std::string("/") + c.login);
        EXPECT_EQ(backend.avatar(std::string(c.login) + "@example.com"), quoted(backend.cache_file(url)));
        const auto image = load_png(backend.cache_file(url).string());
        EXPECT_EQ(image.width(), 64);
        EXPECT_EQ(image.height(), 64);
        EXPECT_EQ(image.bands(), c.bands);
        EXPECT_EQ(image.format(), VIPS_FORMAT_UCHAR);
        // The halves meet at column 32. Columns 2 and 61 lie far from that edge, where resampling
        // blends the two colours, so each shows the colour of its own half.
        const auto l = pixel(image, 2, 32);
        const auto r = pixel(image, 61, 32);
        for (int b = 0; b < c.bands; ++b) {
            // The tolerance of 6 leaves room for JPEG loss and for rounding while resizing.
            EXPECT_NEAR(l[b], c.left[b], 6) << "band " << b;
            EXPECT_NEAR(r[b], c.right[b], 6) << "band " << b;
        }
    }
    const auto requests = backend.server.requests();
    ASSERT_EQ(requests.size(), cases.size());
    EXPECT_EQ(requests[0].header("User-Agent"), "Tandrel-App/1.0");
    EXPECT_EQ(capture.count("[Avatar System] Successfully fetched and cached avatar"), cases.size());

    // Cached: the same path again, no request, no log line.
    capture.clear();
    const std::string first_url = backend.url("/png");
    // No profile has this email, so the author is found by name: "  PNG " matches the login "png"
    // once spaces and case are ignored. The server has no response queued for this call.
    EXPECT_EQ(backend.avatar("someone-else@example.com", "  PNG "), quoted(backend.cache_file(first_url)));
    EXPECT_EQ(backend.server.requests().size(), cases.size());
    EXPECT_TRUE(capture.lines().empty());
    EXPECT_EQ(backend.avatar_files(), cases.size());  // no temporary file left
}

// Calls the image step directly, with no dispatcher or download; the URL passed in serves to name
// the file. The low alpha makes a needless resize visible: premultiplied in 8 bits, a colour value
// of 1 at alpha 4 becomes 1 * 4 / 255, about 0.016, and is lost as 0.
TEST(Avatar, A64By64PictureKeepsItsPixels) {
    ts::TempDir dir("avatar-same");
    auto persistence = *app::persistence::PersistenceService::create_at(dir.path());
    const std::string body = picture(64, 64, {1, 2, 3, 4}, {250, 251, 252, 253}, ".png");
    auto path = app::persistence::process_avatar_image("https://example.com/a", body, *persistence);
    ASSERT_TRUE(path.has_value()) << path.error();
    const auto out = load_png(*path);
    const auto in = vips::VImage::new_from_buffer(body.data(), body.size(), "");
    EXPECT_EQ(out.bands(), 4);
    // The largest difference over all pixels and bands. Subtracting gives a signed image, so a
    // darker pixel can't wrap around and hide.
    EXPECT_EQ((out - in).abs().max(), 0.0);
}

TEST(Avatar, NoPictureAnswersNullAndLeavesNoFile) {
    Backend backend;
    ts::ScopedLogCapture capture({&app::target_logger("git_stravel::commands_repo_read")});
    struct Case {
        const char* login;
        ts::CannedResponse response;
        std::string warn_line;
    };
    // The PNG signature alone: followed by filler, it looks like a PNG at the start and then fails
    // while being decoded.
    const std::string png_head("\x89PNG\r\n\x1a\n", 8);
    // Each row stops at a different step. "webp" is a valid picture in a format that is not
    // accepted; "huge" is small in bytes but 5000 pixels wide; "large" is (5 << 20) + 1 = 5242881
    // bytes, one over 5 MiB, and fails as a fetch, before any decoding. Where the decoder's own
    // text would follow, the expected line gives only the beginning.
    const std::vector<Case> cases = {
        {"missing", {404, "not here", "text/plain"}, "[Avatar System] Avatar fetch returned status: 404 Not Found"},
        {"broken", {500, "", "text/plain"}, "[Avatar System] Avatar fetch returned status: 500 Internal Server Error"},
        {"html", {200, "<html><body>Sign in</body></html>", "text/html"},
         "[Avatar System] Failed to process avatar image: Failed to decode image: "},
        {"corrupt", {200, png_head + std::string(200, '\x07'), "image/png"},
         "[Avatar System] Failed to process avatar image: Failed to decode image: "},
        {"webp", {200, picture(16, 16, {1, 2, 3}, {4, 5, 6}, ".webp"), "image/webp"},
         "[Avatar System] Failed to process avatar image: Failed to decode image: unsupported image format"},
        {"huge", {200, picture(5000, 8, {1, 2, 3}, {4, 5, 6}, ".png"), "image/png"},
         "[Avatar System] Failed to process avatar image: Failed to decode image: the picture measures 5000 x 8"},
        {"large", {200, std::string((5u << 20) + 1, 'x'), "image/png"}, "[Avatar System] Failed to fetch avatar: "},
    };
    // This author has a profile but no picture URL, unlike "nobody", who has no profile at all.
    std::vector<std::pair<std::string, std::string>> profiles{{"empty", ""}};
    for (const auto& c : cases) profiles.push_back({c.login, backend.url(std::string("/") + c.login)});
    backend.profiles(profiles);

    // Neither author leads to a download, so null is an ordinary answer here and must leave no
    // warning and no request.
    EXPECT_EQ(backend.avatar("nobody@example.com", "nobody"), "null");
    EXPECT_EQ(backend.avatar("empty@example.com"), "null");
    EXPECT_TRUE(capture.lines().empty());
    EXPECT_TRUE(backend.server.requests().empty());

    for (const auto& c : cases) {
        SCOPED_TRACE(c.login);
        // Cleared for each case, so the count of one below can't be met by a warning from an
        // earlier case.
        capture.clear();
        backend.server.push(c.response);
        EXPECT_EQ(backend.avatar(std::string(c.login) + "@example.com"), "null");
        EXPECT_EQ(capture.count(c.warn_line), 1u) << (capture.lines().empty() ? "" : capture.lines().back());
    }
    EXPECT_EQ(backend.avatar_files(), 0u);
}

TEST(Avatar, OnlyHttpAndHttpsAreFetched) {
    Backend backend;
    ts::ScopedLogCapture capture({&app::target_logger("git_stravel::commands_repo_read")});
    // A real, decodable picture, so that null for the file URL comes from refusing the scheme and
    // not from a missing or broken file.
    const fs::path local = backend.dir.path() / "picture.png";
    {
        // The inner scope closes the stream, so the picture is fully on disk before it is asked
        // for.
        std::ofstream out(local, std::ios::binary);
        out << picture(8, 8, {1, 2, 3}, {4, 5, 6}, ".png");
    }
    // The one queued response is meant for /moved; the file URL does not lead to this server.
    backend.server.push({302, "", ""});
    backend.profiles({{"file", "file://" + local.string()}, {"redirect", backend.url("/moved")}});
    EXPECT_EQ(backend.avatar("file@example.com"), "null");
    EXPECT_EQ(capture.count("[Avatar System] Failed to fetch avatar: "), 1u);
    EXPECT_EQ(backend.avatar("redirect@example.com"), "null");
    EXPECT_EQ(capture.count("[Avatar System] Avatar fetch returned status: 302 Found"), 1u);
    EXPECT_EQ(backend.avatar_files(), 0u);
}

// Rows of one author asking at the same moment: one download, every call answered with its file.
TEST(Avatar, CallsForAUrlBeingDownloadedShareTheOneDownload) {
    // The first call downloads while the server holds back its response; the other two must report
    // that they wait, which releases it. This order guarantees that the calls really overlap.
    Backend backend;
    ts::ScopedLogCapture capture({&app::target_logger("git_stravel::commands_repo_read")});
    constexpr int kCalls = 3;
    std::mutex mutex;
    std::condition_variable cv;
    int waiting = 0;
    std::vector<std::string> answers;
    // The log line is the only sign that a call has joined a running download, so the hook counts
    // those lines and wakes the server's handler.
    capture.sink().set_hook([&](const std::string& line) {
        if (line.find("Waiting for the download of the same picture") == std::string::npos) return;
        std::lock_guard lock(mutex);
        ++waiting;
        cv.notify_all();
    });
    // The picture is sent once the other calls wait for it.
    backend.server.on_request([&](const ts::RecordedRequest&) {
        std::unique_lock lock(mutex);
        // With three calls, two must be waiting. The wait gives up the mutex, so the log hook can
        // take it and count; the time limit keeps the handler from being held forever.
        cv.wait_for(lock, test_support::kHangGuard, [&] { return waiting == kCalls - 1; });
    });
    backend.server.push({200, picture(8, 8, {1, 2, 3}, {4, 5, 6}, ".png"), "image/png"});
    const std::string url = backend.url("/shared");
    backend.profiles({{"shared", url}});
    for (int i = 0; i < kCalls; ++i) {
        app::host::CommandCall call;
        call.name = "get_avatar_data";
        call.args = {{"authorEmail", "shared@example.com"}, {"authorName", ""}};
        call.respond = [&](app::host::CommandReply r) {
            std::lock_guard lock(mutex);
            answers.push_back((r.ok ? "" : "ERR ") + boost::json::serialize(r.value));
            cv.notify_all();
        };
        ASSERT_TRUE(backend.dispatcher.dispatch(std::move(call)));
    }
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(cv.wait_for(lock, test_support::kHangGuard, [&] { return answers.size() == kCalls; }));
        // Read under the mutex, since the callbacks fill the list from other threads. A failed
        // reply would carry "ERR " and break the equality.
        EXPECT_EQ(answers, std::vector<std::string>(kCalls, quoted(backend.cache_file(url))));
    }
    EXPECT_EQ(backend.server.requests().size(), 1u);
    EXPECT_EQ(capture.count("[Avatar System] Fetching avatar from network"), 1u);
}

// Downloads held by a silent host: the answers that need none (an author without a profile, a
// picture already in the folder) come while every download still hangs, and no more downloads
// run at a time than the download lane has threads.
TEST(Avatar, AnswersWithoutADownloadNeverWaitBehindHungDownloads) {
    std::mutex mutex;  // outlives the backend, whose exit answers the downloads
    std::vector<std::string> downloads_answered;
    Backend backend;
    auto silent = ts::StallingServer::silent();
    const std::string host = "http://127.0.0.1:" + std::to_string(silent.port());
    // Twelve downloads against four threads: four hang on the host and eight stay queued behind
    // them.
    constexpr int kHung = 12;
    constexpr int kAtOnce = 4;  // the dispatcher's threads per lane
    std::vector<std::pair<std::string, std::string>> profiles;
    for (int i = 0; i < kHung; ++i) profiles.push_back({"hung" + std::to_string(i), host + "/" + std::to_string(i)});
    // This URL points to the silent host too, so an attempt to download it would hang instead of
    // passing unnoticed.
    profiles.push_back({"cached", host + "/cached"});
    backend.profiles(profiles);
    // The file is put under its cache name by hand, so the command finds it without any download.
    const fs::path cached = backend.cache_file(host + "/cached");
    {
        std::ofstream out(cached, std::ios::binary);
        out << picture(8, 8, {1, 2, 3}, {4, 5, 6}, ".png");
    }

    for (int i = 0; i < kHung; ++i) {
        app::host::CommandCall call;
        call.name = "get_avatar_data";
        call.args = {{"authorEmail", "hung" + std::to_string(i) + "@example.com"}, {"authorName", ""}};
        call.respond = [&](app::host::CommandReply r) {
            std::lock_guard lock(mutex);
            downloads_answered.push_back(boost::json::serialize(r.value));
        };
        ASSERT_TRUE(backend.dispatcher.dispatch(std::move(call)));
    }
    // Four connections show that every thread of the lane is taken before the cheap calls are
    // made; otherwise those could be answered merely by coming first.
    for (int i = 0; i < kAtOnce; ++i) ASSERT_TRUE(silent.wait_for_connection()) << "awaited the hung download " << i;

    EXPECT_EQ(backend.avatar("nobody@example.com", "nobody"), "null");
    EXPECT_EQ(backend.avatar("cached@example.com"), quoted(cached));
    EXPECT_EQ(backend.avatar("someone@example.com", "CACHED"), quoted(cached));
    {
        // The lock must end with this scope: the join below makes the remaining callbacks run, and
        // they take the same mutex, so holding it there would deadlock.
        std::lock_guard lock(mutex);
        EXPECT_EQ(downloads_answered, std::vector<std::string>{}) << "a cheap answer waited for a download to end";
    }
    // At exit the hung downloads are stopped and the waiting ones answered without running.
    backend.dispatcher.join();
    std::lock_guard lock(mutex);
    // All twelve calls get a reply, the four that were running and the eight that never started.
    EXPECT_EQ(downloads_answered.size(), static_cast<std::size_t>(kHung));
}
