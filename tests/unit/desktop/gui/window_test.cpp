// The main window and the second windows on a private Xvfb display, on pages of a fake server.

#include "desktop/gtk/shell.hpp"
#include "desktop/mic_self_test.hpp"

#include "tests/fakes/fake_http_server.hpp"
#include "tests/unit/desktop/gui/gui_session.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qlm::desktop {
namespace {

using test_support::GuiSession;
using test_support::pump_until;
using test_support::RecordingOpener;
using Labels = std::vector<std::string>;

// The script's fetch sends the title back encoded, as /loaded?Quillmere%20test%20page. That
// request tells SetUp that the page has loaded and that its scripts run.
constexpr std::string_view PAGE = R"(<!doctype html>
<html><head><title>Quillmere test page</title></head><body>
<a id="inside" href="/via-link" target="_blank">inside</a>
<a id="outside" href="http://127.0.0.2:7788/outside-link" target="_blank">outside</a>
<script>fetch('/loaded?' + encodeURIComponent(document.title));</script>
</body></html>)";

// Opens a main window on the fake server's page for each test. The tests learn what a page did
// from the requests the server received and the addresses the opener recorded, since running a
// script only starts it.
class MainWindowTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        QLM_REQUIRE_GUI();
        // The exact route serves the page and the prefix route answers other paths, so a test can
        // make up a path such as /ran?3-/ and then look for it among the requests.
        m_server.on("GET", "/").reply(200, std::string(PAGE), {{"content-type", "text/html"}});
        m_server.on_prefix("*", "/").reply(200, "ok", {{"content-type", "text/plain"}});
        auto* session = QLM_MUST(GuiSession::get());
        m_shell
            = QLM_MUST(Shell::create({.opener = m_opener.opener(), .web_context = session->web_context()}));
        // The callback writes to the fixture, so the fixture has to outlive the main window.
        m_main.emplace(QLM_MUST(
            m_shell->open_main_window(*parse_url(m_server.url("/")), [this] { ++m_main_destroyed; })));
        // Without this wait a test could run its script before the page is there.
        ASSERT_TRUE(wait_for_request("/loaded?Quillmere%20test%20page"));
    }

    void TearDown() override
    {
        // Runs even when SetUp failed or skipped, when m_shell may still be null; resetting it is
        // harmless then. The pumping gives the loop 50 ms for work still queued before the next
        // test begins.
        m_shell.reset();
        test_support::pump_for(std::chrono::milliseconds(50));
    }

    // Compares the whole path with its query, so /ran?3-/ does not match a request for /ran.
    bool requested(std::string_view path) const
    {
        auto requests = m_server.requests();
        return std::ranges::any_of(requests, [&](auto const& request) { return request.path == path; });
    }

    // Keeps repeats, so that a test can count how often something was reported as well as see what
    // was reported.
    std::vector<std::string> requests_starting(std::string_view prefix) const
    {
        std::vector<std::string> paths;
        for (auto const& request : m_server.requests()) {
            if (request.path.starts_with(prefix))
                paths.push_back(request.path);
        }
        return paths;
    }

    // The web view makes progress while the GTK loop runs, so waiting has to pump that loop; a
    // plain sleep would hold up the very request it waits for.
    bool wait_for_request(std::string_view path)
    {
        return pump_until([&] { return requested(path); });
    }

    // Ends at count or more, so an address too many does not show here; the tests compare the
    // recorded list afterwards.
    bool wait_for_opened(std::size_t count)
    {
        return pump_until([&] { return m_opener.opened().size() >= count; });
    }

    // The list has to match in full and in order: {"main"} does not match while pop-1 is still
    // listed.
    bool wait_for_windows(Labels const& labels)
    {
        return pump_until([&] { return m_shell->window_labels() == labels; });
    }

    // A failed assertion leaves this helper but not the calling test, which goes on to its next
    // step already marked as failed.
    void run(std::string script) { ASSERT_TRUE(m_main->run_script(std::move(script))); }

    // The web view of the only window open (the tests reach into it for what the shell does not
    // offer).
    static WebKitWebView* only_view()
    {
        // Stays null when no window holds a web view. With several, the last one in the list wins,
        // which is why callers need a single window open.
        WebKitWebView* view = nullptr;
        GList* toplevels = gtk_window_list_toplevels();
        for (GList* item = toplevels; item != nullptr; item = item->next) {
            GtkWidget* child = gtk_bin_get_child(GTK_BIN(item->data));
            if (child != nullptr && WEBKIT_IS_WEB_VIEW(child))
                view = WEBKIT_WEB_VIEW(child);
        }
        // The list belongs to the caller but the windows in it do not, so only the list is freed.
        g_list_free(toplevels);
        return view;
    }

    // Pretend microphones and cameras, so that the page's requests for them reach the permission
    // hook on a machine without any.
    static void use_mock_capture_devices()
    {
        webkit_settings_set_enable_mock_capture_devices(webkit_web_view_get_settings(only_view()), TRUE);
    }

    std::string outside(std::string_view path) const
    {
        return "http://127.0.0.2:" + std::to_string(m_server.port()) + std::string(path);
    }

    // Members are destroyed in reverse order, so the shell declared below goes before the opener
    // and the server that it and its pages use.
    fakes::FakeHttpServer m_server;
    RecordingOpener m_opener;
    std::shared_ptr<Shell> m_shell;
    std::optional<WindowHandle> m_main;
    int m_main_destroyed = 0;
};

