#pragma once
// The one place that creates, replaces or removes anything in the working tree. Every parent
// folder is opened from the working-tree root one component at a time without following links;
// a file is written under a temporary name in its folder and renamed over its name, so that a
// link or a hard link standing there is replaced and never written through, and a link swapped
// in while the write runs changes nothing outside the working tree. Nothing inside a nested
// repository is ever written or removed (a folder holding one whose files the index tracks is no
// nested repository, as git sees it: its tracked files are written as any others; the index is
// the one on disk, as it was when the write began). Temporary names carry a random part, and the
// writer removes no name it did not create. The stat data of a written file are those of the
// descriptor written, and its name is checked to hold that inode after the rename. A folder's
// place (its inode in its parent) is checked before each of its files lands, and the folders it
// enters are checked again when it leaves them (`verify_folders`): a folder moved out of the
// working tree takes at most one file written after the move, and the undo puts the files
// written there back in it, through the folder itself.
// It records what it did and is the one that undoes it (`record_undo`, `undo`). Many files at
// once (`write_objects`) land on a few threads, a folder's files on one, with the same checks.
#include <git2.h>
#include <sys/stat.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "git_logic/objects/blob_stream.hpp"
#include "git_logic/objects/object_prefetch.hpp"
#include "git_logic/worktree/checkout_content.hpp"
#include "git_logic/worktree/streamed_conversion.hpp"
#include "git_logic/worktree/path_obstacles.hpp"
#include "git_logic/worktree/writer/top_name_look_ahead.hpp"
#include "shared_contracts/error.hpp"

namespace git_logic::worktree {

// The prefix of the temporary names the writer creates beside the files it writes
// (".stravel-new-<pid>-<random>"): one that a kill leaves behind is safe to delete.
inline constexpr std::string_view kWriterTemporaryPrefix = ".stravel-new-";

// For tests only: what the writer asks instead of its random source for the part of a temporary
// name after the pid, what it calls between a file's write and its rename (on the thread that
// lands the file), what it calls right after an exchange that keeps the old entry aside at
// `kept` (before anything else looks at it), and what a put-back exchange fails with (an errno;
// 0: it runs). With a hook set, many files land on the writer's thread one after another unless
// `threaded`.
struct WorktreeWriterTestHooks {
    std::function<std::string()> temporary_suffix;
    std::function<void(int dir, const char* temporary)> before_rename;
    std::function<void(int dir, const char* kept)> after_keeping_exchange;
    std::function<int(int dir, const char* leaf)> put_back_exchange_error;
    // Called where a file that replaces a tree's own clean file is made at its name: after the
    // old file was removed, before the new one is created. While `before_rename` is set, such a
    // file goes through a temporary name and a rename as any other (that hook needs one).
    std::function<void(int dir, const char* leaf)> before_made_at_name;
    bool threaded = false;
};
WorktreeWriterTestHooks& worktree_writer_test_hooks();

// Asked, with its repository path, about a file (anything but a folder or a link) standing
// where a leading folder must be made: true when it may be removed, as git removes a tracked,
// unchanged file that a folder replaces. Without one, such a file is never removed.
using MayRemoveFile = std::function<bool(std::string_view leading_path)>;

class WorktreeWriter {
public:
    // `may_remove_file` is asked about a file standing where a leading folder must be made
    // (without one such a file refuses the write). A symbolic link there always gives way to a
    // real folder.
    static shared_contracts::Result<WorktreeWriter> open(git_repository* repository,
                                                         MayRemoveFile may_remove_file = {});

    WorktreeWriter(WorktreeWriter&&) noexcept = default;
    WorktreeWriter& operator=(WorktreeWriter&&) noexcept = default;
    ~WorktreeWriter();  // what it kept aside for an undo goes: the write stands

    // The files written take their attributes from `tree`, the tree being written; by default
    // they take them from the index as it was when the writer opened (what a discard restores).
    void take_attributes_from(const git_tree* tree);
    // As above, from the `.gitattributes` entries `index` holds now (a merge's, conflicts included).
    void take_attributes_from(git_index* index);
    // As above for a merge checked out with its conflicts, each conflicted attributes file read
    // as the text written for it (its path -> the text with the markers).
    void take_attributes_from(git_index* index, const std::map<std::string, std::string>& written_attributes);
    // What a long-running filter process is told of the checkout each file it smudges belongs to
    // (checkout_metadata.hpp), whatever the attributes come from: set once by the operation that
    // writes. An undo tells nothing but each file's blob.
    void describe_checkout(filters::CheckoutMetadata checkout);

