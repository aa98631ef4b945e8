/*
 * Builds parts of search addresses, splits model names into words and sorts search results by
 * downloads. The functions share no state and can be called in any order.
 */
#include "core/util/hub_search.hpp"

#include "core/base/encoding.hpp"
#include "core/base/text.hpp"

#include <algorithm>

namespace qlm::media {

std::string query_encode(std::string_view text, std::string_view also_plain)
{
    // The extra bytes join the three marks that stay plain: with "/" passed, "a/b c" becomes
    // "a/b%20c".
    return encoding::percent_encode(text, std::string("-._").append(also_plain));
}

} // namespace qlm::media

namespace qlm::local {

std::string append_expand_params(std::span<std::string const> names)
{
    std::string out;
    for (auto const& name : names) {
        out += "&expand[]=";
        out += name;
    }
    return out;
}

std::vector<std::string> name_words(std::string_view name)
{
    std::vector<std::string> words;
    auto keep = [&](std::size_t start, std::size_t end) {
        // Length is counted in bytes, so a lone "K" is dropped while a lone "é", two bytes in
        // UTF-8, is kept. Empty runs between neighbouring separators fall out by the same test.
        if (end - start > 1)
            words.emplace_back(name.substr(start, end - start));
    };
    std::size_t start = 0;
    auto characters = text::scalars(name);
    for (auto it = characters.begin(); it != characters.end(); ++it) {
        if (!text::is_alphanumeric(*it)) {
            keep(start, it.offset());
            // The next run starts after the whole separator, which may be several bytes long.
            start = it.offset() + it.length();
        }
    }
    // The last run has no separator behind it and would be lost without this call.
    keep(start, name.size());
    return words;
}

} // namespace qlm::local

namespace qlm::media {

void sort_search_results(std::vector<json::Value>& entries)
{
    std::ranges::stable_sort(entries, std::ranges::greater {},
        [](json::Value const& entry) { return entry["downloads"].as_u64().value_or(0); });
}

} // namespace qlm::media
