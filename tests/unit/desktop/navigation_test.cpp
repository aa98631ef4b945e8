/*
 * Pins down where an address ends up when a page navigates to it and when it is opened in a new
 * window. Each text is parsed once, and the same URL goes to both routing functions and to
 * is_internal_url, so the three answers are held together.
 */
#include "desktop/navigation.hpp"

#include <gtest/gtest.h>

#include <string_view>

namespace qlm::desktop {
namespace {

TEST(DesktopNavigation, WhereEachAddressGoes)
{
    using enum Destination;
    struct Case {
        std::string_view text;
        Destination navigation;
        Destination new_window;
    };
    Case const cases[] = {
        // The node and any other service of this computer under the two internal names.
        {"http://127.0.0.1:7788/", Window, SecondWindow},
        {"http://127.0.0.1:7791/v1/models", Window, SecondWindow},
        {"http://localhost:3000/x", Window, SecondWindow},
        {"https://127.0.0.1/", Window, SecondWindow},
        {"ws://127.0.0.1:7788/live", Window, SecondWindow},
        {"wss://localhost/", Window, SecondWindow},
        {"http://LOCALHOST/", Window, SecondWindow},
        {"http://127.1:7788/", Window, SecondWindow},
        // The web view's own pages.
        {"about:blank", Window, SecondWindow},
        {"data:text/plain,hi", Window, SecondWindow},
        {"blob:http://127.0.0.1:7788/0c2e", Window, SecondWindow},
        // Other loopback spellings and look-alike names are outside addresses.
        {"http://[::1]:7788/", System, System},
        {"http://127.0.0.2/", System, System},
        {"https://localhost.example.com/", System, System},
        {"http://localhost.:7788/", System, System},
        {"http://127.0.0.1@example.com/", System, System},
        {"https://example.com/page", System, System},
        {"mailto:someone@example.com", System, System},
        {"tel:+15551234567", System, System},
        {"MAILTO:someone@example.com", System, System},
        // Schemes the system is never handed.
        {"file:///etc/passwd", Nowhere, Nowhere},
        {"ftp://example.com/file", Nowhere, Nowhere},
        {"javascript:alert(1)", Nowhere, Nowhere},
        {"sms:+15551234567", Nowhere, Nowhere},
        {"ws://example.com/", Nowhere, Nowhere},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        auto url = parse_url(c.text);
        // A text that does not parse ends the test here, because the checks below dereference the
        // result.
        ASSERT_TRUE(url) << url.error().full_text();
        EXPECT_EQ(navigation_destination(*url), c.navigation);
        EXPECT_EQ(new_window_destination(*url), c.new_window);
        EXPECT_EQ(is_internal_url(*url), c.navigation == Window);
    }
}

} // namespace
} // namespace qlm::desktop
