/*
 * Sets up the long-lived services the program shares and holds them together with both ends of the
 * state channel. create_app_services opens persistence first and returns its error text if that
 * fails; the constructor then has unreadable files set aside before it loads author profiles from
 * what is left. The receiving end is parked under a mutex until one caller takes it, and later
 * callers get nothing. Dropping it instead closes the channel.
 */
#include "app/state_management/app_services.hpp"

#include "app/logging.hpp"

namespace app::state_management {

namespace {

spdlog::logger& log() { return target_logger(kGlobalStateLogTarget); }

// Backup and lock files return early with wording of their own. The remaining kinds share a reason
// text, which is joined either to the backup that was restored or to the statement that defaults
// apply.
std::string set_aside_notice(const persistence::SetAsideFile& set_aside) {
    using persistence::SetAsideKind;
    const std::string file = set_aside.file.string();
    const std::string kept = set_aside.kept_as.string();
    if (set_aside.kind == SetAsideKind::Backup)
        return fmt::format("{} could not be used as a backup and was set aside as {}.", file, kept);
    if (set_aside.kind == SetAsideKind::Lock)
        return fmt::format("{} could not be used as a lock file and was set aside as {}; a new lock file took its place.",
                           file, kept);
    const std::string why = set_aside.kind == SetAsideKind::TooLarge
                                ? fmt::format("is larger than {} MB, far more than a state file holds,",
                                              persistence::kMaxStateFileSize / (1024 * 1024))
                                : std::string("could not be read");
    if (set_aside.restored_from) {
        return fmt::format("{} {} and was set aside as {}; its backup {} was restored in its place.", file, why, kept,
                           set_aside.restored_from->string());
    }
    return fmt::format("{} {} and was set aside as {}; the defaults are used in its place.", file, why, kept);
}

// Every state file set aside, at start-up or later, is told to the page once (it waits in the
// channel until the page listens), naming the file and where its bytes went.
void report_set_aside_files(persistence::PersistenceService& persistence, const StateSender& sender) {
    // The handler is registered before the scan below is started, so that files found by the scan
    // reach it as well. It holds its own copy of the sender because it stays in use after this
    // function returns.
    persistence.on_set_aside([sender](const persistence::SetAsideFile& set_aside) {
        if (!sender.try_send(state_signal::BackendEvent{shared_contracts::backend_event::Notice{set_aside_notice(set_aside)}})) {
            log().error("Failed to send the notice about {}", set_aside.file.string());
        }
    });
    persistence.set_aside_unreadable_files();
}

std::shared_ptr<AuthorCache> initial_author_cache(const persistence::PersistenceService& persistence) {
    const auto profiles = persistence.load_author_profiles();
    auto cache = std::make_shared<AuthorCache>(profiles);
    log().info("Initialized AuthorCache with {} profiles", profiles.size());
    return cache;
}

}  // namespace

// The comma expression in author_cache's initialiser makes the scan run before the profiles are
// loaded. It needs `persistence` to be initialised already and `sender` not yet moved from, so the
// declaration order of these members matters.
AppServices::AppServices(std::shared_ptr<persistence::PersistenceService> persistence_service, StateSender sender,
                         StateReceiver receiver)
    : persistence(std::move(persistence_service)),
      author_cache((report_set_aside_files(*persistence, sender), initial_author_cache(*persistence))),
      blob_store(std::make_shared<BlobStore>(BlobStore::kCapacity)),
      state_sender(std::move(sender)),
      state_receiver_(std::move(receiver)) {}

std::optional<StateReceiver> AppServices::take_state_receiver() {
    std::lock_guard lock(receiver_mutex_);
    std::optional<StateReceiver> taken;
    // Swapping with an empty optional leaves the member empty. Moving out of it would leave it
    // engaged, and state_receiver_pending would go on answering true.
    taken.swap(state_receiver_);
    return taken;
}

bool AppServices::state_receiver_pending() const {
    std::lock_guard lock(receiver_mutex_);
    return state_receiver_.has_value();
}

bool AppServices::drop_parked_state_receiver() {
    std::optional<StateReceiver> dropped = take_state_receiver();
    return dropped.has_value();
    // `dropped` goes here: the channel closes for every sender.
}

void AppServices::reload_author_cache() {
    const auto profiles = persistence->load_author_profiles();
    // The cache object is refilled in place, so holders of the shared pointer see the new
    // profiles.
    author_cache->rebuild(profiles);
    log().info("Reloaded AuthorCache with {} profiles", profiles.size());
}

std::expected<AppServicesHandle, std::string> create_app_services(StateSender sender, StateReceiver receiver) {
    auto persistence_service = persistence::PersistenceService::create();
    if (!persistence_service) {
        return std::unexpected("Failed to initialize PersistenceService: " + persistence_service.error());
    }
    return std::make_shared<AppServices>(std::move(*persistence_service), std::move(sender), std::move(receiver));
}

}  // namespace app::state_management
