#pragma once

#include "core/base/result.hpp"
#include "server/http/listener.hpp"

#include <cstdint>
#include <string_view>

// The node's side of start-up: the listener on the configured address, or on a free port when
// that one is taken.
namespace qlm::desktop {

// Binds bind:port; when that fails (the port taken by another copy of the program, an address that
// cannot be bound), logs "port {} busy ({}); picking a free one" and binds bind:0, which lets the
// system choose a free port. The second attempt's error is the result; there is no third.
Result<server::http::Listener> bind_node_listener(std::string_view bind, std::uint16_t port);

} // namespace qlm::desktop
