#include "core/http/http_client.hpp"

#include <algorithm>

namespace qlm::http {

static bool same_name(std::string_view a, std::string_view b)
{
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return a.size() == b.size()
        && std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

Headers::Headers(std::initializer_list<Header> headers)
    : m_headers(headers)
{
}

void Headers::add(std::string name, std::string value)
{
    m_headers.push_back({std::move(name), std::move(value)});
}

void Headers::set(std::string name, std::string value)
{
    auto first = std::find_if(m_headers.begin(), m_headers.end(),
        [&](Header const& header) { return same_name(header.name, name); });
    if (first == m_headers.end()) {
        add(std::move(name), std::move(value));
        return;
    }
    first->value = std::move(value);
    m_headers.erase(std::remove_if(std::next(first), m_headers.end(),
                        [&](Header const& header) { return same_name(header.name, name); }),
        m_headers.end());
}

std::size_t Headers::remove(std::string_view name)
{
    return std::erase_if(m_headers, [&](Header const& header) { return same_name(header.name, name); });
}

std::optional<std::string_view> Headers::get(std::string_view name) const
{
    for (auto const& header : m_headers) {
        if (same_name(header.name, name))
            return header.value;
    }
    return std::nullopt;
}

std::vector<std::string_view> Headers::get_all(std::string_view name) const
{
    std::vector<std::string_view> values;
    for (auto const& header : m_headers) {
        if (same_name(header.name, name))
            values.push_back(header.value);
    }
    return values;
}

} // namespace qlm::http
