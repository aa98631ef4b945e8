#include "desktop/gtk/system_open.hpp"

#include "tests/support/scratch.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace qlm::desktop {
namespace {

using test_support::ScopedEnv;
using test_support::TempDir;

// An xdg-open of the test's own on PATH that writes each argument it gets on a line of its own.
class FakeXdgOpen {
public:
    explicit FakeXdgOpen(int exit_code)
    {
        auto script = m_folder.path() / "xdg-open";
        test_support::put(script,
            "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done >> '" + log().string() + "'\nexit "
                + std::to_string(exit_code) + "\n");
        std::filesystem::permissions(script, std::filesystem::perms::owner_all);
        m_path.emplace("PATH", (m_folder.path().string() + ":" + std::getenv("PATH")).c_str());
    }

    std::filesystem::path log() const { return m_folder.path() / "arguments"; }

private:
    TempDir m_folder;
    std::optional<ScopedEnv> m_path;
};

// No program handles this scheme, so GIO gives up and xdg-open gets the address.
TEST(DesktopSystemOpen, FallsBackToXdgOpenWithTheAddressAsOneArgument)
{
    FakeXdgOpen xdg_open(0);
    std::string const address = "x-qlm-test:a b'c\"d;$(touch pwned)`id`";
    auto opened = open_with_system(address);
    ASSERT_TRUE(opened) << opened.error().full_text();
    EXPECT_EQ(test_support::get(xdg_open.log()), address + "\n");
}

TEST(DesktopSystemOpen, FailsWhenNeitherCanOpenIt)
{
    FakeXdgOpen xdg_open(3);
    auto opened = open_with_system("x-qlm-test:nothing");
    ASSERT_FALSE(opened);
    EXPECT_NE(opened.error().full_text().find("xdg-open: xdg-open exited with status 3"), std::string::npos)
        << opened.error().full_text();
}

} // namespace
} // namespace qlm::desktop