    // From here on the writer records what it does so that `undo` can take it back, newest
    // first, through the same safe writes. A file or link the writer replaces or removes is kept
    // aside under a temporary name until the write stands, and renamed back by `undo`: the very
    // bytes and inode that stood there. With a tree, what stood at a path before is that tree's
    // entry there (the working tree matched it: a checkout's old tree), or nothing: what was not
    // kept (a kept name that no longer holds what was kept, say) is written again from it, with
    // its attributes.
    void record_undo(const git_tree* before = nullptr);
    // Puts back everything recorded, newest first: what stood at each path written or removed,
    // the links that gave way, the folders made removed when empty again. A put-back is never
    // refused by a rule the write itself passed. The paths that could not be put back.
    std::vector<std::string> undo();
    // After `undo`: the kept names it left in the working tree, as a sentence or two for its
    // message (empty when none). One still holding what was kept (its content did not come back,
    // or it could not be removed) says what stood where; one holding another entry than the one
    // kept stays as found and is never put back.
    std::string left_aside_note() const;
    // Whether anything recorded is there to undo.
    bool has_undo() const { return !undo_steps_.empty(); }
    // The write stands: what was kept aside goes, and nothing more is recorded.
    void drop_undo();
    // `undo`, for a write that failed with `cause`: the error that says so (`told_after_put_back`
    // with `mend` for what could not be put back).
    shared_contracts::BackendError undo_after(const shared_contracts::BackendError& cause, std::string_view mend);

    // Puts the object `id` with `mode` at `path`: a file's content as a checkout writes it
    // (worktree/checkout_content.hpp: line endings, ident, encoding, smudge), a link made as a
    // link (or as a file holding its target where core.symlinks is off), a submodule as its
    // empty folder. A link or file at the name is replaced; a folder there goes with everything
    // below it unless it holds a nested repository. What stands at the path afterwards, for the
    // index entry.
    // What the plan knows of the path: with FileOrNothing, the tree an undo puts back has a file or
    // link at the path, and nothing but a file or link (or nothing) stood there when the plan
    // was made. The name is then not looked at first; a folder found there after all is still
    // handled as make_room does.
    enum class Before { Unknown, FileOrNothing };
    shared_contracts::Result<struct stat> write_object(std::string_view path, const git_oid& id, std::uint32_t mode,
                                                       Before before = Before::Unknown);
    // One write of write_objects.
    struct ObjectWrite {
        std::string_view path;
        git_oid id;
        std::uint32_t mode;
        Before before = Before::Unknown;
    };
    // Told of each write of write_objects that landed, in the order given, with what stands at its path.
    using Landed = std::function<shared_contracts::Result<void>(std::size_t index, const struct stat& st)>;
    // write_object for each of `writes` (distinct paths, none below another), in the order given
    // as far as `landed` and the undo can tell, but for the files a filter process delays: as
    // git's checkout, those land (and are told to `landed`, and recorded) when they arrive, once
    // every other file was written. Where there are many files, their creations, renames and
    // checks run on a few threads at once; folders, contents and records stay on this one. The
    // first failure (a write's or `landed`'s) ends it, with every file that landed recorded.
    shared_contracts::Result<void> write_objects(std::span<const ObjectWrite> writes, const Landed& landed);
    // The write of index `i` of a write_objects given one at a time, or nothing where that index
    // writes nothing (it is never told to `landed`). Asked in order, more than once.
    using WriteAt = std::function<std::optional<ObjectWrite>(std::size_t index)>;
    // write_objects of the `count` writes `write_at` gives, none of them held beyond the files in
    // flight: the writes of a tree of a million files go to the landing in one stream, which never
    // drains until the last (indexes in `landed` are `write_at`'s).
    shared_contracts::Result<void> write_objects(std::size_t count, const WriteAt& write_at, const Landed& landed);

    // As write_object, with the bytes as they are (a conflicted file with its markers).
    shared_contracts::Result<struct stat> write_bytes(std::string_view path, std::string_view bytes, std::uint32_t mode,
                                                      Before before = Before::Unknown);
    // As write_bytes, for a file libgit2 composed with its line endings converted (a conflicted
    // file): working-tree-encoding and the smudge still apply.
    shared_contracts::Result<struct stat> write_composed(std::string_view path, std::string_view bytes, std::uint32_t mode);

