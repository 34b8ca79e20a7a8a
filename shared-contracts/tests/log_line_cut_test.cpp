// Long messages are cut where the loggers write: a 10 MB value never reaches a log file whole.
#include <gtest/gtest.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <sstream>

#include "shared_contracts/log_line_cut.hpp"
#include "shared_contracts/logging.hpp"

using namespace shared_contracts;

TEST(LogLineCut, CutsOnlyWhatGoesBeyondTheLimitAtACharacterBoundary) {
    struct Case {
        std::string in;
        std::size_t limit;
        std::string out;
    } cases[] = {
        {"short", 8, "short"},
        {"exactly8", 8, "exactly8"},
        {"ninechars", 8, "ninechar... (1 more bytes not logged)"},
        // "é" is two bytes; a cut inside it keeps the whole character out.
        {"abcdefg\xC3\xA9z", 8, "abcdefg... (3 more bytes not logged)"},
        {"abcdef\xC3\xA9z", 8, "abcdef\xC3\xA9... (1 more bytes not logged)"},
    };
    for (const auto& c : cases) EXPECT_EQ(cut_log_message(c.in, c.limit), c.out) << c.in;
}

// Every logger made from the default logger's sinks (every target) writes through the cut.
TEST(LogLineCut, ATargetLoggerOverTheCuttingSinkWritesALongValueCut) {
    // Outlives the test: the target logger keeps its sinks for the life of the process.
    static std::ostringstream written;
    auto file_like = std::make_shared<spdlog::sinks::ostream_sink_mt>(written);
    file_like->set_pattern("%v");
    auto previous = spdlog::default_logger();
    spdlog::set_default_logger(std::make_shared<spdlog::logger>("cut-test", cutting_long_lines({file_like})));
    const std::string path = "/home/" + std::string(10u << 20, 'p');
    target_logger("shared_contracts::log_line_cut_test").info("Opening/switching repository to path: {}", path);
    spdlog::set_default_logger(previous);

    const std::string line = written.str();
    EXPECT_LT(line.size(), kLogMessageLimit + 100);
    EXPECT_EQ(line.rfind("Opening/switching repository to path: /home/ppp", 0), 0u) << line.substr(0, 80);
    const std::size_t left_out = std::string("Opening/switching repository to path: ").size() + path.size() - kLogMessageLimit;
    EXPECT_NE(line.find("... (" + std::to_string(left_out) + " more bytes not logged)"), std::string::npos)
        << line.substr(line.size() > 80 ? line.size() - 80 : 0);
}
