/*
 * Sorts a WebKit permission request into the program's own kinds by testing its type, with Other
 * for whatever matches none of them.
 */
#include "desktop/gtk/permission_kind.hpp"

namespace qlm::desktop {

PermissionKind permission_kind(WebKitPermissionRequest* request)
{
    if (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) {
        auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
        // Tested first, so that a screen capture request is Other whatever the two device tests
        // below would say.
        if (webkit_user_media_permission_is_for_display_device(media))
            return PermissionKind::Other;
        if (webkit_user_media_permission_is_for_video_device(media))
            return PermissionKind::Camera;
        // Reached only when no video is asked for, so Microphone means audio alone.
        if (webkit_user_media_permission_is_for_audio_device(media))
            return PermissionKind::Microphone;
        return PermissionKind::Other;
    }
    if (WEBKIT_IS_GEOLOCATION_PERMISSION_REQUEST(request))
        return PermissionKind::Geolocation;
    if (WEBKIT_IS_NOTIFICATION_PERMISSION_REQUEST(request))
        return PermissionKind::Notifications;
    if (WEBKIT_IS_CLIPBOARD_PERMISSION_REQUEST(request))
        return PermissionKind::ClipboardRead;
    return PermissionKind::Other;
}

} // namespace qlm::desktop
