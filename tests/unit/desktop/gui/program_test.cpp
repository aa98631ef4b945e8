// The built program as a person starts it, on the session's display: its window on the node's own
// page, the way addresses leave it, second windows, and its end once the last window has closed.
// The pages it shows report to the node's GET /api/selftest, whose log lines the tests read.

#include "core/process/process.hpp"
#include "desktop/window_config.hpp"
#include "server/http/web_assets.hpp"

#include "tests/integration/running_node.hpp"
#include "tests/support/process_state.hpp"
#include "tests/support/scratch.hpp"
#include "tests/unit/desktop/gui/gui_session.hpp"
#include "tests/unit/desktop/gui/x11_windows.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <iostream>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace qlm::desktop {
namespace {

using test_support::GuiSession;
using test_support::program_window;
using test_support::program_window_roles;
using test_support::StubXdgOpen;
using test_support::TempDir;
using Roles = std::vector<std::string>;
using namespace std::chrono_literals;

// Every page of the tests: it keeps the key the window was handed (the interface does the same),
// reports itself, and then carries out the steps the test writes into a file of the page folder,
// reporting each; "go" navigates the window, "open" asks for a new one.
constexpr std::string_view TEST_PAGE = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>Quillmere test page</title></head>
<body><h1>Quillmere test page</h1><script>
const params = new URLSearchParams(location.search);
if (params.has('key')) localStorage.setItem('test.key', params.get('key'));
const key = localStorage.getItem('test.key') || '';
const report = (query) => fetch('/api/selftest?' + query, key ? {headers: {authorization: 'Bearer ' + key}} : {});
for (const type of ['dragenter', 'drop']) window.addEventListener(type, () => report('browser=' + type));
window.__qlmDrag = (kind, paths) => report('drag=' + kind + '&paths=' + encodeURIComponent(paths.join('|')));
const page = location.pathname === '/' ? 'main' : location.pathname.slice(1).replace('.html', '');
report('page=' + page + '&keyed=' + (key ? 'yes' : 'no'));
const counter = page === 'second' ? 'second-steps' : 'steps';
let done = Number(sessionStorage.getItem(counter) || 0);
async function poll() {
  try {
    const response = await fetch('/' + counter + '.json?' + Date.now(), {cache: 'no-store'});
    if (response.ok) {
      const steps = await response.json();
      // One step a turn: two navigations in one turn would cancel each other.
      if (done < steps.length) {
        const step = steps[done++];
        sessionStorage.setItem(counter, done);
        if (step.go) location.href = step.go;
        if (step.open) window.open(step.open);
        report(counter + '=' + done);
      }
    }
  } catch (e) {}
  setTimeout(poll, 50);
}
poll();
</script></body></html>)";

constexpr auto LIMIT = 90s;

