#pragma once

#include <filesystem>
#include <functional>
#include <optional>

// The per-entry steps of folder scans: each asks a listing for its next entry until one is
// accepted. An entry the listing cannot read is passed over; once the listing is exhausted it
// stays at its end and later steps touch the disk no more.
namespace qlm::util {

using EntryTest = std::function<bool(std::filesystem::directory_entry const& entry)>;

// The listing's next entry that `accept` takes; none at the end.
std::optional<std::filesystem::directory_entry> next_accepted(
    std::filesystem::directory_iterator& listing, EntryTest const& accept);

// Whether the entry's path leads to a folder, and to a file (anything but a folder), links
// followed; neither when its facts cannot be read.
bool leads_to_folder(std::filesystem::directory_entry const& entry);
bool leads_to_file(std::filesystem::directory_entry const& entry);

// The full path of the listing's next entry that is a folder (links followed).
std::optional<std::filesystem::path> next_subdir(std::filesystem::directory_iterator& listing);

} // namespace qlm::util
