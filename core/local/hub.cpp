#include "core/local/local.hpp"

namespace qlm::local {

Error hub_unreachable_error(Error http_error)
{
    return Error::format(
        http_error.kind(), "the model library could not be reached ({})", http_error.full_text());
}

} // namespace qlm::local
