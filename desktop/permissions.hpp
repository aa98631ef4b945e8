#pragma once

// How the main window answers its page's requests for devices and browser permissions.
namespace qlm::desktop {

enum class PermissionKind {
    Microphone, // audio capture alone
    Camera, // any request that includes video capture
    Geolocation,
    Notifications,
    ClipboardRead,
    Other, // screen capture, pointer lock, media keys, storage access, device lists, ...
};

enum class PermissionAnswer {
    Allow, // granted without asking the person
    Deny,
    Default, // the web view's own rules and prompts apply
};

// The microphone is granted to the node's own page (speech input and the microphone self-test
// rely on it) and to no other; the camera and the location are refused; everything else is left
// to the web view.
PermissionAnswer on_permission_request(PermissionKind kind, bool from_node_page);

} // namespace qlm::desktop
