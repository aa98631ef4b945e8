/*
 * Sorts folder names and files through one shared template that computes each lower-cased key once
 * and moves the items through a keyed vector.
 */
#include "server/api/listing_order.hpp"

#include "core/base/text.hpp"

#include <algorithm>
#include <utility>

namespace qlm::api {

namespace {

// Lower-cases every name once, then orders the items by those keys.
template <typename Item, typename Name>
void sort_by_lower_name(std::vector<Item>& items, Name name)
{
    std::vector<std::pair<std::string, Item>> keyed;
    keyed.reserve(items.size());
    // The key is computed before the item is moved: std::move is only a cast here, and the pair is
    // built inside emplace_back.
    for (auto& item : items)
        keyed.emplace_back(text::to_lower(name(item)), std::move(item));
    // Only the key is compared, so "b", "A", "a" become "A", "a", "b".
    std::ranges::stable_sort(keyed, {}, &std::pair<std::string, Item>::first);
    for (std::size_t i = 0; i < items.size(); ++i)
        items[i] = std::move(keyed[i].second);
}

} // namespace

void sort_folders(std::vector<std::string>& names)
{
    sort_by_lower_name(names, [](std::string const& name) -> std::string const& { return name; });
}

void sort_files(std::vector<DirFile>& files)
{
    sort_by_lower_name(files, [](DirFile const& file) -> std::string const& { return file.name; });
}

} // namespace qlm::api
