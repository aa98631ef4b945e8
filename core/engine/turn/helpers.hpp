#pragma once

#include "core/base/result.hpp"

namespace qlm::engine {

// Whether a failed model call means the service could not be reached (then the turn falls back to
// the next default choice): the error with its causes, lower-cased, holds one of the markers.
bool is_unreachable_error(Error const& error);

} // namespace qlm::engine
