// The office line against the fake RO Zezozo: hello and inbox as the office reads them, which
// agents are on the line, what each refusal and failure shows and how long the line then waits,
// and the key check of an office on another computer.

#include "tests/unit/office/fixture.hpp"

#include "core/json/json.hpp"

#include <set>

namespace qlm::office::test {
namespace {

using namespace std::chrono_literals;

constexpr char ONLINE[] = "On the office line";
constexpr char WANTS_KEY[] = "The office wants its line key. Add it in Settings › RO Zezozo.";
constexpr char OPEN_OFFICE[]
    = "The office answers from another computer without its line key, so its files and desktop are open "
      "to anyone on the network. Run the office on this computer, or make serve-office.py require the key "
      "for everything.";

using Line = LineFixture;

TEST_F(Line, HelloThenTheLongPollOfTheInbox)
{
    add_agent("desk", "Front Desk");
    test_support::put(dir.path() / "secrets.toml", "office_line_key = \"  k3y \"\n");
    office.set_key("k3y");
    office.set_files_root("C:/Users/ann/Office files");
    write_config(office.url() + "//", true);
    start();
    ASSERT_TRUE(office.wait_until([](auto const& o) { return o.requests_to("/line/inbox").size() >= 3; }));
    ASSERT_TRUE(wait_status("desk", "online", ONLINE));
    auto const first = status("desk");

    auto hellos = office.requests_to("/line/hello");
    ASSERT_EQ(hellos.size(), 1U);
    EXPECT_EQ(hellos[0].body, R"({"agent":"frontdesk","app":"quillmere","voice":"frontdesk"})");
    EXPECT_EQ(hellos[0].header("content-type"), "application/json");
    EXPECT_EQ(hellos[0].header("X-Line-Key"), "k3y");
    auto inbox = office.requests_to("/line/inbox");
    EXPECT_EQ(inbox[0].path, "/line/inbox?agent=frontdesk&wait=20&app=quillmere");
    EXPECT_EQ(inbox[0].header("X-Line-Key"), "k3y");
    EXPECT_TRUE(office.requests_to("/line/desktop.jpg").empty());
    EXPECT_EQ(files_root(*engine->office_state), "C:/Users/ann/Office files");

    // Polls that keep it online keep the moment it went online.
    auto polls = inbox.size();
    ASSERT_TRUE(office.wait_until([&](auto const& o) { return o.requests_to("/line/inbox").size() >= polls + 3; }));
    EXPECT_EQ(status("desk"), first);
    EXPECT_EQ(first->name, "frontdesk");
    // An online line polls again at once: no wait of its own.
    EXPECT_EQ(count_waits(15s) + count_waits(30s), 0U);
    for (auto const& request : office.requests())
        EXPECT_EQ(request.header("X-Line-Key"), "k3y") << request.path;
}

TEST_F(Line, WhichAgentsAreOnTheLine)
{
    add_agent("desk", "Front Desk");
    add_agent("none", std::nullopt);
    add_agent("marks", "-- !! --");
    add_agent("away", "Back Office", "other-node");
    add_agent("here", "Here", "me");
    add_agent("any", "Any", "");
    start();
    ASSERT_TRUE(wait_status("desk", "online"));
    ASSERT_TRUE(wait_status("here", "online"));
    ASSERT_TRUE(wait_status("any", "online"));
    for (auto const* slug : {"none", "marks", "away"})
        EXPECT_FALSE(status(slug)) << slug;
    std::set<std::string> agents;
    for (auto const& hello : office.requests_to("/line/hello"))
        agents.insert(std::string(*QLM_MUST(json::parse(hello.body))["agent"].as_string()));
    EXPECT_EQ(agents, (std::set<std::string> {"frontdesk", "here", "any"}));

    // A new office text restarts that line under its new name.
    add_agent("desk", "Reception");
    ASSERT_TRUE(office.wait_until([](auto const& o) {
        for (auto const& hello : o.requests_to("/line/hello"))
            if (hello.body.find("reception") != std::string::npos)
                return true;
        return false;
    }));
    ASSERT_TRUE(wait_status("desk", "online"));
    EXPECT_EQ(status("desk")->name, "reception");

    // A changed address restarts every line; the office there gets its hellos.
    fakes::FakeRoZezozo moved;
    moved.set_hold(50ms);
    write_config(moved.url(), true);
    ASSERT_TRUE(moved.wait_until([](auto const& o) { return o.requests_to("/line/hello").size() == 3; }));
    ASSERT_TRUE(wait_status("here", "online"));

    // Disabled: every line stops and its status goes; nothing more reaches the office.
    write_config(moved.url(), false);
    for (auto const* slug : {"desk", "here", "any"})
        ASSERT_TRUE(wait_no_status(slug)) << slug;
    auto const seen = moved.requests().size();
    auto const passes = count_waits(5s);
    ASSERT_TRUE(moved.wait_until([&](auto const&) { return count_waits(5s) >= passes + 3; }));
    EXPECT_EQ(moved.requests().size(), seen);
}

TEST_F(Line, RefusalsAndFailuresWithTheirWaits)
{
    add_agent("desk", "Front Desk");
    auto base = office.url();

    office.set_key("right");
    start();
    ASSERT_TRUE(wait_status("desk", "refused", WANTS_KEY));
    ASSERT_TRUE(office.wait_until([&](auto const&) { return count_waits(15s) >= 2; }));
    EXPECT_GE(office.requests_to("/line/hello").size(), 2U);
    EXPECT_FALSE(office.requests_to("/line/hello")[0].header("X-Line-Key"));

    // The key added in the settings is read at the next pass.
    test_support::put(dir.path() / "secrets.toml", "office_line_key = \"right\"\n");
    ASSERT_TRUE(wait_status("desk", "online", ONLINE));

    office.set_inbox_status(401);
    ASSERT_TRUE(wait_status("desk", "unreachable", "Office not reachable at " + base));
    office.set_hello_status(500);
    ASSERT_TRUE(wait_status("desk", "unreachable", "The office answered 500 Internal Server Error at " + base));
    office.set_hello_status(299);
    office.set_inbox_status(403);
    ASSERT_TRUE(wait_status("desk", "refused", WANTS_KEY));
    EXPECT_GE(count_waits(5s), 2U);

    // No office at all.
    write_config("http://127.0.0.1:1", true);
    ASSERT_TRUE(wait_status("desk", "unreachable", "Office not reachable at http://127.0.0.1:1"));
}

// LOCALHOST in capitals reaches this computer, but the line counts it as another one: the office
// must show that it guards its desktop with the key before it gets a hello.
TEST_F(Line, AnOfficeOnAnotherComputerMustWantItsKey)
{
    add_agent("desk", "Front Desk");
    test_support::put(dir.path() / "secrets.toml", "office_line_key = \"k\"\n");
    auto other = "http://LOCALHOST:" + std::to_string(office.port());
    write_config(other, true);
    office.set_desktop_status(200);
    start();
    for (int answer : {200, 404}) {
        SCOPED_TRACE(answer);
        office.set_desktop_status(answer);
        auto const checked = office.requests_to("/line/desktop.jpg").size();
        auto const waited = count_waits(30s);
        ASSERT_TRUE(office.wait_until([&](auto const& o) {
            return o.requests_to("/line/desktop.jpg").size() >= checked + 2 && count_waits(30s) >= waited + 2;
        }));
        ASSERT_TRUE(wait_status("desk", "refused", OPEN_OFFICE));
    }
    EXPECT_TRUE(office.requests_to("/line/hello").empty());
    for (auto const& check : office.requests_to("/line/desktop.jpg"))
        EXPECT_FALSE(check.header("X-Line-Key"));

    office.set_desktop_status(401);
    ASSERT_TRUE(wait_status("desk", "online", ONLINE));
    EXPECT_EQ(office.requests_to("/line/hello").at(0).header("X-Line-Key"), "k");
}

TEST_F(Line, ARetiredEngineStopsItsLines)
{
    add_agent("desk", "Front Desk");
    office.set_hold(std::chrono::minutes(1));
    start();
    ASSERT_TRUE(office.wait_until([](auto const& o) { return !o.requests_to("/line/inbox").empty(); }));
    // The inbox is held open; the stop flag ends that request too.
    stop();
    auto const seen = office.requests().size();
    // The status entries stay with the Engine; nothing more reaches the office.
    EXPECT_TRUE(status("desk"));
    EXPECT_EQ(office.requests().size(), seen);
}

} // namespace
} // namespace qlm::office::test
