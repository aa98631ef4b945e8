/*
 * Calls open_with_system with PATH pointed at a stub xdg-open, whose exit status decides the
 * outcome: 0 must give success, 3 an error that names the status.
 */
#include "desktop/gtk/system_open.hpp"

#include "tests/support/scratch.hpp"
#include "tests/unit/desktop/gui/gui_session.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qlm::desktop {
namespace {

using test_support::ScopedEnv;
using test_support::StubXdgOpen;

// No program handles this scheme, so GIO gives up and xdg-open gets the address.
TEST(DesktopSystemOpen, FallsBackToXdgOpenWithTheAddressAsOneArgument)
{
    StubXdgOpen xdg_open(0);
    ScopedEnv path("PATH", xdg_open.path_variable().c_str());
    // A shell would split or run parts of this address at the space, quotes, semicolon, dollar
    // sign and backticks; the one-element list expected below shows it arrived whole.
    std::string const address = "x-qlm-test:a b'c\"d;$(touch pwned)`id`";
    auto opened = open_with_system(address);
    ASSERT_TRUE(opened) << opened.error().full_text();
    EXPECT_EQ(xdg_open.opened(), (std::vector<std::string> {address}));
}

TEST(DesktopSystemOpen, FailsWhenNeitherCanOpenIt)
{
    StubXdgOpen xdg_open(3);
    ScopedEnv path("PATH", xdg_open.path_variable().c_str());
    auto opened = open_with_system("x-qlm-test:nothing");
    ASSERT_FALSE(opened);
    EXPECT_NE(opened.error().full_text().find("xdg-open: xdg-open exited with status 3"), std::string::npos)
        << opened.error().full_text();
}

} // namespace
} // namespace qlm::desktop