TEST_F(MainWindowTest, LoadsTheNodePageAndRunsScriptsInIt)
{
    EXPECT_EQ(m_shell->window_labels(), (Labels {"main"}));
    auto* window = GTK_WINDOW(gtk_widget_get_toplevel(GTK_WIDGET(only_view())));
    EXPECT_STREQ(gtk_window_get_title(window), "Quillmere");
    int width = 0;
    int height = 0;
    gtk_window_get_size(window, &width, &height);
    EXPECT_EQ(std::pair(width, height), std::pair(1280, 840));
    // The smallest size is requested on the web view, not on the window, so it is read from there.
    gtk_widget_get_size_request(GTK_WIDGET(only_view()), &width, &height);
    EXPECT_EQ(std::pair(width, height), std::pair(720, 480));

    // The page works out 1 + 2 and adds its own path, "/", which makes /ran?3-/. The request
    // proves both that the script ran and that it ran in the node page.
    run("fetch('/ran?' + (1 + 2) + '-' + location.pathname)");
    EXPECT_TRUE(wait_for_request("/ran?3-/"));
    EXPECT_TRUE(m_opener.opened().empty());
}

TEST_F(MainWindowTest, OutsideAddressesGoToTheSystemAndThePageStays)
{
    // Neither the file nor the ftp address may reach the opener; both are absent from the expected
    // list, so the comparison at the end would catch them.
    run("location.href = 'file:///etc/hostname'");
    run("location.href = 'ftp://127.0.0.1/file'");
    run("location.href = '" + outside("/outside") + "'");
    // Each outside address is awaited before the next script, because a new location.href can
    // replace a navigation that is still pending.
    ASSERT_TRUE(wait_for_opened(1));
    run("location.href = 'mailto:someone@example.com'");
    ASSERT_TRUE(wait_for_opened(2));
    // The IPv6 loopback address counts as outside, even with the server's own port.
    run("location.href = 'http://[::1]:" + std::to_string(m_server.port()) + "/v6'");
    ASSERT_TRUE(wait_for_opened(3));
    run("location.href = 'tel:+15551234567'");
    ASSERT_TRUE(wait_for_opened(4));

    // A pathname of "/" shows that none of the navigations above replaced the page.
    run("fetch('/still-here?' + location.pathname)");
    EXPECT_TRUE(wait_for_request("/still-here?/"));
    auto opened = m_opener.opened();
    std::ranges::sort(opened);
    Labels expected {outside("/outside"), "http://[::1]:" + std::to_string(m_server.port()) + "/v6",
        "mailto:someone@example.com", "tel:+15551234567"};
    std::ranges::sort(expected);
    EXPECT_EQ(opened, expected);
    EXPECT_EQ(m_shell->window_labels(), (Labels {"main"}));
}

TEST_F(MainWindowTest, InternalAddressesLoadInTheWindow)
{
    // The name localhost with the server's port counts as inside, so the window itself loads the
    // address and the opener stays unused.
    run("location.href = 'http://localhost:" + std::to_string(m_server.port()) + "/elsewhere'");
    EXPECT_TRUE(wait_for_request("/elsewhere"));
    EXPECT_TRUE(m_opener.opened().empty());
}