    // Blobs at least this large are read from the object database as they are written, where the
    // object can be read so (objects/blob_stream.hpp: a loose object, or one a pack holds whole)
    // and no conversion needs the whole file (line endings and `$Id$` are made on the way,
    // worktree/streamed_conversion.hpp): a checkout holds a few MiB of them, not the whole file.
    static constexpr std::size_t kStreamedBlobBytes = objects::kStreamedBlobBytes;
    // Whether the blob `id` at `path` is one to stream (large, and converted, if at all, on the way).
    bool streams(std::string_view path, const git_oid& id) { return streamed(path, id).has_value(); }

    // Makes every leading folder of `path` a real folder, as a write there would (a link there
    // gives way, a file only as `may_remove_file` allows), without writing the path itself.
    shared_contracts::Result<void> make_folders(std::string_view path);

    // Removes the file or link at `path` (a folder only when empty), then every leading folder it
    // leaves empty, deepest first. A missing path, or one beyond a link or a file, is left alone.
    shared_contracts::Result<void> remove_file(std::string_view path);
    // Removes whatever stands at `path`, a folder with everything below it (nested repositories
    // kept whole, with the folders that hold them). Missing or beyond a link: left alone.
    shared_contracts::Result<void> remove_all(std::string_view path);

    // True when a leading folder of `path` is a nested repository (a write there is refused).
    bool inside_nested_repository(std::string_view path);

    // While set, every path given is one the index tracks before the write or after it (a
    // checkout's): a folder holding a repository is ordinary for it, as git sees it.
    void set_paths_tracked(bool tracked) { paths_tracked_ = tracked; }

    // The working tree held nothing when the write began (a clone's): a file or link is made at
    // its very name, which nothing else may take meanwhile (it is created only where the name is
    // free), without a temporary name, a rename or a look at the name first. A name found taken
    // after all goes the usual way (looked at, replaced through a temporary name).
    void expect_empty_worktree() { empty_worktree_ = true; }
    // In a new working tree, before anything is written: looks each top-level path of the
    // `count` that `path_at` gives up once (nothing is made, nothing followed), as git's checkout
    // looks at every path before it writes. The kernel then knows the name is free when the file
    // is made, where it would otherwise search the folder's entries for it (in a folder of a
    // million names, a tenth of the time). Nothing for a path below a folder, an empty one, or in
    // another write. Where the names are being looked up ahead already (`take_look_ahead`, begun
    // on the tree before the plan was made, on threads of their own), it waits for those look-ups
    // instead; else it looks them up in turn.
    void look_up_new_names(std::size_t count, const std::function<std::string_view(std::size_t)>& path_at);
    void take_look_ahead(std::unique_ptr<TopNameLookAhead> look_ahead) { look_ahead_ = std::move(look_ahead); }

    // Fails, as an interrupted write, when a folder the writer wrote in no longer stands at its
    // path (moved or replaced while the write ran: what was written there since is not in the
    // working tree). Called before the index is written; a folder is checked once, when the
    // writer leaves it and here.
    shared_contracts::Result<void> verify_folders();

private:
    // The threaded landing of many files (worktree_writer_batch.cpp).
    class BatchLanding;
    // write_object; with `delayed`, a filter process may delay the file: nothing is written then,
    // its index joins `delayed`, and it lands through land_delayed.
    shared_contracts::Result<std::optional<struct stat>> write_object_unless_delayed(std::string_view path, const git_oid& id,
                                                                                     std::uint32_t mode, Before before,
                                                                                     bool* delayed);
    // A write a filter process delayed, with its index.
    struct DelayedWrite {
        std::size_t index;
        ObjectWrite write;
    };
    // The files a filter delayed, each written as it arrives and told to `landed`.
    shared_contracts::Result<void> land_delayed(const std::vector<DelayedWrite>& delayed, const Landed& landed);
    WorktreeWriter(git_repository* repository, UniqueFd root, MayRemoveFile may_remove_file,
                   bool symlinks);

