/*
 * Checks that the speech plugin handles no command and that its permission manifest is complete.
 * The manifest test derives the expected permission names from the manifest's own command list,
 * then looks each one up, so commands and permissions have to change together.
 */
#include "desktop/speech_plugin.hpp"

#include "core/json/json.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace qlm::desktop {
namespace {

TEST(DesktopSpeechPlugin, EveryCommandIsNotHandled)
{
    struct Case {
        std::string_view command;
        std::string_view arguments;
    };
    // Stop commands without a running listen or speak fail like any other: nothing is remembered.
    Case const cases[] = {
        {"stop_listening", "{}"},
        {"stop_speaking", "{}"},
        {"available", "{}"},
        {"speak", R"({"text":"hello"})"},
        {"listen", R"({"hold":true})"},
        {"listen", "{}"},
        {"no_such_command", R"({"x":[1,2]})"},
        {"", "null"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.command);
        // The arguments must be valid JSON for the row to mean anything: the refusal has to come
        // from the plugin and not from the parser.
        auto arguments = json::parse(c.arguments);
        ASSERT_TRUE(arguments);
        EXPECT_EQ(speech_plugin_invoke(c.command, *arguments), InvokeResult::NotHandled);
    }
}

TEST(DesktopSpeechPlugin, ManifestNamesOnePermissionPerCommandAndWay)
{
    auto manifest = speech_permission_manifest();
    EXPECT_EQ(manifest.key, "qlm-speech");
    // Ten is an allow and a deny for each of the five commands in the default set below.
    ASSERT_EQ(manifest.permissions.size(), 10u);
    auto find = [&](std::string_view identifier) -> CommandPermission const* {
        for (auto const& permission : manifest.permissions) {
            if (permission.identifier == identifier)
                return &permission;
        }
        return nullptr;
    };
    for (auto const& command : manifest.commands) {
        SCOPED_TRACE(command);
        // Identifiers use hyphens where commands use underscores: stop_listening is looked up as
        // allow-stop-listening and deny-stop-listening.
        std::string suffix = command;
        for (auto& c : suffix)
            c = c == '_' ? '-' : c;
        auto const* allow = find("allow-" + suffix);
        auto const* deny = find("deny-" + suffix);
        ASSERT_NE(allow, nullptr);
        ASSERT_NE(deny, nullptr);
        EXPECT_EQ(*allow, (CommandPermission {"allow-" + suffix, {command}, {}}));
        EXPECT_EQ(*deny, (CommandPermission {"deny-" + suffix, {}, {command}}));
    }
    // This compares vectors, so the order counts as well as the names; no deny permission belongs
    // to the set.
    EXPECT_EQ(manifest.default_set,
        (std::vector<std::string> {"allow-available", "allow-listen", "allow-stop-listening", "allow-speak",
            "allow-stop-speaking"}));
}

} // namespace
} // namespace qlm::desktop
