// The clock, calendar, mail and skill tools called in one turn by a scripted model.

#include "tests/unit/turn/fixture.hpp"
#include "tests/support/free_port.hpp"

#include <gmock/gmock.h>

namespace qlm::engine {
namespace {

using test::text_reply;
using test::tool_reply;
using test::TurnFixture;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// Each scripted reply makes one tool call, so the turn goes back to the model after every result
// until the plain text ends it. Results are checked by index, so a call added to or moved in the
// table shifts the checks below.
TEST_F(TurnFixture, TheClockCalendarMailAndSkillToolsRunInATurn)
{
    fakes::FakeHttpServer calendar;
    // A new event is written to a path under /cal/ that the test does not know in advance, hence
    // the prefix; the query goes to /cal/ itself.
    calendar.on_prefix("PUT", "/cal/").reply(201);
    // The answer is canned and does not depend on the event added before, which is why the listing
    // shows Dentist and not Holiday.
    calendar.on("REPORT", "/cal/").reply(207, "BEGIN:VCALENDAR\nBEGIN:VEVENT\nSUMMARY:Dentist\n"
                                              "DTSTART;VALUE=DATE:20261121\nEND:VEVENT\nEND:VCALENDAR\n");
    // Mail is pointed at a port that refuses connections, so the list call fails with a connection
    // error and no mail server is needed.
    test_support::ClosedPort const refusing;
    auto const closed = refusing.port();
    ASSERT_TRUE(closed);
    auto config = test_support::get(dir.path() / "config.toml");
    config += "[calendars.home]\nlabel = \"Home\"\nurl = \"" + calendar.url("/cal/")
        + "\"\nuser = \"maya\"\npassword = \"pw\"\n[email.work]\naddress = \"maya@example.org\"\nimap_host = "
          "\"127.0.0.1\"\nimap_port = "
        + std::to_string(*closed) + "\nsmtp_host = \"127.0.0.1\"\nsmtp_port = " + std::to_string(*closed)
        + "\nuser = \"maya\"\npassword = \"pw\"\n";
    // The accounts are appended to the fixture's settings, and the engine must reload before the
    // turn can use them.
    test_support::put(dir.path() / "config.toml", config);
    ASSERT_TRUE(reload_config(*engine));
    config::AgentSpec spec;
    spec.name = "Maya";
    spec.tools = {"builtin:time", "builtin:email"};
    auto const saved = QLM_MUST(agents::save_spec(paths, "maya", spec, "You plan kitchens."));
    // The folder is "deploy" but the declared name is "Deploy", which lets the two load calls tell
    // a lookup by folder from one by name.
    std::string const skill = "---\nname: Deploy\ndescription: Ship it\n---\n\nDo it.\n";
    test_support::put(saved.dir / "skills" / "deploy" / "SKILL.md", skill);
    test_support::put(saved.dir / "skills" / "deploy" / "notes.txt", "n");

    struct Call {
        std::string name;
        json::Object input;
    } const calls[] = {
        {"builtin__time__now", {}},
        {"builtin__time__calendar_add", {{"title", "Holiday"}, {"start", "2026-11-21"}}},
        {"builtin__time__calendar_events", {{"from", "2026-11-21"}, {"to", "2026-11-21"}}},
        {"builtin__email__list", {{"account", "work"}}},
        {"builtin__email__read", {{"account", "work"}, {"uid", 3}}},
        {"builtin__email__send", {{"account", "work"}, {"to", "a@example.org,"}}},
        {"builtin__skills__load", {{"name", "deploy"}}},
        {"builtin__skills__load", {{"name", "Deploy"}}},
    };
    auto route = server.on("POST", "/v1/chat/completions");
    // Gives the calls distinct ids, c0 to c7.
    int n = 0;
    for (auto const& call : calls)
        route.stream(200, {tool_reply("", "c" + std::to_string(n++), call.name, json::Value(call.input))});
    route.stream(200, {text_reply({"Done."})});
    auto events = drain(QLM_MUST(start_turn(engine, chat.id, "Plan my day.", {})));
    std::vector<records::ToolResultEvent> results;
    for (auto const& event : events)
        if (auto const* result = std::get_if<records::ToolResultEvent>(&event))
            results.push_back(*result);
    // Must stop the test on a mismatch, because the checks below index into results.
    ASSERT_EQ(results.size(), std::size(calls));
    EXPECT_FALSE(results[0].is_error);
    EXPECT_THAT(results[0].output, MatchesRegex("utc: [0-9T:.-]+\\+00:00\nlocal: [0-9T:.-]+[+-][0-9][0-9]:[0-9][0-9]"));
    EXPECT_EQ(results[1].output, "Added 'Holiday' to Home: 2026-11-21.");
    EXPECT_EQ(results[2].output, "2026-11-21 (all day) — Dentist [Home]");
    EXPECT_TRUE(results[3].is_error);
    EXPECT_THAT(results[3].output, HasSubstr("cannot connect to the mail server 127.0.0.1"));
    EXPECT_TRUE(results[4].is_error);
    EXPECT_TRUE(results[5].is_error);
    EXPECT_THAT(results[5].output, HasSubstr("not a valid address: "));
    EXPECT_TRUE(results[6].is_error);
    // Skills are found by their declared name, with letter case counting, so the folder name finds
    // nothing.
    EXPECT_EQ(results[6].output, "no skill named 'deploy' is available to this agent");
    EXPECT_FALSE(results[7].is_error) << results[7].output;
    // The whole file comes back, front matter included, and the closing note names the folder's
    // other files without SKILL.md itself.
    EXPECT_EQ(results[7].output,
        skill + "\n\n[Skill folder " + (saved.dir / "skills" / "deploy").string() + " also contains: notes.txt]");
    // One PUT for the added event and one REPORT for the listing.
    EXPECT_EQ(calendar.requests().size(), 2U);
}

} // namespace
} // namespace qlm::engine
