/*
 * Serves libgit2's transport interface for repositories on this computer. For a fetch, connect
 * opens the source and reads its listing, negotiate_fetch records the wanted ids, and
 * download_pack chooses the objects and writes a pack straight into the receiving repository. A
 * push, or a URL that is no local target, goes to an inner libgit2 transport, to which the calls
 * are passed on. Whether fetch_listing, source or inner is set tells the methods which of the two
 * paths they are on.
 */
#include "git_logic/remotes/local_fetch_transport.hpp"

#include <git2/sys/odb_backend.h>
#include <git2/sys/transport.h>

#include <filesystem>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "git_logic/remotes/funny_refs.hpp"
#include "git_logic/remotes/local_fetch_pack.hpp"
#include "git_logic/remotes/local_listing.hpp"
#include "git_logic/remotes/local_push_hooks.hpp"
#include "git_logic/remotes/remote_transfer.hpp"
#include "git_logic/remotes/reused_pack.hpp"
#include "git_logic/objects/pack_set.hpp"
#include "git_logic/repository/git_handles.hpp"
#include "git_logic/objects/object_readers.hpp"

namespace git_logic::remotes {
namespace {

namespace fs = std::filesystem;

// libgit2's local transport, its pack download replaced.
struct LocalFetchTransport {
    git_transport parent;  // first: libgit2 hands back this address
    // Borrowed: free_transport releases source and inner, but not this.
    git_remote* owner = nullptr;
    git_transport* inner = nullptr;
    git_repository* source = nullptr;  // the repository fetched from, once connected
    std::vector<git_oid> wants;        // what the negotiation asked for
    bool plain_path = false;           // a path, not a file:// URL: whole packs may be linked
    git_remote_callbacks callbacks{};
    // What the source lists to a fetch, read here (local_listing.hpp); a push lists through
    // libgit2's own local transport, with names git refuses left out (funny_refs.hpp).
    std::optional<LocalListing> fetch_listing;
    // Backs the array that ls hands out for an inner transport; the heads themselves belong to
    // that transport.
    std::vector<const git_remote_head*> listed;
    bool funny_refs_logged = false;

    const char* log_target() const {
        // The payload is cast without a check, so whoever sets the callbacks must pass a
        // RemoteTransfer or null.
        return callbacks.payload != nullptr ? static_cast<const RemoteTransfer*>(callbacks.payload)->log_target()
                                            : nullptr;
    }

    // Relies on parent being the first member; with another member before it, the callbacks would
    // read the wrong memory.
    static LocalFetchTransport& of(git_transport* t) { return *reinterpret_cast<LocalFetchTransport*>(t); }

    void take_callbacks(const git_remote_connect_options* options) {
        // Null options keep the callbacks of an earlier call.
        if (options != nullptr) callbacks = options->callbacks;
    }

