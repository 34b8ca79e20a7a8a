#pragma once
// Helpers shared by the repository-reading tests.
#include <git2.h>
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "git_logic/objects/object_readers.hpp"
#include "git_logic/repository/libgit2_runtime.hpp"
#include "git_logic/repository/git_handles.hpp"
#include "shared_contracts/object_id.hpp"
#include "test_support/temp_repo.hpp"

namespace read_ops_test {

inline shared_contracts::ObjectId oid(std::string_view hex) {
    auto parsed = shared_contracts::ObjectId::from_hex(hex);
    EXPECT_TRUE(parsed.has_value()) << hex;
    return parsed.value_or(shared_contracts::ObjectId{});
}

// Writes a blob with git itself and returns its id.
inline shared_contracts::ObjectId write_blob(const test_support::TempRepo& repo, std::string_view content) {
    const auto r = repo.git_result({"hash-object", "-w", "--stdin"}, content);
    std::string out = r.out;
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return oid(out);
}

inline git_logic::repository::RepositoryHandle open_libgit2(const test_support::TempRepo& repo) {
    git_logic::repository::ensure_libgit2();
    git_repository* raw = nullptr;
    EXPECT_EQ(git_logic::objects::open_repository_with_readers(&raw, repo.path().c_str()), 0);
    return git_logic::repository::RepositoryHandle(raw);
}

// A Git LFS pointer text padded (in its oid line) to exactly `size` bytes.
inline std::string lfs_pointer_of_size(std::size_t size, std::uint64_t declared = 123456) {
    const std::string head = "version https://git-lfs.github.com/spec/v1\noid sha256:";
    const std::string tail = "\nsize " + std::to_string(declared) + "\n";
    EXPECT_GE(size, head.size() + tail.size());
    return head + std::string(size - head.size() - tail.size(), 'a') + tail;
}

}  // namespace read_ops_test

namespace read_ops_test {

// libgit2 reads the user's global and system configuration; tests must not depend on it.
inline void isolate_libgit2_config() {
    git_logic::repository::ensure_libgit2();
    static const test_support::TempDir empty("stravel-noconfig");
    for (int level : {GIT_CONFIG_LEVEL_SYSTEM, GIT_CONFIG_LEVEL_XDG, GIT_CONFIG_LEVEL_GLOBAL, GIT_CONFIG_LEVEL_PROGRAMDATA})
        git_libgit2_opts(GIT_OPT_SET_SEARCH_PATH, level, empty.path().c_str());
}

}  // namespace read_ops_test

#include <spdlog/sinks/ringbuffer_sink.h>

#include "git_logic/repository/read_ops_log.hpp"

namespace read_ops_test {

// Collects what the module logs while it is alive (all levels).
class LogCapture {
public:
    LogCapture() : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(1000)) {
        auto& logger = git_logic::repository::read_ops_logger();
        previous_level_ = logger.level();
        sink_->set_pattern("%l|%v");
        logger.sinks().push_back(sink_);
        logger.set_level(spdlog::level::trace);
    }
    ~LogCapture() {
        auto& logger = git_logic::repository::read_ops_logger();
        auto& sinks = logger.sinks();
        sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
        logger.set_level(previous_level_);
    }
    // Lines as "level|message".
    std::vector<std::string> lines() const { return sink_->last_formatted(); }

private:
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
    spdlog::level::level_enum previous_level_;
};

}  // namespace read_ops_test
