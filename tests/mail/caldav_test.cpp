// Calendar entries added to and read back from Debian's radicale on 127.0.0.1.

#include "core/base/encoding.hpp"
#include "core/calendar/calendar.hpp"
#include "core/http/http_client.hpp"
#include "core/json/json.hpp"
#include "tests/integration/running_node.hpp"
#include "tests/mail/mail_servers.hpp"
#include "tests/support/free_port.hpp"
#include "tests/unit/calendar/zone_scope.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace qlm::calendar {
namespace {

using test::ZoneScope;

// Runs a radicale process of its own for each test, with its users, config and collections in a
// fresh directory, so no test sees another's entries.
class Radicale : public ::testing::Test {
protected:
    void SetUp() override
    {
        test_support::HeldPort const held;
        ASSERT_TRUE(held.port());
        m_port = *held.port();
        auto const d = m_dir.path();
        std::ofstream(d / "users") << "maya:right\n";
        // With owner_only rights a user reaches the collections under their own name, so the first
        // part of the path in url() has to be the user written to the users file, maya.
        std::ofstream(d / "config") << "[server]\nhosts = 127.0.0.1:" << m_port
                                    << "\n[auth]\ntype = htpasswd\n"
                                    << "htpasswd_filename = " << (d / "users").string()
                                    << "\nhtpasswd_encryption = plain\n[storage]\nfilesystem_folder = "
                                    << (d / "collections").string() << "\n[rights]\ntype = owner_only\n";
        ProcessOptions options;
        options.program = "/usr/bin/python3";
        options.args = {"-m", "radicale", "--config", (d / "config").string()};
        options.stdout_mode = Stdio::Null;
        options.stderr_mode = Stdio::Null;
        auto made = Process::create(std::move(options));
        ASSERT_TRUE(made) << made.error().full_text();
        m_process.emplace(std::move(*made));
        // The process exists before its socket does. Without this wait the request below could
        // meet a closed port.
        ASSERT_TRUE(test_support::comes_to_listen(*m_process, m_port, std::chrono::seconds(30)))
            << "radicale did not listen";
        // The calendar has to exist before a test puts entries into it; 201 says that it was newly
        // made.
        http::Request make {.method = "MKCALENDAR", .url = url()};
        make.headers.add("authorization", "Basic " + encoding::base64_encode("maya:right"));
        auto made_calendar = http::send(make);
        ASSERT_TRUE(made_calendar) << made_calendar.error().full_text();
        ASSERT_EQ(made_calendar->status, 201) << made_calendar->body;
    }
    void TearDown() override
    {
        // TearDown also runs when SetUp stopped at a failed assertion, and then there may be no
        // process yet.
        if (m_process)
            (void)m_process->terminate(std::chrono::seconds(5)); // the test is over either way
    }

    std::string url() const { return fmt::format("http://127.0.0.1:{}/maya/cal/", m_port); }
    // The map's key "home" and the label "Home" differ on purpose of the checks: a test picks the
    // calendar by the key, while replies and errors show the label. The default password matches
    // the users file.
    Accounts accounts(std::string password = "right") const
    {
        config::CalendarAccount account;
        account.label = "Home";
        account.url = url();
        account.user = "maya";
        account.password = std::move(password);
        return {{"home", account}};
    }

    // Declared before m_process and so destroyed after it: the directory outlives the process that
    // uses it.
    test_support::TempDir m_dir;
    std::uint16_t m_port = 0;
    std::optional<Process> m_process;
};

TEST_F(Radicale, EntriesAddedAreReadBack)
{
    // Entries carry clock times without a zone, so the zone is pinned. Berlin goes from 03:00 back
    // to 02:00 on 2026-10-25, which makes 23:30 to 03:15 last 4 h 45 min instead of 3 h 45 min.
    ZoneScope zone("Europe/Berlin");
    // Well past the 75 octets iCalendar sets for a line, so the description must come back whole
    // from folded lines.
    std::string const long_text(200, 'L');
    auto const all = accounts();
    ASSERT_TRUE(add_entry({"", "Holiday", "2026-11-21", "2026-11-22", "", ""}, all, {}));
    // The semicolon, the commas and the line break all need escaping in iCalendar text. The end is
    // left empty, and the entry is read back as one hour long, 14:00 to 15:00.
    ASSERT_TRUE(add_entry(
        {"", "Dentist; Dr. A, B", "2026-11-21 14:00", "", "Bring\nthe card " + long_text, "Main Street 5"},
        all, {}));
    // Across the night the clocks go back.
    auto across = add_entry({"home", "Night", "2026-10-24 23:30", "2026-10-25 03:15", "", ""}, all, {});
    ASSERT_TRUE(across) << across.error().message();
    EXPECT_EQ(*across, "Added 'Night' to Home: 2026-10-24 23:30 to 03:15.");

    // A last day given without a time counts in full, so the 14:00 entry of 2026-11-21 is found.
    auto read = read_entries(all, {}, "2026-10-24", "2026-11-21", "");
    ASSERT_TRUE(read) << read.error().message();
    // The order is by start, not by adding: Night was added last and comes first, and the all-day
    // entry precedes the timed one of its day. Holiday was added with its last day, the 22nd, and
    // is read back with the day after it, the 23rd, as its end.
    std::vector<CalendarEntry> const expected = {
        {"Home", "Night", "2026-10-24 23:30", "2026-10-25 03:15", std::nullopt, std::nullopt, false},
        {"Home", "Holiday", "2026-11-21", "2026-11-23", std::nullopt, std::nullopt, true},
        {"Home", "Dentist; Dr. A, B", "2026-11-21 14:00", "2026-11-21 15:00", "Main Street 5",
            "Bring\nthe card " + long_text, false},
    };
    EXPECT_EQ(*read, expected);
    // An end with a time is taken to the minute: noon lies before Night's start at 23:30, so
    // nothing is found.
    auto before = read_entries(all, {}, "2026-10-24", "2026-10-24 12:00", "");
    ASSERT_TRUE(before);
    EXPECT_TRUE(before->empty());
}

TEST_F(Radicale, AWrongPasswordIsNamed)
{
    auto refused = add_entry({"", "T", "2026-11-21", "", "", ""}, accounts("wrong"), {});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "Home refused the user name or password.");
    // Reading puts the calendar's label before the same refusal, hence "Home" twice.
    auto not_read = read_entries(accounts("wrong"), {}, "2026-11-21", "2026-11-22", "");
    ASSERT_FALSE(not_read);
    EXPECT_EQ(not_read.error().message(), "Home: Home refused the user name or password.");
}

