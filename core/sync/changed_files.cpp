#include "core/sync/sync.hpp"

namespace qlm::sync {

std::vector<std::string> names_changed_since(std::vector<records::FileEntry> files, std::int64_t since_ms)
{
    std::vector<std::string> names;
    for (auto& file : files)
        if (file.mtime_ms > since_ms)
            names.push_back(std::move(file.path));
    return names;
}

} // namespace qlm::sync
