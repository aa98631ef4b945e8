#include "core/util/folders.hpp"

#include <system_error>

namespace qlm::util {

std::optional<std::filesystem::directory_entry> next_accepted(
    std::filesystem::directory_iterator& listing, EntryTest const& accept)
{
    std::filesystem::directory_iterator const end;
    while (listing != end) {
        auto entry = *listing;
        std::error_code failed;
        listing.increment(failed);
        // A listing that cannot move on gives no further entries.
        if (failed)
            listing = end;
        if (accept(entry))
            return entry;
    }
    return std::nullopt;
}

bool leads_to_folder(std::filesystem::directory_entry const& entry)
{
    std::error_code failed;
    auto const facts = std::filesystem::status(entry.path(), failed);
    return !failed && std::filesystem::is_directory(facts);
}

bool leads_to_file(std::filesystem::directory_entry const& entry)
{
    std::error_code failed;
    auto const facts = std::filesystem::status(entry.path(), failed);
    // Links are followed, so only a folder and an entry without readable facts are left out.
    return !failed && !std::filesystem::is_directory(facts) && !std::filesystem::is_symlink(facts);
}

std::optional<std::filesystem::path> next_subdir(std::filesystem::directory_iterator& listing)
{
    auto entry = next_accepted(listing, leads_to_folder);
    if (!entry)
        return std::nullopt;
    return entry->path();
}

} // namespace qlm::util