TEST_F(Radicale, ANameAlreadyTakenIsRefusedWith412)
{
    // The entry's PUT carries If-None-Match "*": radicale keeps an entry of the same name.
    http::Request first {.method = "PUT",
        .url = url() + "taken.ics",
        .body = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:x\r\nBEGIN:VEVENT\r\nUID:taken\r\nDTSTAMP:"
                "20261120T000000Z\r\n"
                "DTSTART:20261121T090000Z\r\nSUMMARY:first\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n"};
    first.headers.add("authorization", "Basic " + encoding::base64_encode("maya:right"));
    first.headers.add("content-type", "text/calendar; charset=utf-8");
    first.headers.add("If-None-Match", "*");
    auto made = http::send(first);
    ASSERT_TRUE(made);
    EXPECT_EQ(made->status, 201);
    // The request is sent unchanged, so the one difference is that the name now exists.
    auto again = http::send(first);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 412);
    // The same day as start and end covers that day. No zone is pinned here: 09:00Z falls on
    // 2026-11-21 in zones from UTC-9 to UTC+14.
    auto read = read_entries(accounts(), {}, "2026-11-21", "2026-11-21", "");
    ASSERT_TRUE(read);
    ASSERT_EQ(read->size(), 1U);
    EXPECT_EQ((*read)[0].title, "first");
}

// The calendar routes of a real node on this radicale: a saved calendar is tested while it is
// switched on, and a wrong password is named.
TEST_F(Radicale, TheCalendarRoutesTestASavedCalendar)
{
    test_support::TempDir dir;
    test_support::write_guest_config(dir.path() / "data", 0);
    test_support::RunningNode node(dir.path() / "data");
    ASSERT_TRUE(node.wait_listening()) << node.log();
    auto const post = [&](std::string const& path, std::string const& body) {
        return node.request("POST", path, {{"content-type", "application/json"}}, body);
    };
    // The text in more lands right behind the opening brace, so it has to be empty or end with a
    // comma. Doubled braces are fmt's way to write one.
    auto const calendar = [&](std::string const& more, bool enabled, std::string const& password) {
        return fmt::format(
            R"({{{}"account":{{"label":"Home","url":"{}","user":"maya","enabled":{}}},"password":"{}"}})",
            more, url(), enabled, password);
    };
    ASSERT_EQ(post("/api/calendars", calendar("", false, "right")).body, R"({"id":"home","ok":true})");
    // The calendar is saved but switched off, and the route answers as if none were connected.
    auto const off = post("/api/calendars/home/test", "");
    EXPECT_EQ(off.status, 400);
    EXPECT_EQ(
        off.body, R"({"error":"No calendar is connected yet. Connect one under Settings › Calendar."})");
    // The id returned by the first save makes this one change the same calendar instead of adding
    // another.
    ASSERT_EQ(post("/api/calendars", calendar(R"("id":"home",)", true, "right")).status, 200);
    // Tomorrow lies in the week the test reads.
    auto const tomorrow
        = time::format_minutes(time::now() + std::chrono::hours(24), time::Zone::Local).substr(0, 10);
    // The entry goes straight from the test to radicale, past the node, so the node can know it
    // just by reading the server. The empty end becomes 11:00 in the text below.
    ASSERT_TRUE(add_entry({"", "Dentist", tomorrow + " 10:00", "", "", ""}, accounts(), {}));
    auto const tested = post("/api/calendars/home/test", "");
    EXPECT_EQ(tested.status, 200) << tested.body;
    EXPECT_EQ(tested.body,
        fmt::format(R"({{"count":1,"ok":true,"text":"{} 10:00 to 11:00 — Dentist [Home]"}})", tomorrow));
    // Saving does not try the password: the wrong one is accepted with 200 and refused when the
    // calendar is tested.
    ASSERT_EQ(post("/api/calendars", calendar(R"("id":"home",)", true, "wrong")).status, 200);
    auto const refused = post("/api/calendars/home/test", "");
    EXPECT_EQ(refused.status, 400);
    EXPECT_THAT(refused.body, ::testing::HasSubstr("refused the user name or password")) << refused.body;
    EXPECT_EQ(post("/api/calendars/nope/test", "").body, R"({"error":"no such calendar"})");
}

} // namespace
} // namespace qlm::calendar
