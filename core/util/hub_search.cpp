#include "core/util/hub_search.hpp"

#include "core/base/text.hpp"

#include <algorithm>

namespace qlm::media {

std::string query_encode(std::string_view text, std::string_view also_plain)
{
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        auto byte = static_cast<unsigned char>(c);
        bool plain = (byte >= '0' && byte <= '9') || (byte >= 'a' && byte <= 'z')
            || (byte >= 'A' && byte <= 'Z') || byte == '-' || byte == '.' || byte == '_'
            || also_plain.find(c) != std::string_view::npos;
        if (plain) {
            out += c;
        } else {
            out += '%';
            out += digits[byte >> 4];
            out += digits[byte & 0x0f];
        }
    }
    return out;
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
        if (end - start > 1)
            words.emplace_back(name.substr(start, end - start));
    };
    std::size_t start = 0;
    auto characters = text::scalars(name);
    for (auto it = characters.begin(); it != characters.end(); ++it) {
        if (!text::is_alphanumeric(*it)) {
            keep(start, it.offset());
            start = it.offset() + it.length();
        }
    }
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
