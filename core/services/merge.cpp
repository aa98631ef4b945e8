/*
 * Joins two service lists, either as texts alone or into the folder's file under the lock. Both
 * ways go through merged, which decides entry by entry on the time of change.
 */
#include "core/services/services.hpp"

#include "core/fs/fs.hpp"

#include <fmt/format.h>

namespace qlm::services {

namespace {

File read_or_empty(std::string_view text)
{
    auto file = file_from_json(text);
    return file ? std::move(*file) : File {};
}

// The incoming entries over the current ones: the later change wins, a tie keeps the current.
File merged(File current, File const& incoming)
{
    for (auto const& [id, entry] : incoming.services) {
        // With a held entry changed at 200, an incoming one at 200 is skipped and one at 201
        // replaces it whole, removal mark included.
        auto held = current.services.find(id);
        if (held != current.services.end() && held->second.changed >= entry.changed)
            continue;
        current.services.insert_or_assign(id, entry);
    }
    return current;
}

} // namespace

std::string default_secret_name(std::string_view id)
{
    return fmt::format("{}_api_key", id);
}

std::string merge_services_text(std::string_view current, std::string_view incoming)
{
    return file_to_pretty_json(merged(read_or_empty(current), read_or_empty(incoming)));
}

Result<bool> merge_services_file(std::filesystem::path const& folder, std::string_view incoming)
{
    auto const lock = lock_services_file();
    auto current = load_services(folder);
    // A copy is merged, so current stays as loaded for the comparison; unreadable incoming text
    // adds nothing and causes no write.
    auto file = merged(current, read_or_empty(incoming));
    if (file == current)
        return false;
    QLM_TRY(save_services(file, folder));
    return true;
}

} // namespace qlm::services