    // The open folder holding `path`'s last component; folders are made (Create), made where
    // missing but never in place of a link or file (CreateMissingOnly: an undo), or only entered.
    enum class Reach { Create, CreateMissingOnly, Existing };
    struct Parent {
        int dir = -1;  // owned by the writer's chain
        std::string leaf;
    };
    shared_contracts::Result<std::optional<Parent>> parent_of(std::string_view path, Reach reach);
    // Why a leading folder could not be entered.
    enum class Stop { Missing, BeyondLink, FileInTheWay, Failed };
    // The leading folder `name` of `dir` (`leading` is its repository path), entered without
    // following links; with Create a missing one is made, a link there gives way to a folder and
    // a file too where `may_remove_file` allows it; with CreateMissingOnly a missing one is made.
    std::expected<UniqueFd, Stop> enter(int dir, const std::string& name, std::string_view leading, Reach reach);
    int enter_errno_ = 0;  // why the last enter failed (Stop::Failed)
    // A submodule's folder at `path`, never entered; a file or link at its name goes first.
    shared_contracts::Result<struct stat> put_submodule(std::string_view path);

    // A file's or link's way from a new temporary name of its folder to its name, checked to hold
    // what was written after the rename. `land` makes only system calls on `dir`: any thread may
    // run it. The writer draws the names before and records the outcome after (`finish`).
    struct Landing {
        // ExpectedFile: the plan expects a file or link, or nothing (no look first); LookFirst:
        // what stands there is looked at. With `keep`, the old entry is kept aside for an undo.
        enum class Replace { ExpectedFile, LookFirst };
        int dir = -1;
        std::string leaf;
        std::string_view bytes;  // a link's target when `link`
        ContentStream* stream = nullptr;  // where the bytes are read from instead, when given
        std::string stream_failure;    // why the stream failed, when it did
        std::uint32_t mode = 0;
        bool link = false;
        Replace replace = Replace::LookFirst;
        bool keep = false;
        // Made at `leaf` itself, where the name is free (expect_empty_worktree); cleared when
        // the name was taken, and the landing goes the usual way.
        bool fresh = false;
        // The old entry is the undo tree's own file, which the undo writes again byte for byte:
        // it is removed first and the new file made at its name (land_over_removed). Cleared
        // once tried: the usual way takes over where that did not land the file.
        bool remove_first = false;
        bool removed_old = false;  // the old entry at `leaf` was removed (recorded when nothing landed)
        bool at_name = false;      // made at `leaf` itself: no temporary name was taken
        bool needs_link_target = false;  // a link there: its target is recorded (by the writer)
        std::string temporary;
        std::string aside;  // with `keep`: where the old entry goes; after: where it went (empty: nowhere)
        struct stat kept {};  // what was kept at `aside`
        // Where `dir` must stand: the entry `folder` of `holder` (none at the top), checked before
        // the rename; `moved` when it did not (nothing was renamed).
        int holder = -1;
        const std::string* folder = nullptr;
        dev_t folder_dev = 0;
        ino_t folder_ino = 0;
        bool moved = false;
        // 0; EEXIST with nothing created: the temporary name is someone's; EAGAIN: what stands
        // at the name is for the writer (a folder, a link whose target it records); an errno.
        int err = 0;
        bool created = false;
        bool replaced = false;  // the name held another file after the rename
        struct stat made {};
    };
    Landing landing(int dir, std::string leaf, std::string_view path, std::string_view bytes, std::uint32_t mode,
                    Before before);
    // Whether the entry a write at `path` replaces is kept aside for an undo. One the undo's tree
    // gives back byte for byte is not: the old tree's own file there (the working tree matched
    // it) where no conversion applies to it and the executable bit on disk is the tree's.
    bool keeps_aside_at(std::string_view path, Before before);
    // write_bytes, with the bytes read from `stream` when it is given.
    shared_contracts::Result<struct stat> write_file(std::string_view path, std::string_view bytes, ContentStream* stream,
                                                     std::uint32_t mode, Before before);
    // write_bytes of a conversion's output, streamed from its temporary file where it is kept in one.
    shared_contracts::Result<struct stat> write_output(std::string_view path, const FilterOutput& output,
                                                       std::uint32_t mode, Before before = Before::Unknown);
    static void land(Landing& landing);
    // The landing of a `fresh` landing at its name; false where the name is taken (the landing
    // is then an ordinary one).
    static bool land_at_free_name(Landing& landing);
    // The landing of a `remove_first` landing; false where the usual way must take over (what
    // stands at the name is not a file the writer may remove, or something took the name).
    static bool land_over_removed(Landing& landing);
    // How the blob `id` at `path` is converted on its way, where it is one to stream.
    std::optional<StreamedConversion> streamed(std::string_view path, const git_oid& id);
    // Ends a landing on the writer's thread: a taken temporary name is drawn again, the name is
    // cleared where `land` left that to it, and the write is recorded. What stands at the path.
    shared_contracts::Result<struct stat> finish(std::string_view path, Landing& landing);
    // Leaves a landing that will not be finished (an earlier write failed): one that landed is
    // recorded, a temporary left for the writer removed.
    void abandon(std::string_view path, Landing& landing);
    // Clears the name for a new entry; `occupied` when a file or link stays there to be replaced
    // (a link's target in `link_target` when given).
    int make_room(int dir, const std::string& leaf, std::string_view path, bool& occupied, std::string* link_target);
    // Takes the file or link `leaf` of `dir` away: kept aside for an undo when one keeps what it
    // replaces, else unlinked. 0 or an errno.
    int take_away(int dir, const std::string& leaf, std::string_view path);
    std::string temporary_name();

