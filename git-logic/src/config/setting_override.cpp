/*
 * Adds one in-memory setting to a repository's configuration through a hand-built libgit2 backend
 * holding a single key and value. libgit2 calls the function pointers set in the constructor, and
 * those that need the object get back to it from the base pointer they are handed. Reads give out
 * the stored entry, writes are refused with an error, and a snapshot is a second backend with its
 * own copy. Once added, the backend belongs to the configuration, which deletes it through the
 * free callback.
 */
#include "git_logic/config/setting_override.hpp"

#include <git2/sys/config.h>

#include <new>

#include "git_logic/repository/git_handles.hpp"

namespace git_logic::config {
namespace {

// One entry, read-only; libgit2 frees it through `free`.
struct OneSetting {
    // Must stay the first member: self() casts the base pointer straight back to OneSetting, which
    // needs both to share one address.
    git_config_backend base{};
    std::string key;
    std::string value;
    git_config_entry entry{};

    OneSetting(std::string k, std::string v) : key(std::move(k)), value(std::move(v)) {
        base.version = GIT_CONFIG_BACKEND_VERSION;
        base.readonly = 1;
        base.open = [](git_config_backend*, git_config_level_t, const git_repository*) { return 0; };
        base.get = &get;
        base.set = [](git_config_backend*, const char*, const char*) { return refuse(); };
        base.set_multivar = [](git_config_backend*, const char*, const char*, const char*) { return refuse(); };
        base.del = [](git_config_backend*, const char*) { return refuse(); };
        base.del_multivar = [](git_config_backend*, const char*, const char*) { return refuse(); };
        base.iterator = &iterate;
        base.snapshot = &snapshot;
        base.lock = [](git_config_backend*) { return 0; };
        base.unlock = [](git_config_backend*, int) { return 0; };
        base.free = [](git_config_backend* b) { delete self(b); };
        // The entry points into this object's own strings, so neither they nor the object may be
        // changed, copied or moved afterwards.
        entry.name = key.c_str();
        entry.value = value.c_str();
        entry.level = GIT_CONFIG_LEVEL_APP;
    }

    static OneSetting* self(git_config_backend* b) { return reinterpret_cast<OneSetting*>(b); }
    static int refuse() {
        git_error_set_str(GIT_ERROR_CONFIG, "this setting is held in memory and cannot be written");
        return GIT_ERROR;
    }
    static int get(git_config_backend* b, const char* name, git_config_entry** out) {
        const OneSetting* s = self(b);
        // Compared byte for byte. libgit2 lower-cases the section and the last part of a name
        // before asking, so the stored key must have them in lower case.
        if (s->key != name) return GIT_ENOTFOUND;
        auto* copy = new (std::nothrow) git_config_entry(s->entry);
        if (copy == nullptr) return -1;
        // The name and value stay the backend's: the configuration that asked holds it.
        copy->free = [](git_config_entry* e) { delete e; };
        *out = copy;
        return 0;
    }

    struct Iterator {
        git_config_iterator base{};
        bool done = false;
    };
    static int iterate(git_config_iterator** out, git_config_backend* b) {
        auto* it = new (std::nothrow) Iterator;
        if (it == nullptr) return -1;
        it->base.backend = b;
        it->base.next = [](git_config_entry** entry, git_config_iterator* i) {
            auto* self_it = reinterpret_cast<Iterator*>(i);
            if (self_it->done) return static_cast<int>(GIT_ITEROVER);
            // The first call gives out the entry and the second ends the walk.
            self_it->done = true;
            *entry = &self(i->backend)->entry;
            return 0;
        };
        it->base.free = [](git_config_iterator* i) { delete reinterpret_cast<Iterator*>(i); };
        *out = &it->base;
        return 0;
    }
    static int snapshot(git_config_backend** out, git_config_backend* b) {
        // Going through the constructor makes the new entry point at its own strings, so the
        // snapshot can outlive this backend.
        auto* copy = new (std::nothrow) OneSetting(self(b)->key, self(b)->value);
        if (copy == nullptr) return -1;
        *out = &copy->base;
        return 0;
    }
};

}  // namespace

bool override_setting(git_repository* repository, const std::string& key, const std::string& value) {
    git_config* raw = nullptr;
    if (git_repository_config(&raw, repository) < 0) {
        git_error_clear();
        return false;
    }
    const repository::ConfigHandle config(raw);
    auto* backend = new OneSetting(key, value);
    // With the last argument 0, libgit2 refuses a backend for a level that already has one.
    if (git_config_add_backend(config.get(), &backend->base, GIT_CONFIG_LEVEL_APP, repository, 0) < 0) {
        git_error_clear();
        // A failed add leaves ownership here.
        delete backend;
        return false;
    }
    return true;
}

}  // namespace git_logic::config
