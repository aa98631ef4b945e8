#pragma once

#include "core/util/web_url.hpp"

// The window's rules read addresses as a browser does, by the one reading in core/util.
namespace qlm::desktop {

using util::parse_url;
using util::same_origin;
using util::Url;

} // namespace qlm::desktop
