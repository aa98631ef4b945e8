/*
 * Sorts addresses by scheme and host into destinations; both deciding functions ask
 * is_internal_url first, because the node's own http pages would pass is_system_openable too.
 */
#include "desktop/navigation.hpp"

namespace qlm::desktop {

bool is_internal_url(Url const& url)
{
    auto const& scheme = url.scheme;
    // The host counts for these four schemes alone; the port is not looked at.
    if (scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss")
        return url.host == "127.0.0.1" || url.host == "localhost";
    return scheme == "about" || scheme == "data" || scheme == "blob";
}

bool is_system_openable(Url const& url)
{
    auto const& scheme = url.scheme;
    return scheme == "tel" || scheme == "http" || scheme == "https" || scheme == "mailto";
}

Destination navigation_destination(Url const& url)
{
    if (is_internal_url(url))
        return Destination::Window;
    // A ws or wss address on another host passes neither test and ends as Nowhere.
    return is_system_openable(url) ? Destination::System : Destination::Nowhere;
}

Destination new_window_destination(Url const& url)
{
    if (is_internal_url(url))
        return Destination::SecondWindow;
    return is_system_openable(url) ? Destination::System : Destination::Nowhere;
}

} // namespace qlm::desktop