bool wait_until(std::function<bool()> const& done, std::chrono::milliseconds limit = LIMIT)
{
    auto const deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

class ProgramTest : public ::testing::Test {
protected:
    void SetUp() override { QLM_REQUIRE_GUI(); }

    std::filesystem::path data() const { return m_home.path() / "data"; }
    std::filesystem::path pages() const { return m_home.path() / "pages"; }

    // The program on a data folder, caches and a display of the test's own, with addresses for the
    // system going to the stub.
    ProcessOptions program(std::vector<std::string> args = {}) const
    {
        ProcessOptions options;
        options.program = QLM_PROGRAM;
        options.args = std::move(args);
        options.env = m_opener.environment();
        options.env["ZK_DATA_DIR"] = data().string();
        for (char const* name : {"XDG_CACHE_HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME"})
            options.env[name] = m_home.path().string();
        options.env["DISPLAY"] = QLM_MUST(GuiSession::get())->display();
        options.env_remove
            = {"WAYLAND_DISPLAY", "QLM_SELFTEST_MIC", "ZK_WEB_DIR", "QLM_LOG", "DBUS_SESSION_BUS_ADDRESS"};
        options.stdout_mode = Stdio::Null;
        options.stderr_mode = Stdio::Null;
        return options;
    }

    // The test's own pages in place of the interface.
    void use_test_pages(ProcessOptions& options) const
    {
        for (char const* name : {"index.html", "inside.html", "second.html"})
            test_support::put(pages() / name, std::string(TEST_PAGE));
        options.env["ZK_WEB_DIR"] = pages().string();
    }

    // Appends a step for the pages that read this counter's file.
    void step(std::string const& json, std::string_view counter = "steps")
    {
        auto& steps = counter == "steps" ? m_steps : m_second_steps;
        steps.push_back(json);
        std::string text = "[";
        for (auto const& one : steps)
            text += (text.size() > 1 ? "," : "") + one;
        auto const file = pages() / (std::string(counter) + ".json");
        // Whole or not at all: a page must not read half a file.
        test_support::put(pages() / "writing.tmp", text + "]");
        std::filesystem::rename(pages() / "writing.tmp", file);
    }

    std::string log() const { return test_support::read_file(data() / "logs" / "quillmere.log"); }
    std::size_t logged(std::string_view text) const
    {
        auto const whole = log();
        std::size_t count = 0;
        for (auto at = whole.find(text); at != std::string::npos; at = whole.find(text, at + text.size()))
            ++count;
        return count;
    }
    bool wait_for_report(std::string_view query_map, std::size_t times = 1) const
    {
        std::string const line = "selftest: " + std::string(query_map) + "\n";
        return wait_until([&] { return logged(line) >= times; });
    }

    static bool wait_for_windows(Process& program, Roles const& roles)
    {
        return wait_until([&] { return program_window_roles(program.pid()) == roles; });
    }

    static void close(Process& program, std::string_view role)
    {
        auto window = program_window(program.pid(), role);
        ASSERT_TRUE(window) << "no window " << role;
        test_support::close_window(*window);
    }

    bool wait_for_opened(std::size_t count) const
    {
        return wait_until([&] { return m_opener.opened().size() >= count; });
    }

    TempDir m_home;
    StubXdgOpen m_opener;
    std::vector<std::string> m_steps;
    std::vector<std::string> m_second_steps;
};

TEST_F(ProgramTest, ShowsTheInterfaceRunsTheMicrophoneSelfTestAndEndsWithItsWindow)
{
    test_support::write_guest_config(data(), 0);
    auto options = program();
    options.env["QLM_SELFTEST_MIC"] = "1";
    auto quillmere = QLM_MUST(Process::create(std::move(options)));
    ASSERT_TRUE(wait_for_windows(quillmere, {"main"}));

    // Eight seconds after the window opened the page asks for the microphone and reports to the
    // node it came from; the display has none, so the report is the web view's error (or
    // "allowed" where one exists). That it arrives also shows the window is on the node's page.
    ASSERT_TRUE(wait_until([&] { return logged("selftest: {\"mic\": \"") == 1; }));
    static std::regex const report(
        R"re(INFO zk_server::api: selftest: \{"mic": "(allowed|\w+Error: [^"]*)"\}\n)re");
    std::smatch found;
    auto const text = log();
    EXPECT_TRUE(std::regex_search(text, found, report)) << text;
    std::cout << "the microphone self-test reported: " << found[1] << "\n";

    // A blank view has one colour; the page drawn has many.
    auto const window = *program_window(quillmere.pid(), "main");
    std::optional<test_support::Screenshot> shot;
    ASSERT_TRUE(wait_until([&] {
        auto taken = test_support::take_screenshot(window);
        if (taken && taken->colours() > 8)
            shot = *std::move(taken);
        return shot.has_value();
    }));
    EXPECT_EQ(std::pair(shot->width, shot->height), std::pair(1280, 840));
    auto const picture = std::filesystem::path(QLM_SCREENSHOT_DIR) / "main-window.png";
    EXPECT_TRUE(shot->save_png(picture));
    std::cout << "screenshot of the main window: " << picture.string() << "\n";

    // The interface's icon is the windows' icon; a program built without one says so.
    if (api::embedded_asset(ICON_ASSET))
        EXPECT_TRUE(test_support::has_icon(window));
    else
        EXPECT_EQ(logged("WARN quillmere_lib: the application icon could not be loaded: "), 1U);

    close(quillmere, "main");
    auto ended = QLM_MUST(quillmere.wait_for(LIMIT));
    ASSERT_TRUE(ended);
    EXPECT_EQ(*ended, (ExitStatus {.code = 0}));
    EXPECT_TRUE(m_opener.opened().empty());
}

TEST_F(ProgramTest, KeepsItsWindowOnTheNodeOpensSecondWindowsAndEndsWithTheLast)
{
    // With require_auth on, this computer's own pages need a key too: every report below arrives
    // only with the key the program handed its window.
    test_support::write_guest_config(data(), 0, "127.0.0.1", true);
    auto options = program();
    use_test_pages(options);
    auto quillmere = QLM_MUST(Process::create(std::move(options)));
    ASSERT_TRUE(wait_for_report(R"({"keyed": "yes", "page": "main"})")) << log();
    EXPECT_EQ(program_window_roles(quillmere.pid()), (Roles {"main"}));
    auto const secrets = test_support::read_file(data() / "accounts" / "guest" / "secrets.toml");
    EXPECT_TRUE(std::regex_search(secrets, std::regex("api_key_desktop = \"qlm_[0-9a-f]{64}\"\n")))
        << secrets;

    // Outside addresses go to the system; file: and ftp: nowhere; the page stays where it is.
    std::string const outside = "http://127.0.0.2:7788/outside";
    step(R"({"go": ")" + outside + R"("})");
    ASSERT_TRUE(wait_for_opened(1));
    step(R"({"go": "mailto:someone@example.com"})");
    ASSERT_TRUE(wait_for_opened(2));
    step(R"({"go": "tel:+15551234567"})");
    ASSERT_TRUE(wait_for_opened(3));
    step(R"({"go": "file:///etc/hostname"})");
    step(R"({"go": "ftp://127.0.0.1/file"})");
    step("{}");
    ASSERT_TRUE(wait_for_report(R"({"steps": "6"})"));
    auto opened = m_opener.opened();
    std::ranges::sort(opened);
    EXPECT_EQ(opened, (Roles {outside, "mailto:someone@example.com", "tel:+15551234567"}));

    // The node's own addresses load in the window.
    step(R"({"go": "/inside.html"})");
    ASSERT_TRUE(wait_for_report(R"({"keyed": "yes", "page": "inside"})"));

    // A new window on one of them is a second window of the program; on an outside one, the system's.
    step(R"({"open": "/second.html"})");
    ASSERT_TRUE(wait_for_report(R"({"keyed": "yes", "page": "second"})"));
    step(R"({"open": "http://127.0.0.2:7788/popup"})");
    step("{}");
    ASSERT_TRUE(wait_for_report(R"({"steps": "10"})"));
    ASSERT_TRUE(wait_for_opened(4));
    EXPECT_EQ(m_opener.opened().back(), "http://127.0.0.2:7788/popup");
    EXPECT_TRUE(wait_for_windows(quillmere, {"main", "pop-1"}));

    // A second window closes alone; the next one gets a new number.
    close(quillmere, "pop-1");
    ASSERT_TRUE(wait_for_windows(quillmere, {"main"}));
    step(R"({"open": "/second.html"})");
    ASSERT_TRUE(wait_for_windows(quillmere, {"main", "pop-2"}));
    ASSERT_TRUE(wait_for_report(R"({"keyed": "yes", "page": "second"})", 2));

    // Without the main window the program goes on while a second window is open: its page still
    // reaches the node.
    close(quillmere, "main");
    ASSERT_TRUE(wait_for_windows(quillmere, {"pop-2"}));
    step("{}", "second-steps");
    ASSERT_TRUE(wait_for_report(R"({"second-steps": "1"})"));
    EXPECT_EQ(QLM_MUST(quillmere.try_wait()), std::nullopt);

    close(quillmere, "pop-2");
    auto ended = QLM_MUST(quillmere.wait_for(LIMIT));
    ASSERT_TRUE(ended);
    EXPECT_EQ(*ended, (ExitStatus {.code = 0}));
    EXPECT_EQ(m_opener.opened().size(), 4U);
}

// Files dragged from another program onto the main window reach the page as their paths, not as
// browser files: "enter" and "drop", or "enter" and "leave" when the drag goes away again.
TEST_F(ProgramTest, FilesDraggedOntoTheMainWindowReachThePage)
{
    test_support::write_guest_config(data(), 0);
    auto options = program();
    use_test_pages(options);
    auto quillmere = QLM_MUST(Process::create(std::move(options)));
    ASSERT_TRUE(wait_for_report(R"({"keyed": "yes", "page": "main"})")) << log();

    auto const folder = m_home.path() / "drop files";
    std::vector<std::string> paths;
    for (char const* name : {"one.txt", "two words.txt"}) {
        test_support::put(folder / name, "x");
        paths.push_back((folder / name).string());
    }
    test_support::DragSource source(paths);
    std::string const joined = paths[0] + "|" + paths[1];
    auto reported = [&](std::string const& kind) {
        return "selftest: {\"drag\": \"" + kind + "\", \"paths\": \"" + (kind == "leave" ? "" : joined)
            + "\"}\n";
    };

    // Over the middle of the main window, then let go there.
    ASSERT_TRUE(source.drag_to(640, 400, [&] { return logged(reported("enter")) == 1; }));
    source.release();
    ASSERT_TRUE(test_support::pump_until([&] { return logged(reported("drop")) == 1; }));

    // Over it and back, then let go over the source.
    ASSERT_TRUE(source.drag_to(640, 400, [&] { return logged(reported("enter")) == 2; }));
    source.move_back();
    source.release();
    ASSERT_TRUE(test_support::pump_until([&] { return logged(reported("leave")) == 1; }));
    EXPECT_EQ(logged(reported("drop")), 1U);
    EXPECT_EQ(logged("\"drag\": "), 4U);
    // The page never saw the files as the browser's own drag.
    EXPECT_EQ(logged("\"browser\": "), 0U);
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
        test_support::write_guest_config(data(), 0);
        auto options = program(c.args);
        if (!c.display)
            options.env.erase("DISPLAY");
        options.env_remove.push_back("DISPLAY");
        // The node alone runs until it is stopped: once it listens, no window has opened.
        auto node = QLM_MUST(Process::create(std::move(options)));
        EXPECT_TRUE(wait_until([&] { return logged("listening on") == 1; }));
        EXPECT_EQ(QLM_MUST(node.try_wait()), std::nullopt);
        EXPECT_TRUE(program_window_roles(node.pid()).empty());
        QLM_MUST(node.terminate(5s));
        std::filesystem::remove(data() / "logs" / "quillmere.log");
    }
    // Only the window is handed a key.
    EXPECT_EQ(test_support::read_file(data() / "accounts" / "guest" / "secrets.toml").find("api_key_desktop"),
        std::string::npos);
}

// What the node started goes with the program, as a headless node's does on a signal: when the
// window closes, and when the program with its window gets SIGTERM. The runner notes SIGTERM and
// goes on, so only the kill of its group after the grace ends it and its child.
TEST_F(ProgramTest, TheWindowsCloseOrASignalStopWhatTheNodeStartedByItsGroup)
{
    for (bool const by_signal : {false, true}) {
        SCOPED_TRACE(by_signal ? "SIGTERM" : "the window closed");
        auto const marks = m_home.path() / (by_signal ? "signal" : "close");
        std::filesystem::create_directories(marks);
        // No double quote or backslash in it: it goes into config.toml as it is.
        auto const script = "trap 'echo term > " + (marks / "runner-term").string()
            + "' TERM; sleep 1000 & echo $! > " + (marks / "child").string() + "; while :; do sleep 1; done";
        test_support::write_guest_config(data(), 0);
        auto const config = data() / "accounts" / "guest" / "config.toml";
        test_support::put(config,
            test_support::read_file(config)
                + "[[runners]]\nid = \"stubborn\"\ncommand = \"/bin/sh\"\nargs = [\"-c\", \"" + script
                + "\"]\nautostart = true\n");
        auto quillmere = QLM_MUST(Process::create(program()));
        ASSERT_TRUE(wait_for_windows(quillmere, {"main"}));
        // Whole once its line has ended.
        ASSERT_TRUE(wait_until([&] { return test_support::read_file(marks / "child").ends_with('\n'); }))
            << log();
        auto const child = std::stoi(test_support::read_file(marks / "child"));
        int const group = ::getpgid(child);
        ASSERT_GT(group, 0);
        ASSERT_NE(group, quillmere.pid());

        if (by_signal)
            ::kill(quillmere.pid(), SIGTERM);
        else
            close(quillmere, "main");
        auto ended = QLM_MUST(quillmere.wait_for(LIMIT));
        ASSERT_TRUE(ended);
        EXPECT_EQ(*ended, (ExitStatus {.code = 0}));
        EXPECT_TRUE(std::filesystem::exists(marks / "runner-term")) << "SIGTERM came first";
        EXPECT_TRUE(wait_until([&] { return test_support::group_members(group).empty(); }));
        std::filesystem::remove(data() / "logs" / "quillmere.log");
    }
}

} // namespace
} // namespace qlm::desktop
