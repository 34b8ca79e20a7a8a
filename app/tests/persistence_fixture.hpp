/*
 * Opens a persistence service on a fresh temporary folder and gives tests byte-exact access to
 * what it leaves there. A test takes a Fixture, writes or reads files at the paths its file method
 * builds, and compares the folder's names, while a log capture on the persistence target records
 * what the service reports.
 */
#pragma once
// A persistence service on a temporary application folder, and the small file helpers its tests
// share.
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <string_view>

#include "app/logging.hpp"
#include "app/persistence/persistence_service.hpp"
#include "test_support/log_capture.hpp"
#include "test_support/temp_repo.hpp"

namespace persistence_test {

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, so a missing file and an empty one look
// the same.
inline std::string read_bytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void write_bytes(const fs::path& p, std::string_view bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// The folder's entries, without the lock files that saves leave for other processes.
inline std::set<std::string> entries(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) {
        std::string name = e.path().filename().string();
        if (!name.ends_with(".json.lock")) names.insert(std::move(name));
    }
    return names;
}

// The folder is declared first because the service's initialiser uses it; destruction in reverse
// order then lets go of the service before the folder.
struct Fixture {
    test_support::TempDir dir{"persist"};
    std::shared_ptr<app::persistence::PersistenceService> service =
        *app::persistence::PersistenceService::create_at(dir.path() / "app");
    fs::path file(std::string_view name) const { return service->config_dir() / std::string(name); }
};

inline shared_contracts::SettingsState settings_with_theme(std::string theme) {
    shared_contracts::SettingsState s;
    s.theme = std::move(theme);
    return s;
}

inline test_support::ScopedLogCapture capture_persistence() {
    return test_support::ScopedLogCapture({&app::target_logger(app::persistence::kPersistenceLogTarget)});
}

}  // namespace persistence_test
