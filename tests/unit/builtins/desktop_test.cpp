/*
 * Drives the desktop tools through run_builtin, first with no usable X display and then on a
 * private Xvfb server. Input and expected answer are both plain text, so a case reads as what the
 * model sends and what it gets back. The display is chosen through the DISPLAY variable of the
 * process, which has to be set before a call. The last test follows a screenshot onto disk and
 * checks its name, permissions and format.
 */
#include "core/builtins/builtins.hpp"

#include "core/computer/computer.hpp"
#include "core/json/json.hpp"
#include "tests/support/x_window.hpp"
#include "tests/support/xvfb.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>

namespace qlm::builtins {
namespace {

std::string const NOT_AVAILABLE = "Computer control is not available on this system yet. It works on Linux "
                                  "desktops (X11, such as Linux Mint's default session).";

// The context is null, so these tools have to work without one. Malformed JSON in a test is a
// mistake in the test itself and is caught by QLM_MUST, not returned.
Result<Output> desktop(std::string_view tool, std::string_view input)
{
    agents::AgentEntry agent;
    return run_builtin(nullptr, agent, "desktop", tool, QLM_MUST(json::parse(input)));
}

// Folds success and failure into one string, so a single table can hold both. Errors are marked
// with `error: `.
std::string answer(std::string_view tool, std::string_view input)
{
    auto result = desktop(tool, input);
    return result ? result->text : "error: " + result.error().message();
}

TEST(DesktopTools, EveryToolAnswersTheFixedTextWithoutAnX11Display)
{
    constexpr std::string_view TOOLS[] = {"screenshot", "click", "move_mouse", "drag", "scroll", "type_text",
        "key", "list_windows", "focus_window"};
    // Covers a missing variable and one that names a display with no server behind it. DISPLAY
    // keeps the last value afterwards, so a test that needs a screen has to set it, as the fixture
    // below does.
    for (char const* display : {static_cast<char const*>(nullptr), ":4094"}) {
        SCOPED_TRACE(display != nullptr ? display : "no DISPLAY");
        if (display == nullptr)
            ::unsetenv("DISPLAY");
        else
            ::setenv("DISPLAY", display, 1);
        for (auto tool : TOOLS) {
            SCOPED_TRACE(tool);
            // With an empty object `click` would otherwise complain about its button. Getting the
            // fixed text shows that the display is checked before the arguments.
            auto result = desktop(tool, "{}");
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().full_text(), NOT_AVAILABLE);
        }
    }
}

// The tools on a private 2560x1440 display, where an image pixel is 1.63 screen pixels.
class DesktopToolsOnX : public testing::Test {
protected:
    void SetUp() override
    {
        auto started = test_support::Xvfb::start("2560x1440");
        // A fatal failure in SetUp makes the test framework skip the test body, so no test runs
        // against a display that did not start.
        ASSERT_TRUE(started) << started.error().full_text();
        xvfb = std::make_unique<test_support::Xvfb>(std::move(*started));
        ::setenv("DISPLAY", xvfb->display().c_str(), 1);
    }

