#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.hpp"

// Whole-file reads and writes (the locked writes of the files two paths can change, the plain one of
// the files nothing else writes), an owned file for appending, and the one containment check that
// every path built from outside input goes through.
namespace qlm::fs {

// An open file descriptor, closed when the object goes. Move-only.
class File {
public:
    // Opens for appending, creating the file (mode 0666 less the umask) when it is missing.
    static Result<File> open_append(std::filesystem::path const& path);
    // Opens an existing file for appending; a missing file is an error.
    static Result<File> open_existing_append(std::filesystem::path const& path);
    // Opens for writing from the start, cutting the file to nothing or creating it.
    static Result<File> open_truncated(std::filesystem::path const& path);
    // Opens an existing file for reading.
    static Result<File> open_read(std::filesystem::path const& path);

    File(File&& other) noexcept;
    File& operator=(File&& other) noexcept;
    File(File const&) = delete;
    File& operator=(File const&) = delete;
    ~File();

    int fd() const { return m_fd; }

    // Writes every byte, retrying short writes and interrupted calls.
    Result<> write_all(std::string_view bytes) const;
    // Fills `room` from the file, retrying short reads and interrupted calls: how many bytes came,
    // fewer than asked only at the end of the file.
    Result<std::size_t> read_full(std::span<char> room) const;

private:
    explicit File(int fd)
        : m_fd(fd)
    {
    }

    int m_fd = -1;
};

struct WriteOptions {
    // Mode 0600 from the moment the file exists; otherwise the mode of the regular file replaced,
    // or 0666 less the umask for a new file.
    bool owner_only = false;
};

// Files that nothing else writes: downloads, caches, staging and temporary files, the files of a
// folder that one job alone fills. Replaces `path` whole: the bytes go to a uniquely named
// temporary file in the same folder, which is synced, renamed over the target, and the folder
// synced. On failure the temporary file is removed and the old target is left as it was. A failure
// of the last step (syncing the folder) is reported although the new content is in place by then.
// Takes no lock: a file that two paths may change is written by replace_file, append_file or
// update_file instead.
Result<> write_unshared_file(
    std::filesystem::path const& path, std::string_view bytes, WriteOptions options = {});

// The one lock of a path in this process, held while the object lives. Paths are compared as
// written, made absolute and lexically normal ("a//b/./c" is "a/b/c"); links are not resolved. The
// thread that holds it may take it again, so a step that holds a file's lock across a decision
// still writes through the locked writes below. A folder's lock stands for what is made, moved or
// removed under its name (an agent's folder, the agents folder). Move-only; released on the
// thread that took it.
class FileLock {
public:
    explicit FileLock(std::filesystem::path const& path);
    FileLock(FileLock&& other) noexcept;
    FileLock& operator=(FileLock&&) = delete;
    FileLock(FileLock const&) = delete;
    FileLock& operator=(FileLock const&) = delete;
    ~FileLock();

