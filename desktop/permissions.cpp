/*
 * Maps each kind of request to a fixed answer; whether the node's page asked matters for the
 * microphone alone.
 */
#include "desktop/permissions.hpp"

namespace qlm::desktop {

PermissionAnswer on_permission_request(PermissionKind kind, bool from_node_page)
{
    switch (kind) {
    case PermissionKind::Microphone: return from_node_page ? PermissionAnswer::Allow : PermissionAnswer::Deny;
    case PermissionKind::Camera:
    case PermissionKind::Geolocation: return PermissionAnswer::Deny;
    case PermissionKind::Notifications:
    case PermissionKind::ClipboardRead:
    case PermissionKind::Other: return PermissionAnswer::Default;
    }
    // Reached only by a value outside the enumerators, which a cast can produce.
    return PermissionAnswer::Default;
}

} // namespace qlm::desktop
