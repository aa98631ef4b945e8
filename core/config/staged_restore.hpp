#pragma once

#include "core/base/result.hpp"
#include "core/config/data_dir.hpp"

#include <filesystem>
#include <functional>

// A restore is built in a folder beside the account folder and put in its place by one rename, so
// that the account folder is at every moment the one from before or the restored one. A file
// beside them records the decision to put the restored folder in place: a restore that an ended
// process left half-way goes on to its end when it was decided, and is undone when it was not.
namespace qlm::config {

struct RestoreFolders {
    std::filesystem::path account;
    // The restored folder while it is built; the old one once the two are swapped.
    std::filesystem::path incoming;
    // Where the old folder waits when the file system cannot swap two folders in one step.
    std::filesystem::path outgoing;
    // Present from the decision to put the restored folder in place until it is all done.
    std::filesystem::path decided;
};

// Beside accounts/<name>, or beside the folder it links to: .<name>.restore-new, .<name>.restore-old
// and .<name>.restore-decided.
RestoreFolders restore_folders(DataPaths const& paths);

// In a restored folder: the file that tells it from the old one, and the restored database, which
// takes the place of koltrane.db once the folder is in place.
std::filesystem::path incoming_mark(std::filesystem::path const& folder);
std::filesystem::path incoming_database(std::filesystem::path const& folder);

// Brings the restored database (the file given) into the account folder's koltrane.db.
using BringDatabase = std::function<Result<>(std::filesystem::path const& database)>;

// Puts the restored folder in the account folder's place, once `decided` is written. The old one
// stays beside it until `finish_restore`.
Result<> put_restore_in_place(RestoreFolders const& folders);
// Once the restored database is in: removes it, the old folder, the mark and the decision. A
// folder beside the account folder that cannot be removed, or holds a mount point, is logged and
// left, and the mark and the decision stay with it.
Result<> finish_restore(RestoreFolders const& folders);
// Settles what a restore left behind: on to its end (the database brought in) when it was decided,
// else the old folder back in its place and the restored one removed. Nothing when no restore was
// under way. A folder that cannot be removed is never a failure.
Result<> settle_restore(DataPaths const& paths, BringDatabase const& bring);
// Logs each folder a restore left beside the account folder because it could not be removed. The
// start settles before its log is open, and says so once it is.
void log_restore_leftovers(DataPaths const& paths);
// The start's, before the database is opened: the restored database is moved over koltrane.db,
// whose side files go first.
Result<> settle_restore(DataPaths const& paths);

} // namespace qlm::config