    std::unique_ptr<test_support::Xvfb> xvfb;
};

// Coordinates arrive in pixels of the 1568x882 image and are multiplied by 2560/1568, about 1.633,
// then rounded: 120.5 becomes 196.7 and so 197, while 10 becomes 16. The answers give both values.
TEST_F(DesktopToolsOnX, ArgumentsAreReadLeniently)
{
    // Covers the whole screen, so every pointer action lands on it. It is also the one window the
    // list and focus cases expect to find.
    test_support::XWindow window(xvfb->display(), "Target", 0, 0, 2560, 1440);
    struct Case {
        char const* tool;
        char const* input;
        std::string answer;
    };
    // A scroll amount that is not a whole number, or does not fit in 64 signed bits like
    // 9223372036854775808, gives the default of 3. A negative amount reverses the direction, so
    // down by -2 is up by 2, and 0 stays 0. 4294967297 is 2^32 + 1 and counts as 1. A numeric
    // title is read as empty text, which matches any window.
    Case const cases[] = {
        {"move_mouse", R"({"x": "120.5", "y": 10})", "moved the pointer to 120.5,10 (screen 197,16)"},
        {"move_mouse", R"({"x": true})", "moved the pointer to 0,0 (screen 0,0)"},
        {"move_mouse", R"({})", "moved the pointer to 0,0 (screen 0,0)"},
        {"click", R"({"x": 10, "y": 10, "button": "left", "double": "true"})",
            "clicked left at 10,10 (screen 16,16)"},
        {"click", R"({"x": 10, "y": 10, "button": "left", "double": true})",
            "double-clicked left at 10,10 (screen 16,16)"},
        {"scroll", R"({"x": 1, "y": 1, "direction": "down"})", "scrolled down 3 steps at 1,1 (screen 2,2)"},
        {"scroll", R"({"x": 1, "y": 1, "direction": "down", "amount": 2.5})",
            "scrolled down 3 steps at 1,1 (screen 2,2)"},
        {"scroll", R"({"x": 1, "y": 1, "direction": "down", "amount": "2"})",
            "scrolled down 3 steps at 1,1 (screen 2,2)"},
        {"scroll", R"({"x": 1, "y": 1, "direction": "down", "amount": -2})",
            "scrolled up 2 steps at 1,1 (screen 2,2)"},
        {"scroll", R"({"x": 1, "y": 1, "direction": "down", "amount": 0})",
            "scrolled down 0 steps at 1,1 (screen 2,2)"},
        {"scroll", R"({"x": 1, "y": 1, "direction": "down", "amount": 4294967297})",
            "scrolled down 1 step at 1,1 (screen 2,2)"},
        {"scroll", R"({"x": 1, "y": 1, "direction": "down", "amount": 9223372036854775808})",
            "scrolled down 3 steps at 1,1 (screen 2,2)"},
        {"drag", R"({"from_x": 1, "from_y": 2, "to_x": "3", "to_y": 4})",
            "dragged from 1,2 (screen 2,3) to 3,4 (screen 5,7)"},
        {"key", R"({"keys": "shift+Tab"})", "pressed shift+Tab"},
        {"type_text", R"({"text": "ok"})", "typed 2 characters"},
        {"click", R"({"x": 1, "y": 1})", "error: unknown button '': say left, right or middle"},
        {"scroll", R"({"x": 1, "y": 1, "direction": 3})",
            "error: unknown direction '': say up, down, left or right"},
        {"focus_window", R"({"title": "Targ"})",
            fmt::format("brought {:#x}: Target to the front", window.id())},
        {"focus_window", R"({"title": 5})", fmt::format("brought {:#x}: Target to the front", window.id())},
        {"list_windows", R"({})", fmt::format("{:#x}: Target", window.id())},
    };
    for (auto const& [tool, input, expected] : cases) {
        SCOPED_TRACE(fmt::format("{} {}", tool, input));
        EXPECT_EQ(answer(tool, input), expected);
    }
}

TEST_F(DesktopToolsOnX, ScreenshotsGoToAPrivateFolderEachUnderItsOwnName)
{
    // The name holds eight digits, six digits and eight hex digits. The group captures the path
    // for the checks on disk; the sizes are those of the scaled image and of the real screen.
    std::regex const form(R"(screenshot saved: (.+/qlm-screen-\d{8}-\d{6}-[0-9a-f]{8}\.jpg) )"
                          R"(\(1568x882 image of a 2560x1440 screen\))");
    std::smatch first;
    std::string const one = answer("screenshot", "{}");
    ASSERT_TRUE(std::regex_match(one, first, form)) << one;
    std::smatch second;
    std::string const two = answer("screenshot", "{}");
    ASSERT_TRUE(std::regex_match(two, second, form)) << two;
    std::filesystem::path const path = first[1].str();
    // Two shots can fall within the same second, so the hex part has to keep their names apart.
    // Both go into one folder.
    EXPECT_NE(path, std::filesystem::path(second[1].str()));
    EXPECT_EQ(path.parent_path(), std::filesystem::path(second[1].str()).parent_path());

    struct stat file { };
    // `lstat` does not follow links, so a link in place of the file or the folder would fail the
    // type checks.
    ASSERT_EQ(::lstat(path.c_str(), &file), 0);
    EXPECT_TRUE(S_ISREG(file.st_mode));
    // The mask drops the file type and leaves the permission bits: the owner may read and write,
    // and nobody else has access.
    EXPECT_EQ(file.st_mode & 0777, 0600U);
    struct stat folder { };
    ASSERT_EQ(::lstat(path.parent_path().c_str(), &folder), 0);
    EXPECT_TRUE(S_ISDIR(folder.st_mode));
    EXPECT_EQ(folder.st_mode & 0777, 0700U);
    EXPECT_EQ(path.parent_path().parent_path(), std::filesystem::temp_directory_path());
    EXPECT_TRUE(path.parent_path().filename().string().starts_with("qlm-screen-"));
    std::ifstream in(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A JPEG starts with the bytes FF D8 FF, so this checks the content and not just the file
    // extension.
    EXPECT_TRUE(bytes.starts_with("\xff\xd8\xff")) << "not a JPEG";
    // The pictures went to the system's temporary folder, which no fixture clears, so they are
    // removed by hand.
    std::filesystem::remove(path);
    std::filesystem::remove(second[1].str());
}

} // namespace
} // namespace qlm::builtins
