#pragma once

#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <optional>

// What the caches of files read from disk check instead of reading a file again.
namespace qlm::fs {

// A file's identity and change times: a rewrite through a temporary file gives a new inode, an
// edit in place a new size or times, and an entry made or removed in a folder its times.
struct FileStamp {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified {};
    timespec changed {};

    bool operator==(FileStamp const& other) const;
};

// None when the path has no entry (or cannot be looked at).
std::optional<FileStamp> stamp_of(std::filesystem::path const& path);

// This moment on the clock the file system stamps its times with.
timespec stamp_clock_now();

// Whether a read that began at `read_at` may stand for the file as long as its stamp stays the
// same: a change in the same clock tick as the read could leave the times as they were, so only a
// file last changed well before the read is trusted (its change time, which no program can set).
bool settled(FileStamp const& stamp, timespec read_at);

} // namespace qlm::fs
