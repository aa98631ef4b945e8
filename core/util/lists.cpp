/*
 * Picks and cleans entries of text lists. Both functions own their list argument, so they can move
 * strings out of it instead of copying them.
 */
#include "core/util/lists.hpp"

#include "core/base/text.hpp"

namespace qlm::util {

std::vector<std::string> last_n_reversed(std::vector<std::string> list, std::size_t n)
{
    std::size_t keep = std::min(n, list.size());
    std::vector<std::string> out;
    out.reserve(keep);
    // Counts back from the end: for a, b, c and n = 2 it takes c, then b.
    for (std::size_t i = 0; i < keep; ++i)
        out.push_back(std::move(list[list.size() - 1 - i]));
    return out;
}

std::vector<std::string> trimmed_non_empty(std::vector<std::string> list)
{
    std::vector<std::string> out;
    out.reserve(list.size());
    for (auto& entry : list) {
        std::string_view trimmed = text::trim(entry);
        if (trimmed.empty())
            continue;
        // Equal sizes mean nothing was cut off, so the string itself can be moved; otherwise the
        // trimmed part is copied out.
        if (trimmed.size() == entry.size())
            out.push_back(std::move(entry));
        else
            out.emplace_back(trimmed);
    }
    return out;
}

} // namespace qlm::util