    struct Slot;

private:
    Slot* m_slot;
};

// The writes of a kept file: a file under an account folder that more than one path can change
// (settings, an agent's files, memories, skills, defaults). Each takes the path's FileLock itself,
// so that no writer goes around it, and none starts from a content another is replacing.

// Replaces the file whole, as write_unshared_file does, holding the path's lock.
Result<> replace_file(std::filesystem::path const& path, std::string_view bytes, WriteOptions options = {});

// Adds the bytes at the end of the file, creating it when missing, holding the path's lock; a
// rewrite of the file never comes between the append and what it read.
Result<> append_file(std::filesystem::path const& path, std::string_view bytes);

// What a change makes of a file's content, given none when the file does not exist: the new
// content, or none to leave the file as it is.
using FileChange = std::function<Result<std::optional<std::string>>(std::optional<std::string_view> current)>;

// Reads the file, changes it and replaces it whole, holding the path's lock from before the read
// until after the write. A read that fails for another reason than a missing file, and a failing
// change, write nothing.
Result<> update_file(std::filesystem::path const& path, FileChange const& change, WriteOptions options = {});

// Makes the folder, its missing parents first, and refuses with ErrorKind::Exists when an entry of
// that name is there already: the one step in which a new name is claimed, so that of two makers
// of one name exactly one gets it.
Result<> claim_folder(std::filesystem::path const& path);

// Syncs a folder, so that the names made, moved or removed in it are on disk. A file system that
// cannot sync a folder counts as synced.
Result<> sync_folder(std::filesystem::path const& folder);

// Swaps two entries of one file system in one step: at every moment each name holds one of the
// two. ErrorKind::Unsupported where the file system has no such swap.
Result<> exchange(std::filesystem::path const& first, std::filesystem::path const& second);

// The whole content of a file. ErrorKind::NotFound means the file does not exist, and nothing else
// does: every other failure has another kind, so it can never be taken for a missing file.
Result<std::string> read_file(std::filesystem::path const& path);

// Whether the file holds exactly these bytes, read a block at a time into no copy of its own: a
// file that cannot be read holds none.
bool holds_bytes(std::filesystem::path const& path, std::string_view bytes);

struct FileHead {
    std::string bytes; // at most the limit asked for
    std::uint64_t size = 0; // of the whole file
};

// The first `limit` bytes of a regular file and its size; never reads more, never blocks on a
// FIFO or a device.
Result<FileHead> read_head(std::filesystem::path const& path, std::size_t limit);

// Creates the folder and its missing parents. Fails when the path exists as something other than a
// folder. An empty path is the working directory and succeeds.
Result<> create_folders(std::filesystem::path const& path);

// `root` joined with a relative path from outside input, refused unless it names something strictly
// inside `root` (never `root` itself). Refused: empty text, absolute paths, ".." components, NUL
// bytes, and paths whose existing part resolves, through any chain of links, to a place outside
// `root`. "." and empty components (doubled or trailing slashes) are dropped. A tail that does not
// exist yet is accepted so that callers can create it. The result keeps the links as written (it
// is not resolved), so removing a link removes the link. Refusals are ErrorKind::InvalidInput.
Result<std::filesystem::path> contained_path(
    std::filesystem::path const& root, std::string_view relative_text);

// Whether `path`, with its links resolved as far as it exists, is `root` or inside it. Never for a
// path holding a NUL byte.
bool is_within(std::filesystem::path const& root, std::filesystem::path const& path);

// The bytes of every file under `folder`, at any depth. Links inside it are neither followed nor
// counted; a folder that cannot be listed and an entry that cannot be read count nothing. A path
// that is not a folder (or is missing) gives 0.
std::uint64_t folder_size(std::filesystem::path const& folder);

// One mount this process sees: the device ("major:minor"), the folder of that file system it
// shows, and where.
struct Mount {
    std::string device;
    std::filesystem::path root;
    std::filesystem::path point;
};

// Every mount this process sees, as /proc/self/mountinfo lists them; none when it cannot be read.
std::vector<Mount> mounts();

// The mount points at `folder` or inside it, its links resolved, bind mounts of its own file
// system included; none when the folder does not exist.
std::vector<std::filesystem::path> mount_points_within(std::filesystem::path const& folder);

// Moves a file or folder to the freedesktop Trash ($XDG_DATA_HOME/Trash, else
// ~/.local/share/Trash) with its .trashinfo, where the person can restore it. A rename only: a
// file on another file system than the Trash fails.
Result<> move_to_trash(std::filesystem::path const& path);

// Names made from outside input.
//
// Every function of this module that makes a file or a folder under a name it is given
// (write_unshared_file, replace_file, append_file, update_file, create_folders, claim_folder,
// File::open_append, File::open_truncated, move_entry, move_entry_new, copy_regular_file) passes
// that name through check_new_path first, so that no name from outside input reaches the disk with
// such a character, whichever road it comes by. Code elsewhere makes names only through them; tests/layering's made_names.txt holds the few
// calls that make names of the node's own or move names that are on disk already.

// What a name from outside input is refused with.
inline constexpr char FORBIDDEN_CHARACTER_IN_NAME[]
    = "the file name holds a control character, such as a line break or a tab";

// Whether a name holds a character that no name the node makes may hold: a control character
// (U+0000 to U+001F, U+007F to U+009F), which would split the log lines, lists and prompts the name
// goes into, or one that hides what the name is where it is shown: the line and paragraph
// separators U+2028 and U+2029, the bidirectional controls U+202A to U+202E and U+2066 to U+2069
// (with which a name ending "txt.exe" shows as one ending "exe.txt"), the directional marks U+200E,
// U+200F and U+061C, and the byte-order mark U+FEFF. The joiners U+200C and U+200D stay: several
// scripts and emoji sequences are spelt with them, and they neither split nor reorder a line.
// Bytes that are not UTF-8 are no character here.
bool has_forbidden_name_character(std::string_view name);

// The name alone: refused with FORBIDDEN_CHARACTER_IN_NAME (ErrorKind::InvalidInput) when it holds
// such a character.
Result<> check_new_name(std::string_view name);

// Every component of the path that is not on disk yet passes check_new_name: one that is there
// already is no new name, so a file that came by other means can still be written, moved away
// and removed. A component holding a NUL byte is always refused, as the kernel would end the
// path there.
Result<> check_new_path(std::filesystem::path const& path);

// Renames `from` to `to`, over an entry there as rename(2) does. The name `to` is checked first.
Result<> move_entry(std::filesystem::path const& from, std::filesystem::path const& to);

// As move_entry, but never over an entry: ErrorKind::Exists when `to` is taken.
Result<> move_entry_new(std::filesystem::path const& from, std::filesystem::path const& to);

// Copies a regular file's bytes and mode to `to`, replacing a file there. The name `to` is checked
// first.
Result<> copy_regular_file(std::filesystem::path const& from, std::filesystem::path const& to);

} // namespace qlm::fs
