/*
 * Loads and saves the services file whole and removes entries from it. A change takes the lock
 * first, then loads, edits the copy in memory and saves, as remove_service does; load_services and
 * save_services take no lock themselves.
 */
#include "core/services/services.hpp"

#include "core/fs/fs.hpp"

namespace qlm::services {

namespace {

std::filesystem::path file_path(std::filesystem::path const& folder)
{
    return folder / SERVICES_FILE_NAME;
}

} // namespace

std::unique_lock<std::mutex> lock_services_file()
{
    // One mutex serves every folder. It is not recursive, so a caller holding it must not call
    // remove_service.
    static std::mutex mutex;
    return std::unique_lock(mutex);
}

File load_services(std::filesystem::path const& folder)
{
    auto text = fs::read_file(file_path(folder));
    if (!text)
        return {};
    auto file = file_from_json(*text);
    if (!file)
        return {};
    return std::move(*file);
}

Result<> save_services(File const& file, std::filesystem::path const& folder)
{
    return fs::replace_file(file_path(folder), file_to_pretty_json(file));
}

Result<bool> remove_service(std::filesystem::path const& folder, std::string_view id, std::int64_t now_ms)
{
    auto const lock = lock_services_file();
    auto file = load_services(folder);
    auto entry = file.services.find(std::string(id));
    if (entry == file.services.end() || entry->second.removed)
        return false;
    // Kept as a marker, since merging would bring an erased entry back from another computer's
    // list.
    entry->second
        = Entry {.changed = now_ms, .removed = true, .config = std::nullopt, .key_sealed = std::nullopt};
    QLM_TRY(save_services(file, folder));
    return true;
}

} // namespace qlm::services
