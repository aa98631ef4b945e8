// The built program's start: a window on the given address when a display is there, the node alone
// without one or with --headless.

#include "core/base/process.hpp"

#include "tests/fakes/fake_http_server.hpp"
#include "tests/support/scratch.hpp"
#include "tests/unit/desktop/gui/gui_session.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace qlm::desktop {
namespace {

using test_support::GuiSession;
using test_support::TempDir;

class ProgramTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_server.on("GET", "/")
            .reply(200, "<!doctype html><script>fetch('/loaded')</script>", {{"content-type", "text/html"}});
        m_server.on_prefix("*", "/").reply(200, "ok", {{"content-type", "text/plain"}});
    }

    // The program with a data folder, caches and the window's address of the test's own.
    ProcessOptions program(std::vector<std::string> args = {}) const
    {
        ProcessOptions options;
        options.program = QLM_PROGRAM;
        options.args = std::move(args);
        options.env = {
            {"ZK_DATA_DIR", (m_home.path() / "data").string()},
            {"XDG_CACHE_HOME", m_home.path().string()},
            {"XDG_DATA_HOME", m_home.path().string()},
            {"XDG_CONFIG_HOME", m_home.path().string()},
            {"QLM_TEST_WINDOW_URL", m_server.url("/")},
        };
        options.env_remove = {"QLM_SELFTEST_MIC"};
        options.stdout_mode = Stdio::Null;
        options.stderr_mode = Stdio::Null;
        return options;
    }

    bool wait_for_request(std::string_view prefix, std::chrono::seconds limit)
    {
        auto const deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            auto requests = m_server.requests();
            if (std::ranges::any_of(
                    requests, [&](auto const& request) { return request.path.starts_with(prefix); }))
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    // Whether the node's log holds the text within the time.
    bool wait_for_log(std::string_view text, std::chrono::seconds limit) const
    {
        auto const deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            std::ifstream in(m_home.path() / "data" / "logs" / "quillmere.log");
            std::string const log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            if (log.find(text) != std::string::npos)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    TempDir m_home;
    fakes::FakeHttpServer m_server;
};

// The microphone self-test is not asked for here: whether its report comes depends on the page
// having loaded within its eight seconds, which a busy machine does not promise.
TEST_F(ProgramTest, OpensItsWindowOnTheAddress)
{
    QLM_REQUIRE_GUI();
    auto options = program();
    options.env["DISPLAY"] = (*GuiSession::get())->display();
    options.env_remove = {"WAYLAND_DISPLAY", "QLM_SELFTEST_MIC"};
    auto quillmere = Process::create(std::move(options));
    ASSERT_TRUE(quillmere) << quillmere.error().full_text();
    EXPECT_TRUE(wait_for_request("/loaded", std::chrono::seconds(90)));
    EXPECT_EQ(QLM_MUST(quillmere->try_wait()), std::nullopt);
}

TEST_F(ProgramTest, WithoutADisplayOrWithHeadlessNoWindowOpens)
{
    struct Case {
        std::string_view name;
        bool display;
        std::vector<std::string> args;
    };
    Case const cases[] = {
        {"no display", false, {}},
        {"--headless with a display", true, {"--headless"}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto options = program(c.args);
        options.env_remove = {"DISPLAY", "WAYLAND_DISPLAY"};
        if (c.display)
            options.env["DISPLAY"] = ":0";
        // The node alone runs until it is stopped: once it listens, no window has opened.
        auto node = Process::create(std::move(options));
        ASSERT_TRUE(node) << node.error().full_text();
        EXPECT_TRUE(wait_for_log("listening on", std::chrono::seconds(60)));
        EXPECT_EQ(QLM_MUST(node->try_wait()), std::nullopt);
        QLM_MUST(node->terminate(std::chrono::seconds(5)));
        std::filesystem::remove(m_home.path() / "data" / "logs" / "quillmere.log");
    }
    EXPECT_TRUE(m_server.requests().empty());
}

} // namespace
} // namespace qlm::desktop
