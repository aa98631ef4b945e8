/*
 * Binds the node's listener, first on the wanted port and then, after a warning, on port 0.
 */
#include "desktop/node_start.hpp"

#include "core/log/log.hpp"

namespace qlm::desktop {

namespace {

constexpr std::string_view TARGET = "quillmere_lib";

} // namespace

Result<server::http::Listener> bind_node_listener(std::string_view bind, std::uint16_t port)
{
    auto listener = server::http::Listener::bind(bind, port);
    if (listener)
        return listener;
    log::warn(TARGET, "port {} busy ({}); picking a free one", port, listener.error().message());
    // The address stays the same, so one that cannot be bound fails here again.
    return server::http::Listener::bind(bind, 0);
}

} // namespace qlm::desktop
