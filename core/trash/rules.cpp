/*
 * Decides from text alone whether ids, paths, tombstones and items may be acted on, and holds two
 * pieces of process-wide state: a lock for each account folder and the hook run after deletion
 * steps. The tombstone and item checks are built from the UUID check and the path check, so a
 * change to either of those shifts what both accept. None of the checks looks at the disk: a path
 * that passes may still not exist.
 */
#include "core/trash/trash.hpp"

#include "core/attachments/attachments.hpp"
#include "core/trash/walk.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <memory>

namespace qlm::trash {

namespace {

// The top folders the trash moves things out of or into; nothing else of the account folder
// (config.toml, secrets.toml, koltrane.db, sessions/, services.json) is ever reached from a record.
constexpr std::array<std::string_view, 3> TRASH_PLACES = {"agents", "skills", "trash"};

bool is_plain_part(std::string_view part)
{
    // The length is given because the literal holds a NUL, which would otherwise end the view
    // after the backslash.
    return !part.empty() && part != "." && part != ".."
        && part.find_first_of(std::string_view("\\\0", 2)) == std::string_view::npos;
}

std::function<void()>& step_hook()
{
    static std::function<void()> hook;
    return hook;
}

} // namespace

bool is_uuid(std::string_view text)
{
    if (text.size() != 36)
        return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char const c = text[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-')
                return false;
        } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return true;
}

bool is_trash_path(std::string_view path)
{
    std::size_t parts = 0;
    std::size_t start = 0;
    while (true) {
        auto const slash = path.find('/', start);
        auto const part
            = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        // A slash at either end leaves an empty part, so "agents/max/" and "/agents/max" are both
        // refused.
        if (!is_plain_part(part))
            return false;
        if (parts == 0 && std::ranges::find(TRASH_PLACES, part) == TRASH_PLACES.end())
            return false;
        ++parts;
        if (slash == std::string_view::npos)
            break;
        start = slash + 1;
    }
    return parts >= 2;
}

bool is_sound_tomb(Tomb const& tomb)
{
    if (!is_trash_path(tomb.path))
        return false;
    if (tomb.state == "purged") {
        std::string_view const id = tomb.id;
        // The prefix is tested first, so substr(6), which skips "purge-", cannot start past the
        // end of a shorter id.
        return id.starts_with("purge-") && is_uuid(id.substr(6))
            && tomb.path == "trash/" + std::string(id.substr(6));
    }
    if (!is_uuid(tomb.id))
        return false;
    return !tomb.trash || is_uuid(*tomb.trash);
}

bool is_sound_item(Item const& item, std::string_view folder_name)
{
    if (!is_uuid(item.id) || item.id != folder_name)
        return false;
    for (auto const& folder : item.folders)
        if (!is_trash_path(folder))
            return false;
    for (auto const& chat : item.chats)
        if (!attachments::is_chat_id(chat))
            return false;
    // A "/" passes is_plain_part, which expects text already split at slashes, so the slug needs
    // its own test for one.
    return item.kind != "agent" || (is_plain_part(item.agent) && item.agent.find('/') == std::string::npos);
}

std::unique_lock<std::recursive_mutex> lock_account(std::filesystem::path const& root)
{
    // Guards only the table. It is released before the account's mutex is taken, so a thread
    // waiting for one account does not hold up those of another.
    static std::mutex table_mutex;
    static std::map<std::filesystem::path, std::unique_ptr<std::recursive_mutex>> table;
    std::recursive_mutex* mutex = nullptr;
    {
        std::lock_guard lock(table_mutex);
        // Normalised so that spellings such as "a/./b" and "a/b" share one mutex. Entries are not
        // erased, which keeps the mutex alive for as long as a returned lock may refer to it.
        auto& slot = table[root.lexically_normal()];
        if (!slot)
            slot = std::make_unique<std::recursive_mutex>();
        mutex = slot.get();
    }
    return std::unique_lock(*mutex);
}

std::int64_t now_millis()
{
    return records::trash_millis(std::chrono::system_clock::now());
}

void set_step_hook(std::function<void()> hook)
{
    step_hook() = std::move(hook);
}

void detail::step_done()
{
    if (auto const& hook = step_hook())
        hook();
}

} // namespace qlm::trash
