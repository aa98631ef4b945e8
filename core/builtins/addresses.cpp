/*
 * Steps through a comma-separated text, copying out each piece util::split_next yields until it
 * yields none.
 */
#include "core/builtins/builtins.hpp"
#include "core/util/split.hpp"

namespace qlm::builtins {

std::optional<std::string> address_list_step(std::string_view& rest)
{
    auto piece = util::split_next(rest, ',');
    if (!piece)
        return std::nullopt;
    return std::string(*piece);
}

} // namespace qlm::builtins
