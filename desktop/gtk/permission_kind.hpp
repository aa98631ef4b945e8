#pragma once

#include "desktop/permissions.hpp"

#include <webkit2/webkit2.h>

namespace qlm::desktop {

// What the page asks for. A request for audio and video at once counts as a camera request.
PermissionKind permission_kind(WebKitPermissionRequest* request);

} // namespace qlm::desktop
