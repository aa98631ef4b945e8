/*
 * Checks the answer to each kind of permission request twice, once as coming from the node's page
 * and once from another page.
 */
#include "desktop/permissions.hpp"

#include <gtest/gtest.h>

#include <string_view>

namespace qlm::desktop {
namespace {

TEST(DesktopPermissions, AnswerByKindAndPage)
{
    using enum PermissionAnswer;
    struct Case {
        std::string_view name;
        PermissionKind kind;
        PermissionAnswer from_node_page;
        PermissionAnswer from_other_page;
    };
    // The page matters for the microphone alone; the camera and geolocation are denied even to the
    // node's page, and the other kinds get Default from both.
    Case const cases[] = {
        {"microphone", PermissionKind::Microphone, Allow, Deny},
        {"camera", PermissionKind::Camera, Deny, Deny},
        {"geolocation", PermissionKind::Geolocation, Deny, Deny},
        {"notifications", PermissionKind::Notifications, Default, Default},
        {"clipboard read", PermissionKind::ClipboardRead, Default, Default},
        {"anything else", PermissionKind::Other, Default, Default},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(on_permission_request(c.kind, true), c.from_node_page);
        EXPECT_EQ(on_permission_request(c.kind, false), c.from_other_page);
    }
}

} // namespace
} // namespace qlm::desktop
