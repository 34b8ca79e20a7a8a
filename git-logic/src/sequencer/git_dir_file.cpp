/*
 * Replaces a file whole, so readers see the old bytes or the new: a synced temporary is renamed
 * over it, then the folder is synced.
 */
#include "git_logic/sequencer/git_dir_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "git_logic/worktree/path_obstacles.hpp"
#include "shared_contracts/unique_fd.hpp"

namespace git_logic::sequencer {

namespace fs = std::filesystem;

void sync_folder(const fs::path& folder) {
    if (const shared_contracts::UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); dir)
        ::fsync(dir.get());
}

int replace_file_atomically(const fs::path& file, std::string_view bytes) {
    // Beside the target, because rename cannot cross filesystems.
    std::string temporary = file.string() + ".tmp-XXXXXX";
    shared_contracts::UniqueFd fd(::mkostemp(temporary.data(), O_CLOEXEC));
    if (!fd) return errno;
    int error = shared_contracts::write_all(fd.get(), bytes);
    // mkostemp creates the file as 0600, a mode the rename would carry over.
    if (error == 0 && ::fchmod(fd.get(), 0644) != 0) error = errno;
    if (error == 0 && ::fsync(fd.get()) != 0) error = errno;
    // Closes even after a failure, but the earlier error wins.
    if (const int closed = fd.close(); closed != 0 && error == 0) error = closed;
    if (error == 0 && ::rename(temporary.c_str(), file.c_str()) != 0) error = errno;
    if (error != 0) {
        ::unlink(temporary.c_str());
        return error;
    }
    // Until this sync a crash can undo the rename; its failure goes unreported.
    sync_folder(file.parent_path());
    return 0;
}

}  // namespace git_logic::sequencer