    // One thing done, for the undo.
    struct UndoStep {
        enum class Kind {
            Wrote,          // `path` written; `aside` holds what stood there (empty: nothing, or a
                            // tree's entry), `target` a link that stood there
            Removed,        // `path` removed; `aside` holds it when kept
            FolderMade,     // the folder `path` made
            FolderRemoved,  // the empty folder `path` removed
            LinkGaveWay,    // the link `path` (to `target`) replaced by a folder
            Lost,           // `path` removed with what was below it, and not kept
        };
        Kind kind;
        std::string path;
        std::string aside;  // a repository path
        std::string target;
        dev_t dev = 0;  // the entry kept at `aside`: only that one is ever put back
        ino_t ino = 0;
        // A Wrote whose old file was removed before the write (land_over_removed): `dev` and
        // `ino` are the file written, which the undo removes first while it still stands there,
        // so that the old file is written again in the room that frees (a full disk).
        bool over_removed = false;
    };
    void record(UndoStep::Kind kind, std::string_view path, std::string aside = {}, std::string target = {},
                const struct stat* kept = nullptr, bool over_removed = false);
    bool recording() const { return recording_ && !undoing_; }
    bool keeps_aside() const { return recording(); }
    // Undoes one step; false when it could not be put back.
    bool undo_step(const UndoStep& step);
    // Puts the entry kept at `step.aside` back at its path (over what stands there, for a write):
    // only while the name still holds the very entry kept, checked before and after the exchange;
    // anything else found there stays aside.
    bool bring_back(const UndoStep& step);
    // After a step not brought back: the kept entry goes where its content came back from the
    // tree (`content_back`); else it, or what stands at its kept name instead, is noted as left.
    void settle_kept(const UndoStep& step, bool content_back);
    struct LeftAside {
        std::string path;
        std::string aside;
        bool holds_kept = false;  // the very entry kept; else another one stands there
    };
    std::vector<LeftAside> left_aside_;
    // The steps recorded, in order, held compactly (writer_undo_log.cpp): a clone of a million
    // files records a million steps, nearly all a file written where nothing stood, which is
    // its path and its kind. A step that keeps something aside or names a link is held whole.
    class UndoLog {
    public:
        void push(UndoStep step);
        // A step with nothing kept aside and no link named.
        void push(UndoStep::Kind kind, std::string_view path);
        bool empty() const { return count_ == 0; }
        std::size_t size() const { return count_; }
        UndoStep at(std::size_t i) const;
        // The step `i` where it keeps something aside or names a link; else null.
        const UndoStep* whole(std::size_t i) const { return entry(i).whole.get(); }

    private:
        struct Entry {
            const char* path = nullptr;  // in `text_`
            std::uint32_t length = 0;
            UndoStep::Kind kind = UndoStep::Kind::Wrote;
            std::unique_ptr<UndoStep> whole;
        };
        static constexpr std::size_t kBlockEntries = 4096;
        static constexpr std::size_t kTextBlock = std::size_t{1} << 18;
        const Entry& entry(std::size_t i) const { return blocks_[i / kBlockEntries][i % kBlockEntries]; }
        const char* keep_text(std::string_view text);
        Entry& next_entry();
        std::vector<std::unique_ptr<Entry[]>> blocks_;
        std::size_t count_ = 0;
        std::vector<std::unique_ptr<char[]>> text_;
        char* text_next_ = nullptr;
        std::size_t text_left_ = 0;
    };
    // Removes the file, link or empty folder at `path`, nothing else.
    bool remove_only(std::string_view path);