TEST_F(MainWindowTest, NewWindowsFollowTheRule)
{
    run("window.open('/second')");
    ASSERT_TRUE(wait_for_windows({"main", "pop-1"}));
    EXPECT_TRUE(wait_for_request("/second"));

    // An outside address goes to the opener and gets no window, so it uses up no label either: the
    // next window below is pop-2.
    run("window.open('" + outside("/outside-window") + "')");
    ASSERT_TRUE(wait_for_opened(1));
    EXPECT_EQ(m_opener.opened(), (Labels {outside("/outside-window")}));

    // A label is never used twice, even once its window has closed.
    m_shell->window("pop-1")->close();
    ASSERT_TRUE(wait_for_windows({"main"}));
    run("document.getElementById('inside').click()");
    ASSERT_TRUE(wait_for_windows({"main", "pop-2"}));
    EXPECT_TRUE(wait_for_request("/via-link"));

    run("document.getElementById('outside').click()");
    ASSERT_TRUE(wait_for_opened(2));
    EXPECT_EQ(m_opener.opened().back(), "http://127.0.0.2:7788/outside-link");
    EXPECT_EQ(m_shell->window_labels(), (Labels {"main", "pop-2"}));
    EXPECT_EQ(m_main_destroyed, 0);
}

TEST_F(MainWindowTest, TheLoopRunsUntilTheLastWindowHasClosed)
{
    run("window.open('/second')");
    ASSERT_TRUE(wait_for_windows({"main", "pop-1"}));
    // The handle is copied out while the label still exists, so that it can be used after its
    // window has closed.
    auto second = *m_shell->window("pop-1");
    m_main->close();
    second.close();
    // run() returns only once both have closed; the main window's listener ran in between.
    m_shell->run();
    EXPECT_TRUE(m_shell->window_labels().empty());
    EXPECT_EQ(m_main_destroyed, 1);
    // Handles may outlive their windows; running a script through one then reports failure.
    EXPECT_FALSE(m_main->run_script("1"));
    EXPECT_FALSE(second.run_script("1"));
}

TEST_F(MainWindowTest, MicrophoneSelfTestReportsToTheNode)
{
    use_mock_capture_devices();
    mic_self_test(m_main->script_runner(), std::chrono::milliseconds(0));
    ASSERT_TRUE(pump_until([&] { return !requests_starting("/api/selftest?mic=").empty(); }));
    // Comparing the whole list also checks that the self test reported once.
    EXPECT_EQ(requests_starting("/api/selftest?mic="), (Labels {"/api/selftest?mic=allowed"}));
}

TEST_F(MainWindowTest, TheMicrophoneIsGrantedToTheNodePageAloneAndTheCameraToNone)
{
    use_mock_capture_devices();
    // Doubled braces are fmt's escape for single ones; those inside the constraints argument are
    // inserted as they are. With "mic", the page fetches /asked?mic=allowed, or
    // /asked?mic=NotAllowedError when refused. Stopping the tracks ends the capture before the
    // answer is sent.
    auto ask = [&](std::string_view what, std::string_view constraints) {
        run(fmt::format(
            "navigator.mediaDevices.getUserMedia({}).then(s => {{ s.getTracks().forEach(t => t.stop()); "
            "fetch('/asked?{}=allowed'); }}, e => fetch('/asked?{}=' + e.name))",
            constraints, what, what));
    };
    ask("mic", "{audio:true}");
    ask("camera", "{video:true}");
    // Asking for both at once is refused as a whole; the microphone is not granted on its own.
    ask("both", "{audio:true, video:true}");
    // The three answers may come in any order, hence the wait for all of them and the sort.
    ASSERT_TRUE(pump_until([&] { return requests_starting("/asked?").size() == 3; }));
    auto answers = requests_starting("/asked?");
    std::ranges::sort(answers);
    EXPECT_EQ(answers,
        (Labels {"/asked?both=NotAllowedError", "/asked?camera=NotAllowedError", "/asked?mic=allowed"}));

    // Another service of this computer stays in the window but gets no microphone.
    run("location.href = 'http://localhost:" + std::to_string(m_server.port()) + "/other-service'");
    ASSERT_TRUE(wait_for_request("/other-service"));
    // The server sees the request before the view has switched pages. A script run in that gap
    // could still land in the node page, which does get the microphone, so the test waits for the
    // new address and the end of loading.
    ASSERT_TRUE(pump_until([&] {
        auto* view = only_view();
        char const* uri = webkit_web_view_get_uri(view);
        return !webkit_web_view_is_loading(view) && uri != nullptr
            && std::string_view(uri).ends_with("/other-service");
    }));
    ask("other", "{audio:true}");
    ASSERT_TRUE(pump_until([&] { return requests_starting("/asked?other=").size() == 1; }));
    EXPECT_EQ(requests_starting("/asked?other="), (Labels {"/asked?other=NotAllowedError"}));
}

} // namespace
} // namespace qlm::desktop
