#include "core/builtins/builtins.hpp"

#include <fmt/format.h>

namespace qlm::builtins {

std::string moved_to_trash_text(std::string_view path)
{
    return fmt::format("moved {} to the Trash", path);
}

Error move_to_trash_error(std::string_view path, std::string_view reason)
{
    return Error::format(ErrorKind::Io, "{} could not be moved to the Trash ({})", path, reason);
}

} // namespace qlm::builtins
