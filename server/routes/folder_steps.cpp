/*
 * Reads directory listings and comma-separated ids one accepted item at a time. Each step function
 * takes the next match from a position its caller owns and returns nothing once that is used up;
 * the plural functions repeat the step and collect. A listing can therefore be gone through once,
 * and a second pass needs a new iterator.
 */
#include "core/base/text.hpp"
#include "core/util/folders.hpp"
#include "core/util/split.hpp"
#include "server/routes/folders.hpp"

namespace qlm::api {

namespace {

bool shown(std::string const& name, bool hidden)
{
    return hidden || !name.starts_with('.');
}

// Names that are not valid UTF-8 are repaired here, since they end up in JSON text.
std::string entry_name(std::filesystem::directory_entry const& entry)
{
    return text::to_valid_utf8(entry.path().filename().native());
}

} // namespace

std::optional<std::string> subfolder_names_step(std::filesystem::directory_iterator& listing, bool hidden)
{
    auto entry = util::next_accepted(listing, [hidden](std::filesystem::directory_entry const& candidate) {
        // The folder test runs first, so names are converted only for entries that pass it.
        return util::leads_to_folder(candidate) && shown(entry_name(candidate), hidden);
    });
    if (!entry)
        return std::nullopt;
    return entry_name(*entry);
}

std::vector<std::string> subfolder_names(std::filesystem::directory_iterator& listing, bool hidden)
{
    std::vector<std::string> names;
    while (auto name = subfolder_names_step(listing, hidden))
        names.push_back(std::move(*name));
    return names;
}

std::optional<std::pair<std::string, std::uint64_t>> folder_file_names_step(
    std::filesystem::directory_iterator& listing, bool hidden)
{
    auto entry = util::next_accepted(listing, [hidden](std::filesystem::directory_entry const& candidate) {
        return util::leads_to_file(candidate) && shown(entry_name(candidate), hidden);
    });
    if (!entry)
        return std::nullopt;
    std::error_code failed;
    auto const size = entry->file_size(failed);
    // On failure file_size returns the largest possible number, so an unreadable size is given as
    // 0 and the file stays listed.
    return std::pair {entry_name(*entry), failed ? std::uint64_t {0} : static_cast<std::uint64_t>(size)};
}

std::vector<std::pair<std::string, std::uint64_t>> folder_file_names(
    std::filesystem::directory_iterator& listing, bool hidden)
{
    std::vector<std::pair<std::string, std::uint64_t>> files;
    while (auto file = folder_file_names_step(listing, hidden))
        files.push_back(std::move(*file));
    return files;
}

std::optional<std::string> local_card_ids_step(std::string_view& rest)
{
    // Pieces without "/" are passed over inside this loop: "a/b,c,d/e" gives "a/b", then "d/e",
    // then nothing.
    while (auto piece = util::split_next(rest, ',')) {
        if (piece->find('/') != std::string_view::npos)
            return std::string(*piece);
    }
    return std::nullopt;
}

std::vector<std::string> local_card_ids(std::string_view text)
{
    std::vector<std::string> ids;
    // The count is tested before the step, so text after the last id allowed is never searched.
    while (ids.size() < LOCAL_CARD_IDS_MAX) {
        auto id = local_card_ids_step(text);
        if (!id)
            break;
        ids.push_back(std::move(*id));
    }
    return ids;
}

} // namespace qlm::api
