#include "core/sync/sync.hpp"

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

} // namespace qlm::sync
