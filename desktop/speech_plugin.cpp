/*
 * Builds the speech plug-in's permission manifest from its command names, and declines every
 * command invoked on the desktop.
 */
#include "desktop/speech_plugin.hpp"

#include <algorithm>

namespace qlm::desktop {

namespace {

// Turns "stop_listening" into "stop-listening"; a name without an underscore comes back unchanged.
std::string permission_suffix(std::string_view command)
{
    std::string suffix(command);
    std::ranges::replace(suffix, '_', '-');
    return suffix;
}

} // namespace

PermissionManifest speech_permission_manifest()
{
    // The default set is written out by hand, so a command added to the list gets its two
    // permissions from the loop but must be put in the set here.
    PermissionManifest manifest {
        .key = std::string(SPEECH_PLUGIN_NAME),
        .commands = {"available", "listen", "speak", "stop_listening", "stop_speaking"},
        .permissions = {},
        .default_set
        = {"allow-available", "allow-listen", "allow-stop-listening", "allow-speak", "allow-stop-speaking"},
    };
    for (auto const& command : manifest.commands) {
        manifest.permissions.push_back(
            {.identifier = "allow-" + permission_suffix(command), .allow = {command}});
        // The identifier has hyphens, but the denied command keeps its underscores.
        manifest.permissions.push_back(
            {.identifier = "deny-" + permission_suffix(command), .deny = {command}});
    }
    return manifest;
}

InvokeResult speech_plugin_invoke(std::string_view, json::Value const&)
{
    return InvokeResult::NotHandled;
}

} // namespace qlm::desktop