    git_repository* repository_ = nullptr;
    UniqueFd root_;
    MayRemoveFile may_remove_file_;
    bool symlinks_ = true;
    bool empty_worktree_ = false;
    std::unique_ptr<TopNameLookAhead> look_ahead_;  // the new tree's top names, being looked up
    bool file_modes_ = true;  // core.fileMode: the executable bit on disk is the index's
    // The folders of the last path reached, outermost first: paths come folder by folder. Only
    // the innermost few are held open (kHeldFolders): a deep path costs a few descriptors, and a
    // folder closed above them is opened again from the one below it ("..") when the walk comes
    // back up to it, checked to be the very folder entered.
    static constexpr std::size_t kHeldFolders = 4;
    struct Folder {
        std::string name;
        UniqueFd fd;
        dev_t dev = 0;  // what it was when entered
        ino_t ino = 0;
    };
    // After a folder was left: the innermost folder's parent is open again (from it, or from the
    // root where it was moved), or the chain is left whole with what moved noted.
    void reopen_parent();
    // Drops the folders of the chain from `kept` on, checking each still stands in its parent
    // (while write_objects has files in flight, once they landed: check_folders).
    void leave_folders(std::size_t kept);
    struct LeftFolder {
        UniqueFd holder;
        UniqueFd folder;  // the folder itself: an undo reaches what was written in it through it
        std::string name;
        dev_t dev = 0;
        ino_t ino = 0;
        std::string path;
    };
    bool defer_leave_checks_ = false;
    std::vector<LeftFolder> left_folders_;
    // Looks at each folder left (moved_folders_ gets those not at their paths any more), and drops them.
    void check_folders(std::vector<LeftFolder>& folders);
    // The repository path of the innermost folder of the chain.
    std::string chain_path() const;
    // What stands at `path` (never beyond a link), for a removal: nothing when it is missing.
    struct Entry {
        int dir = -1;  // owned by the chain
        std::string leaf;
        struct stat st {};
    };
    shared_contracts::Result<std::optional<Entry>> entry_at(std::string_view path);
    std::vector<Folder> chain_;
    CheckoutContent content_;
    filters::CheckoutMetadata checkout_;
    long pid_ = 0;
    std::uint64_t random_state_ = 0;
    // Loads ahead where the reads of the next blob of a batch look first.
    objects::ObjectPrefetch prefetch_;
    // The temporary name the last file written one at a time left free: the next one takes it,
    // which the kernel knows is free where it was just removed (a new name is looked for on disk).
    std::string free_temporary_;
    bool stopped_at_nested_repository_ = false;
    bool paths_tracked_ = false;
    // Folders written in that no longer stand at their paths, with the folder itself.
    struct MovedFolder {
        std::string path;
        UniqueFd fd;
    };
    std::vector<MovedFolder> moved_folders_;
    void note_moved(std::string path, int folder);
    // For an undo: the folder holding `path` when it lies in a moved folder, reached from it.
    std::optional<Parent> parent_in_moved_folder(std::string_view path, Reach reach);
    UniqueFd moved_parent_;
    // The index on disk when the write began, read the first time a nested repository is met.
    std::shared_ptr<git_index> index_before_;
    // index_before_, opened when first asked; the nested-repository rule decides from it.
    git_index* index_before();
    // The undo's record and what it puts back from.
    bool recording_ = false;
    bool undoing_ = false;
    UndoLog undo_steps_;
    std::shared_ptr<git_tree> undo_tree_;
    std::optional<CheckoutContent> undo_content_;  // the attributes of undo_tree_, once asked for
};

// The index entry of a path the writer put in place: the object, the mode, and the stat data of
// what was written (so that the next status reads nothing again).
git_index_entry written_index_entry(const char* path, const git_oid& id, std::uint32_t mode, const struct stat& st);
// Gives `to` the stat data of `from` (times, device, inode, owner, size); its path, object,
// mode and flags stay.
void take_stat_data(git_index_entry& to, const git_index_entry& from);

// The mend for paths a checkout could not put back.
inline constexpr std::string_view kResetHardMend = "`git reset --hard` restores them";
// `cause` once an undo ran: it says that the files written were put back, or names those that
// could not be (`missed`, the first few) with git's mend, then the writer's `left_aside_note`;
// `cause` alone when nothing had been written.
shared_contracts::BackendError told_after_put_back(const shared_contracts::BackendError& cause, bool any_written,
                                                   std::span<const std::string> missed,
                                                   std::string_view mend = kResetHardMend,
                                                   std::string_view left_aside = {});

}  // namespace git_logic::worktree