    static int connect(git_transport* t, const char* url, int direction, const git_remote_connect_options* options) {
        auto& self = of(t);
        // Taken first, because reading the listing further down already needs the log target from
        // the payload.
        self.take_callbacks(options);
        const auto path = local_push_target(url ? url : "");
        if (direction == GIT_DIRECTION_FETCH && path) {
            // A fetch reads the folder itself: libgit2's local transport fails on a funny name.
            if (self.source != nullptr) return 0;
            // Cleared before the open, so that a failed one leaves no listing from an earlier
            // connection.
            self.fetch_listing.reset();
            // The url can't be null here: a null one was read as empty text above, which gives no
            // path.
            self.plain_path = !std::string_view(url).starts_with("file://");
            const std::string folder = path->starts_with("localhost/") ? path->substr(9) : *path;
            if (const int rc = objects::open_repository_with_readers(&self.source, folder.c_str()); rc < 0)
                return rc;
            self.fetch_listing = LocalListing::of(self.source, self.log_target());
            return 0;
        }
        // Made once and kept, so a later connect on this transport uses the same inner one.
        if (self.inner == nullptr) {
            // A push to a local path names the local transport outright; for other URLs libgit2
            // chooses by the URL.
            const int rc = path ? git_transport_local(&self.inner, self.owner, nullptr)
                                : git_transport_new(&self.inner, self.owner, url);
            if (rc < 0) return rc;
        }
        return self.inner->connect(self.inner, url, direction, options);
    }
    static int set_connect_opts(git_transport* t, const git_remote_connect_options* options) {
        auto& self = of(t);
        self.take_callbacks(options);
        // The local fetch has nothing to reconfigure beyond the callbacks taken above.
        if (self.fetch_listing) return 0;
        if (self.inner == nullptr) {
            git_error_set_str(GIT_ERROR_NET, "cannot reconfigure a transport that is not connected");
            return -1;
        }
        return self.inner->set_connect_opts(self.inner, options);
    }
    static int capabilities(unsigned int* out, git_transport* t) {
        auto& self = of(t);
        if (self.inner == nullptr) {
            *out = 0;  // as libgit2's local transport answers for a fetch
            return 0;
        }
        return self.inner->capabilities(out, self.inner);
    }
    static int ls(const git_remote_head*** out, size_t* size, git_transport* t) {
        auto& self = of(t);
        if (self.fetch_listing) {
            *out = self.fetch_listing->heads();
            *size = self.fetch_listing->size();
            return 0;
        }
        if (self.inner == nullptr) {
            git_error_set_str(GIT_ERROR_NET, "the transport has not yet loaded the refs");
            return -1;
        }
        const git_remote_head** heads = nullptr;
        size_t count = 0;
        if (const int rc = self.inner->ls(&heads, &count, self.inner); rc < 0) return rc;
        const char* log_target = self.log_target();
        // Rebuilt on each call, so an array from an earlier call must not be used after this.
        self.listed.clear();
        for (size_t i = 0; i < count; ++i) {
            if (auto refusal = funny_ref_refusal(heads[i]->name)) {
                if (!self.funny_refs_logged && log_target) log_funny_ref(log_target, heads[i]->name, *refusal);
                continue;
            }
            self.listed.push_back(heads[i]);
        }
        // Set even when there was no log target, so later calls on this transport don't log the
        // names again.
        self.funny_refs_logged = true;
        *out = self.listed.data();
        *size = self.listed.size();
        return 0;
    }
    static int push(git_transport* t, git_push* push) {
        auto& self = of(t);
        // Connecting for a local fetch doesn't create the inner transport, so there may be nothing
        // to push through.
        if (self.inner == nullptr) {
            git_error_set_str(GIT_ERROR_NET, "the transport is connected for a fetch");
            return -1;
        }
        return self.inner->push(self.inner, push);
    }
    static int negotiate_fetch(git_transport* t, git_repository* repo, const git_remote_head* const* refs, size_t count) {
        auto& self = of(t);
        // A second negotiation replaces the wants of the first instead of adding to them.
        self.wants.clear();
        for (size_t i = 0; i < count; ++i) self.wants.push_back(refs[i]->oid);
        return self.inner ? self.inner->negotiate_fetch(self.inner, repo, refs, count) : 0;
    }
    static int download_pack(git_transport* t, git_repository* repo, git_indexer_progress* stats);
    static int is_connected(git_transport* t) {
        auto& self = of(t);
        // The listing stays after close, so it only tells that this is a local fetch; the open
        // source tells whether it is connected.
        if (self.fetch_listing) return self.source != nullptr ? 1 : 0;
        return self.inner ? self.inner->is_connected(self.inner) : 0;
    }
    static void cancel(git_transport* t) {
        if (of(t).inner) of(t).inner->cancel(of(t).inner);
    }
    static int close(git_transport* t) {
        auto& self = of(t);
        // Freeing null does nothing in libgit2, so closing twice or before a connect does no harm
        // here. Resetting the pointer keeps free_transport from freeing the repository again.
        git_repository_free(self.source);
        self.source = nullptr;  // the listing stays readable, as libgit2's own transport keeps it
        return self.inner ? self.inner->close(self.inner) : 0;
    }
    static void free_transport(git_transport* t) {
        auto* self = &of(t);
        git_repository_free(self->source);
        if (self->inner) self->inner->free(self->inner);
        // The git_transport that libgit2 held is part of this object and ends with it, so this
        // must come last.
        delete self;
    }
};

using repository::OdbHandle;

int LocalFetchTransport::download_pack(git_transport* t, git_repository* repo, git_indexer_progress* stats) {
    auto& self = of(t);
    // Without an open source the connection was made through inner, which then does the whole
    // download.
    if (self.source == nullptr) return self.inner->download_pack(self.inner, repo, stats);

    // The tag setting of the fetch decides, as for libgit2's creation of the followed tags after it.
    LocalFetchRequest request{self.wants, {}};
    git_remote_autotag_option_t tags = git_remote_autotag(self.owner);
    // The tag option of this fetch wins; value_or keeps the remote's own setting when the fetch
    // gives none.
    if (self.callbacks.payload != nullptr)
        tags = static_cast<const RemoteTransfer*>(self.callbacks.payload)->tag_option().value_or(tags);
    if (tags != GIT_REMOTE_DOWNLOAD_TAGS_NONE) {
        const git_remote_head** heads = nullptr;
        size_t count = 0;
        if (const int rc = ls(&heads, &count, t); rc < 0) return rc;
        for (size_t i = 0; i < count; ++i) {
            const std::string_view name = heads[i]->name;
            // The tag's own id is passed on, not the peeled one, since it is the tag object that
            // may be missing. All listed tags are offered; add_fetched_objects drops those whose
            // target the receiver neither has nor is about to get.
            if (name.starts_with("refs/tags/") && !name.ends_with("^{}")) request.followed_tags.push_back(heads[i]->oid);
        }
    }

    *stats = git_indexer_progress{};
    FetchedObjects fetched;
    if (const int rc = add_fetched_objects(fetched, self.source, repo, request); rc < 0) return rc;
    const StoredPacks packs(self.source);

    // Opened before the pack is written, so that a failure here leaves no new pack behind.
    git_odb* raw_odb = nullptr;
    if (const int rc = git_repository_odb(&raw_odb, repo); rc < 0) return rc;
    OdbHandle odb(raw_odb);
    // Straight into the pack folder, indexed from the ids the source's packs name.
    const std::string folder = objects::pack_folder_of((fs::path(git_repository_commondir(repo)) / "objects").string());
    // Writing and indexing are one step here, so both counts move together. The callback's result
    // goes back to the writer.
    const auto progress = [&](std::uint32_t written, std::uint32_t total, std::uint64_t bytes) {
        stats->total_objects = total;
        stats->received_objects = stats->indexed_objects = written;
        stats->received_bytes = bytes;
        return self.callbacks.transfer_progress ? self.callbacks.transfer_progress(stats, self.callbacks.payload) : 0;
    };
    // As git: a path's packs may be linked, a file:// URL's never (the way to a copy of its own).
    const PackLinks links = self.plain_path ? PackLinks::Allowed : PackLinks::Never;
    // Compared with 0 and not only tested for a negative value: a positive result also ends the
    // download and is returned as it is.
    if (const int rc = write_reused_pack_file(self.source, packs, fetched.objects, folder, links, progress); rc != 0)
        return rc;
    // The pack was put into the folder without going through libgit2's object database, which has
    // to look there again to find the new objects.
    return git_odb_refresh(odb.get());
}

}  // namespace

// Returns 0 with *out null for a URL that is no local target, so the caller must look at *out and
// not only at the result.
int local_fetch_transport(git_transport** out, git_remote* owner, void*) {
    *out = nullptr;
    const char* url = git_remote_url(owner);
    if (url == nullptr || !local_push_target(url)) return 0;
    // With nothrow a failed allocation becomes a libgit2 error code; an exception would have to
    // pass through C code.
    auto* self = new (std::nothrow) LocalFetchTransport{};
    if (self == nullptr) {
        git_error_set_oom();
        return -1;
    }
    // Must be set before the first connect, which gives it to the inner transport.
    self->owner = owner;
    git_transport& t = self->parent;
    t.version = GIT_TRANSPORT_VERSION;
    t.connect = &LocalFetchTransport::connect;
    t.set_connect_opts = &LocalFetchTransport::set_connect_opts;
    t.capabilities = &LocalFetchTransport::capabilities;
    t.ls = &LocalFetchTransport::ls;
    t.push = &LocalFetchTransport::push;
    t.negotiate_fetch = &LocalFetchTransport::negotiate_fetch;
    t.download_pack = &LocalFetchTransport::download_pack;
    t.is_connected = &LocalFetchTransport::is_connected;
    t.cancel = &LocalFetchTransport::cancel;
    t.close = &LocalFetchTransport::close;
    t.free = &LocalFetchTransport::free_transport;
    *out = &self->parent;
    // From here on the object is released through its free callback.
    return 0;
}

}  // namespace git_logic::remotes
