#pragma once

#include "core/base/result.hpp"
#include "desktop/url.hpp"

#include <functional>
#include <string>

namespace qlm::desktop {

// Opens an address with the person's default program for it; an error says why that failed. It
// may be called from any thread and may take a while.
using SystemOpener = std::function<Result<>(std::string const& address)>;

// For a tel:, http:, https: or mailto: address, starts a short-lived thread that hands the whole
// address to the opener and logs "could not open {url}: {err}" as a warning when it fails; other
// addresses are dropped. Returns at once.
void open_external(SystemOpener const& opener, Url const& url);

} // namespace qlm::desktop
