#pragma once

#include <algorithm>
#include <cstddef>
#include <span>
#include <string>
#include <vector>

// Heads, tails and cleaning of lists.
namespace qlm::util {

// The first min(n, size) entries, as a view into the list.
template <typename T>
std::span<T const> first_n_refs(std::span<T const> list, std::size_t n)
{
    return list.first(std::min(n, list.size()));
}

template <typename T>
std::span<T const> first_n_refs(std::vector<T> const& list, std::size_t n)
{
    return first_n_refs(std::span<T const>(list), n);
}

// The last min(n, size) texts, last one first.
std::vector<std::string> last_n_reversed(std::vector<std::string> list, std::size_t n);

// Each text trimmed of White_Space; those left empty are dropped.
std::vector<std::string> trimmed_non_empty(std::vector<std::string> list);

} // namespace qlm::util
