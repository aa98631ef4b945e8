#include "core/sync/sync.hpp"

#include <fmt/format.h>

#include <string_view>
#include <unordered_set>

namespace qlm::sync {

std::vector<std::string> names_changed_since(std::vector<records::FileEntry> files, std::int64_t since_ms)
{
    std::vector<std::string> names;
    for (auto& file : files)
        // The watermark's own millisecond counts: a file written in it may have come after the
        // scan of the round that set the watermark.
        if (file.mtime_ms >= since_ms)
            names.push_back(std::move(file.path));
    return names;
}

std::string carried_file(records::FileEntry const& file)
{
    return fmt::format("{} {} {}", file.mtime_ms, file.hash, file.path);
}

FilesToLeave files_to_leave(std::vector<records::FileEntry> files, std::int64_t since_ms, std::int64_t stamp_ms,
    std::span<std::string const> carried)
{
    std::unordered_set<std::string_view> const before(carried.begin(), carried.end());
    FilesToLeave out;
    for (auto& file : files) {
        auto key = carried_file(file);
        bool const again = before.contains(key);
        if (file.mtime_ms >= stamp_ms - WATERMARK_SLACK_MS)
            out.carried.push_back(std::move(key));
        if (file.mtime_ms >= since_ms - WATERMARK_SLACK_MS && !again)
            out.paths.push_back(std::move(file.path));
    }
    return out;
}

} // namespace qlm::sync
