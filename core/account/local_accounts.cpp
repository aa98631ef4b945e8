#include "core/account/account.hpp"

#include "core/base/time.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>

namespace qlm::account {

namespace {

// Changes of accounts/index.json read, change and write the whole list: two sign-ins at once take
// turns so that neither loses the other's entry.
std::mutex& index_lock()
{
    static std::mutex lock;
    return lock;
}

bool folder_in_use(std::vector<config::AccountEntry> const& entries, std::string_view folder)
{
    return std::ranges::any_of(entries, [&](auto const& entry) { return entry.folder == folder; });
}

std::optional<std::string> unless_current(std::string folder, std::string_view current)
{
    if (folder == current)
        return std::nullopt;
    return folder;
}

} // namespace

std::optional<std::string> register_local_account(
    config::DataPaths const& paths, std::string_view id, std::string_view email, std::string_view name)
{
    if (config::is_guest(paths))
        return std::nullopt;
    std::lock_guard guard(index_lock());
    auto const current = config::account_folder_name(paths);
    auto entries = config::read_account_index(paths);
    auto const now = time::now_rfc3339();
    if (auto found = std::ranges::find(entries, id, &config::AccountEntry::id); found != entries.end()) {
        found->email = std::string(email);
        found->name = std::string(name);
        found->last_used = now;
        auto folder = found->folder;
        config::write_account_index(paths, entries);
        return unless_current(std::move(folder), current);
    }
    std::string folder;
    if (!folder_in_use(entries, current)) {
        folder = current;
    } else {
        auto const base = config::account_folder_for(id);
        auto const on_disk = config::list_account_folders(paths);
        folder = base;
        for (int counter = 2;
             std::ranges::find(on_disk, folder) != on_disk.end() || folder_in_use(entries, folder); ++counter)
            folder = fmt::format("{}-{}", base, counter);
    }
    entries.push_back({std::string(id), std::string(email), std::string(name), folder, now});
    config::write_account_index(paths, entries);
    return unless_current(std::move(folder), current);
}

std::optional<std::string> guest_folder_name(config::DataPaths const& paths)
{
    if (config::is_guest(paths))
        return std::nullopt;
    auto const entries = config::read_account_index(paths);
    if (!folder_in_use(entries, config::account_folder_name(paths)))
        return std::nullopt;
    std::string candidate = "guest";
    for (int counter = 2; folder_in_use(entries, candidate); ++counter)
        candidate = fmt::format("guest-{}", counter);
    return candidate;
}

void remove_from_index(config::DataPaths const& paths, std::string_view id)
{
    std::lock_guard guard(index_lock());
    auto entries = config::read_account_index(paths);
    std::erase_if(entries, [&](auto const& entry) { return entry.id == id; });
    config::write_account_index(paths, entries);
}

} // namespace qlm::account
