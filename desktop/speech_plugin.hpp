#pragma once

#include "core/json/json_value.hpp"

#include <string>
#include <string_view>
#include <vector>

// "qlm-speech": the program's own shell plug-in through which the interface, when it runs in the
// program's shell on a phone, uses the phone's speech recognition and speech output. On a computer
// it answers no command.
namespace qlm::desktop {

inline constexpr std::string_view SPEECH_PLUGIN_NAME = "qlm-speech";

// One permission of a plug-in: the commands it allows and those it denies.
struct CommandPermission {
    std::string identifier;
    std::vector<std::string> allow {};
    std::vector<std::string> deny {};

    bool operator==(CommandPermission const&) const = default;
};

struct PermissionManifest {
    std::string key;
    std::vector<std::string> commands;
    // For each command, "allow-" and "deny-" followed by its name with "_" turned into "-".
    std::vector<CommandPermission> permissions;
    // The identifiers of the permission set "default", in order.
    std::vector<std::string> default_set;
};

// The commands "available", "listen", "speak", "stop_listening" and "stop_speaking" with their ten
// permissions; the default set allows all five. Nothing grants any of them.
PermissionManifest speech_permission_manifest();

enum class InvokeResult {
    Handled,
    NotHandled, // the shell answers the caller that the command does not exist
};

// The desktop's command handler: every command, whatever its name and arguments, is discarded and
// reported as not handled. It keeps no state.
InvokeResult speech_plugin_invoke(std::string_view command, json::Value const& arguments);

} // namespace qlm::desktop
