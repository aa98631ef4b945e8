/*
 * Cuts one trimmed piece per call off the caller's view, whose null data pointer marks the end.
 */
#include "core/util/split.hpp"

#include "core/base/text.hpp"

namespace qlm::util {

std::optional<std::string_view> split_next(std::string_view& rest, char separator)
{
    while (rest.data() != nullptr) {
        auto cut = rest.find(separator);
        auto piece = text::trim(rest.substr(0, cut));
        // After a final separator `rest` is empty but not null, so one more round runs and then
        // ends it.
        rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
        if (!piece.empty())
            return piece;
    }
    return std::nullopt;
}

} // namespace qlm::util
