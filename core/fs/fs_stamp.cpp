#include "core/fs/stamp.hpp"

#include <algorithm>
#include <cstdint>

namespace qlm::fs {

namespace {

constexpr std::int64_t NANOS = 1'000'000'000;
// Longer than a clock tick of the file times on any kernel (1 to 10 ms).
constexpr std::int64_t FINE_MARGIN = 50'000'000;
// A change time of whole seconds points to a file system that keeps coarse times (FAT keeps 2 s).
constexpr std::int64_t COARSE_MARGIN = 3 * NANOS;

std::int64_t nanos(timespec const& time)
{
    return std::int64_t {time.tv_sec} * NANOS + time.tv_nsec;
}

bool same(timespec const& a, timespec const& b)
{
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

} // namespace

bool FileStamp::operator==(FileStamp const& other) const
{
    return device == other.device && inode == other.inode && size == other.size
        && same(modified, other.modified) && same(changed, other.changed);
}

std::optional<FileStamp> stamp_of(std::filesystem::path const& path)
{
    struct stat info { };
    if (::stat(path.c_str(), &info) != 0)
        return std::nullopt;
    return FileStamp {.device = info.st_dev,
        .inode = info.st_ino,
        .size = info.st_size,
        .modified = info.st_mtim,
        .changed = info.st_ctim};
}

timespec stamp_clock_now()
{
    timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return now;
}

bool settled(FileStamp const& stamp, timespec read_at)
{
    auto const margin = stamp.changed.tv_nsec == 0 ? COARSE_MARGIN : FINE_MARGIN;
    auto const latest = std::max(nanos(stamp.changed), nanos(stamp.modified));
    return latest + margin <= nanos(read_at);
}

} // namespace qlm::fs
