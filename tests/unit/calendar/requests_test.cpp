// Calendar requests against fake CalDAV and Google Calendar services on 127.0.0.1.

#include "core/calendar/calendar.hpp"
#include "core/base/ids.hpp"
#include "core/json/json.hpp"
#include "tests/fakes/fake_http_server.hpp"
#include "tests/support/free_port.hpp"
#include "tests/unit/calendar/zone_scope.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <thread>

namespace qlm::calendar {
namespace {

using fakes::FakeHttpServer;
using test::ZoneScope;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// The three gaps take the account's label, its address and the reason. The timeout and the closed
// port share this sentence and differ in the reason alone. As a constexpr array it can be given to
// fmt::format directly, without fmt::runtime.
constexpr char REACH[] = "{} could not be reached at {}: {}. Check the address and that this computer is online.";

// Builds the account most of these tests start from. Kind, calendar and the enabled flag keep
// their defaults, so callers change them on the returned copy. "pw" has no "secret:" in front and
// is therefore used as it stands, which is why the tests can pass empty secrets.
config::CalendarAccount caldav(std::string url, std::string label)
{
    config::CalendarAccount account;
    account.label = std::move(label);
    account.url = std::move(url);
    account.user = "maya";
    account.password = "pw";
    return account;
}

// Puts the events between fixed XML and calendar lines without escaping them. A caller that wants
// an ampersand or a carriage return in the answer has to write the XML entity itself, and
// non-empty text must end with a newline so that END:VCALENDAR starts its own line. An empty
// string gives a calendar with no events.
std::string multistatus(std::string const& ics)
{
    return "<?xml version=\"1.0\"?><d:multistatus xmlns:d=\"DAV:\"><d:response><d:propstat><d:prop>"
           "<c:calendar-data>BEGIN:VCALENDAR\n"
        + ics + "END:VCALENDAR\n</c:calendar-data></d:prop></d:propstat></d:response></d:multistatus>";
}

// A CalDAV server whose calendar /cal/ answers every reading with these events, and its account.
struct ServedCalendar {
    explicit ServedCalendar(std::string const& ics)
    {
        server.on("REPORT", "/cal/").reply(207, multistatus(ics));
    }

    // Must stay above `accounts`, whose initialiser asks this server for its address; members are
    // initialised in the order they are declared.
    FakeHttpServer server;
    Accounts const accounts = {{"work", caldav(server.url("/cal/"), "Work")}};
};

TEST(CalDavReading, TheRequestAndTheUnescapedAnswer)
{
    ZoneScope zone("Europe/Berlin");
    // Each &#13; is a carriage return once the XML is read, so the lines end in CRLF as iCalendar
    // wants. "&amp;lt;3" has to be unescaped exactly once: it becomes "&lt;3", and a second pass
    // would turn that into "<3".
    ServedCalendar served(
        "BEGIN:VCALENDAR&#13;\nBEGIN:VEVENT&#13;\nSUMMARY:Tom &amp; Jerry &amp;lt;3&#13;\n"
        "DTSTART:20261121T130000Z&#13;\nBEGIN:VALARM&#13;\nDESCRIPTION:alarm&#13;\nEND:VALARM&#13;\n"
        "END:VEVENT&#13;\nEND:VCALENDAR&#13;\n");
    auto& server = served.server;
    auto const& accounts = served.accounts;
    auto read = read_entries(accounts, {}, "2026-11-21", "2026-11-21", "");
    ASSERT_TRUE(read) << read.error().message();
    // 13:00 UTC is 14:00 in Berlin in November. With no DTEND the end repeats the start, and the
    // alarm's DESCRIPTION must not become the event's, so that field stays empty.
    std::vector<CalendarEntry> const expected
        = {{"Work", "Tom & Jerry &lt;3", "2026-11-21 14:00", "2026-11-21 14:00", std::nullopt, std::nullopt, false}};
    EXPECT_EQ(*read, expected);
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1U);
    EXPECT_EQ(requests[0].header("Depth"), "1");
    EXPECT_EQ(requests[0].header("content-type"), "application/xml; charset=utf-8");
    // Basic authorization carries "maya:pw", the user and password from caldav(), in base64.
    EXPECT_EQ(requests[0].header("authorization"), "Basic bWF5YTpwdw==");
    // A plain date covers the whole local day: Berlin's 21 November runs from 23:00 UTC on the
    // 20th to 23:00 UTC on the 21st. The body is compared as one string, so a changed attribute
    // order or space fails here too.
    EXPECT_EQ(requests[0].body,
        "<?xml version=\"1.0\" encoding=\"utf-8\"?><c:calendar-query xmlns:d=\"DAV:\" "
        "xmlns:c=\"urn:ietf:params:xml:ns:caldav\"><d:prop><c:calendar-data/></d:prop><c:filter><c:comp-filter "
        "name=\"VCALENDAR\"><c:comp-filter name=\"VEVENT\"><c:time-range start=\"20261120T230000Z\" "
        "end=\"20261121T230000Z\"/></c:comp-filter></c:comp-filter></c:filter></c:calendar-query>");
    // A "to" with a clock time ends exactly there.
    ASSERT_TRUE(read_entries(accounts, {}, "2026-11-21", "2026-11-21 12:00", ""));
    // The server is asked again because `requests` was taken before the second reading. Noon in
    // Berlin is 11:00 UTC.
    EXPECT_THAT(server.requests()[1].body, HasSubstr("end=\"20261121T110000Z\""));
}

TEST(CalDavReading, FailuresPerAccountAndTheirJoining)
{
    ZoneScope zone("Europe/Berlin");
    FakeHttpServer server;
    server.on("REPORT", "/missing/").reply(404);
    server.on("REPORT", "/refusing/").reply(401);
    server.on("REPORT", "/silent/").never_answer();
    // B, the later event, is sent first, so the order checked further down has to come from
    // sorting and not from the server.
    server.on("REPORT", "/full/").reply(207, multistatus("BEGIN:VEVENT\nSUMMARY:B\nDTSTART:20261121T100000Z\nEND:VEVENT\n"
                                                         "BEGIN:VEVENT\nSUMMARY:A\nDTSTART:20261121T090000Z\nEND:VEVENT\n"));
    server.on("REPORT", "/same/").reply(207, multistatus("BEGIN:VEVENT\nSUMMARY:C\nDTSTART:20261121T090000Z\nEND:VEVENT\n"));
    server.on("REPORT", "/empty/").reply(207, multistatus(""));
    test_support::ClosedPort const refusing;
    auto const closed = refusing.port();
    ASSERT_TRUE(closed);
    auto const nowhere = fmt::format("http://127.0.0.1:{}/cal/", *closed);

    // Reads one account alone and gives back its error text. A reading that succeeds gives
    // "entries", so an expected failure that does not happen shows up as a plain text mismatch.
    // The limit can be shortened for the server that never answers.
    auto failure = [&](config::CalendarAccount account, std::chrono::milliseconds limit = 5s) {
        auto read = read_entries({{"x", std::move(account)}}, {}, "2026-11-21", "2026-11-22", "", limit);
        return read ? std::string("entries") : read.error().message();
    };
    // The first "Home: " is put in front when failures are gathered per account; the second "Home"
    // begins the request's own message. add_entry, which deals with one account, answers without
    // that prefix.
    EXPECT_EQ(failure(caldav(server.url("/missing/"), "Home")),
        "Home: Home answered 404 to the calendar request. Check that the address is the calendar itself (it "
        "usually ends in a slash).");
    EXPECT_EQ(failure(caldav(server.url("/refusing/"), "Home")), "Home: Home refused the user name or password.");
    // The 200 ms limit keeps the test short. The sentence speaks of 30 seconds with this limit as
    // well, so the expected text does not follow the argument.
    EXPECT_EQ(failure(caldav(server.url("/silent/"), "Home"), 200ms),
        "Home: " + fmt::format(REACH, "Home", server.url("/silent/"), "it did not answer within 30 seconds"));
    EXPECT_EQ(failure(caldav(nowhere, "Home")),
        "Home: " + fmt::format(REACH, "Home", nowhere, "nothing answered at that address"));
    // /full/ would answer with events, so this failure can come only from looking up the password:
    // the name "none" is not in the empty secrets.
    auto no_password = caldav(server.url("/full/"), "Home");
    no_password.password = "secret:none";
    EXPECT_THAT(failure(no_password), HasSubstr("is not stored on this computer"));

    // One account fails and two deliver. The reading then succeeds with the three entries, and the
    // 404 is not reported.
    Accounts const mixed = {{"a", caldav(server.url("/missing/"), "Home")}, {"b", caldav(server.url("/full/"), "Work")},
        {"c", caldav(server.url("/same/"), "Team")}};
    auto entries = read_entries(mixed, {}, "2026-11-21", "2026-11-22", "");
    ASSERT_TRUE(entries) << entries.error().message();
    ASSERT_EQ(entries->size(), 3U);
    // Entries of different accounts are merged by start time: A and C tie at 10:00 with A first,
    // and B follows at 11:00 although its server sent it before A.
    EXPECT_EQ(format_events(*entries),
        "2026-11-21 10:00 to 10:00 — A [Work]\n2026-11-21 10:00 to 10:00 — C [Team]\n2026-11-21 11:00 to 11:00 — B [Work]");

    // The calendar in the middle answers well but has no entries. With nothing to show and at
    // least one failure the reading fails, and the failures are joined with a space in the order
    // of the account ids.
    Accounts const failing = {{"a", caldav(server.url("/missing/"), "Home")}, {"b", caldav(server.url("/empty/"), "Work")},
        {"c", caldav(server.url("/refusing/"), "Team")}};
    auto none = read_entries(failing, {}, "2026-11-21", "2026-11-22", "");
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message(),
        "Home: Home answered 404 to the calendar request. Check that the address is the calendar itself (it usually "
        "ends in a slash). Team: Team refused the user name or password.");
    // The counterpart: no entries and no failure is a success with an empty list.
    auto nothing = read_entries({{"b", caldav(server.url("/empty/"), "Work")}}, {}, "2026-11-21", "2026-11-22", "");
    ASSERT_TRUE(nothing);
    EXPECT_TRUE(nothing->empty());
}

TEST(CalDavReading, TimesOutsideTheClocksYears)
{
    ZoneScope zone("Europe/Berlin");
    // Far is given in UTC and would be 11:00 in Berlin if it were converted; it is expected as
    // 10:00, the clock time as written. It also comes first in the answer but last in the sorted
    // text.
    ServedCalendar served("BEGIN:VEVENT\nSUMMARY:Far\nDTSTART:30000101T100000Z\nEND:VEVENT\n"
                          "BEGIN:VEVENT\nSUMMARY:Old\nDTSTART;TZID=Europe/Berlin:16000101T100000\n"
                          "DTEND;TZID=Europe/Berlin:16000101T113000\nEND:VEVENT\n");
    auto read = read_entries(served.accounts, {}, "2026-11-21", "2026-11-21", "");
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_EQ(format_events(*read),
        "1600-01-01 10:00 to 11:30 — Old [Work]\n3000-01-01 10:00 to 10:00 — Far [Work]");

    // A time the agent writes outside them is refused before any request.
    auto const outside
        = "'2513-1-29' is outside the years the app can handle. Write a date from 1678 to 2261.";
    auto far = read_entries(served.accounts, {}, "2026-11-21", "2513-1-29", "");
    ASSERT_FALSE(far);
    EXPECT_EQ(far.error().message(), outside);
    // The fields of an EntryRequest are, in order, calendar, title, start, end, description and
    // location. An empty calendar name is enough while one account is connected.
    auto added = add_entry({"", "Far", "2513-1-29", "", "", ""}, served.accounts, {});
    ASSERT_FALSE(added);
    EXPECT_EQ(added.error().message(), outside);
    // The single request is the first reading's; the refused reading and the refused entry added
    // none.
    EXPECT_EQ(served.server.requests().size(), 1U);
}

// A hostile server's endless answer: the reading stops at the bound and says so.
TEST(CalendarAnswers, PastTheBoundTheRequestFailsAndTheRestIsNotRead)
{
    ZoneScope zone("Europe/Berlin");
    constexpr std::size_t PIECE = 1 << 20;
    // Four times the bound, so a client that ignored it would take `sent` up to TOTAL and fail the
    // last check. Being finite, it also lets the test end in that case.
    constexpr std::size_t TOTAL = 4 * ANSWER_LIMIT;
    // `declared` decides whether the length is announced in a content-length header. The bound has
    // to hold both when the client could know the size beforehand and when it learns it only by
    // reading.
    struct Case {
        char const* name;
        bool google;
        bool declared;
    } const cases[] = {{"CalDAV, chunked", false, false}, {"CalDAV, its length declared", false, true},
        {"Google", true, false}};
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        FakeHttpServer server;
        test_support::ScopedEnv token("QLM_BASE_GOOGLE_TOKEN", server.url("/token").c_str());
        test_support::ScopedEnv api("QLM_BASE_GOOGLE_API", server.url("").c_str());
        server.on("POST", "/token").reply(200, R"({"access_token":"t","expires_in":3600})");
        // Shared, because the server's route keeps a copy of the lambda and both copies must count
        // in one place; atomic, because the test reads the number while the server may be writing
        // it.
        auto const sent = std::make_shared<std::atomic<std::size_t>>(0);
        // Hands out one megabyte of spaces per call and nullopt once TOTAL is reached. The count
        // goes up before the piece is sent, so it may include a piece the client never received.
        auto const endless = [sent](std::stop_token const&) -> std::optional<std::string> {
            if (*sent >= TOTAL)
                return std::nullopt;
            *sent += PIECE;
            return std::string(PIECE, ' ');
        };
        fakes::FakeHeaders headers;
        if (c.declared)
            headers.emplace_back("content-length", std::to_string(TOTAL));
        auto account = caldav(server.url("/cal/"), "Huge");
        config::Secrets secrets;
        if (c.google) {
            account.kind = "google";
            account.password = "secret:refresh";
            // Access tokens are kept between requests, as the listing test below shows with one
            // exchange for four readings. A new refresh token sets this case apart from whatever
            // other tests exchanged.
            secrets = {{"refresh", "refresh-" + ids::new_uuid_v4()}, {"google_client_id", "cid"},
                {"google_client_secret", "cs"}};
            // Matched by prefix because the listing carries a query. The calendar's name is left
            // unset, which makes it "primary" in the path.
            server.on_prefix("GET", "/calendar/v3/calendars/primary/events").stream(200, endless, headers);
        } else {
            server.on("REPORT", "/cal/").stream(207, endless, headers);
        }
        auto read = read_entries({{"huge", account}}, secrets, "2026-11-21", "2026-11-21", "");
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error().message(),
            "Huge: Huge answered the calendar request with more than 32 MiB; the rest was not read.");
        // The server's writes fail once the client has closed the connection.
        EXPECT_TRUE(server.wait_for_closed_connections(1));
        // Checked after the connection has closed. A message about the bound alone would not show
        // that the client stopped reading; a count short of TOTAL does.
        EXPECT_LT(*sent, TOTAL);
    }
}

// A server on 127.0.0.1 that answers each request with a status line and then header lines
// without end, as many as `lines`; it stops when the client has gone.
class EndlessHead {
public:
    // Binds to port 0, so the system picks a free port and getsockname tells which. The socket
    // listens before the thread starts, so a client may connect as soon as the constructor
    // returns. The checks are EXPECT and not ASSERT because ASSERT returns from the function,
    // which a constructor does not allow.
    explicit EndlessHead(int lines)
    {
        m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::listen(m_listener, 8), 0);
        socklen_t size = sizeof address;
        ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &size);
        m_port = ntohs(address.sin_port);
        m_thread = std::thread([this, lines] {
            // Serves one client at a time and closes its socket before accepting the next. The
            // loop ends when accept4 fails, which the destructor brings about.
            for (int fd; (fd = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC)) >= 0; ::close(fd)) {
                char request[4096];
                (void)::recv(fd, request, sizeof request, 0); // what was asked changes nothing
                std::string_view status = "HTTP/1.1 207 Multi-Status\r\n";
                // MSG_NOSIGNAL turns a write to a client that has gone into an error result.
                // Without it SIGPIPE would end the whole test program.
                bool open = ::send(fd, status.data(), status.size(), MSG_NOSIGNAL) > 0;
                for (int n = 0; open && n < lines; ++n) {
                    // No blank line is ever sent, so the head has no end for the client to find.
                    // The first lines are 43 bytes and the number lengthens them a little, so
                    // about 5,700 lines pass 256 KiB.
                    auto const line = fmt::format("X-Pad-{}: {}\r\n", n, std::string(32, 'x'));
                    open = ::send(fd, line.data(), line.size(), MSG_NOSIGNAL) > 0;
                }
                // Counts an answer only if its last line could still be sent. A client that leaves
                // early adds 0.
                m_sent += open ? lines : 0;
            }
        });
    }
    // The thread holds `this` and the destructor closes the listener, so a copy would close the
    // same descriptor twice.
    EndlessHead(EndlessHead const&) = delete;
    EndlessHead& operator=(EndlessHead const&) = delete;
    // The shutdown makes a waiting accept4 fail and so ends the thread's loop. Without it the join
    // could wait for ever for another client.
    ~EndlessHead()
    {
        ::shutdown(m_listener, SHUT_RDWR);
        ::close(m_listener);
        // The thread uses the listener and the counter through `this`, so it has to finish before
        // the members go. Destroying a std::thread that was not joined would end the program.
        m_thread.join();
    }
    std::string url(std::string_view path) const
    {
        return fmt::format("http://127.0.0.1:{}{}", m_port, path);
    }
    // How many answers went out whole: the client read on to their end.
    int whole() const { return m_sent.load(); }

private:
    int m_listener = -1;
    std::uint16_t m_port = 0;
    // Written by the server's thread and read by the test's.
    std::atomic<int> m_sent {0};
    std::thread m_thread;
};

// A server that answers with header lines without end was reached: the failure says what it sent,
// as for a body past the bound, for the readings and for an entry added.
TEST(CalendarAnswers, AHeadWithoutEndIsNamedAsWhatTheServerSent)
{
    ZoneScope zone("Europe/Berlin");
    // A million lines are roughly 48 MB, far past the 256 KiB bound, so a client that kept reading
    // would still be within the head.
    EndlessHead server(1'000'000);
    // EndlessHead gives the same answer to whatever is asked, so it cannot hand out a token. This
    // second server does that, and only the calendar requests go to the endless one.
    FakeHttpServer google;
    test_support::ScopedEnv token("QLM_BASE_GOOGLE_TOKEN", google.url("/token").c_str());
    test_support::ScopedEnv api("QLM_BASE_GOOGLE_API", server.url("").c_str());
    google.on("POST", "/token").reply(200, R"({"access_token":"t","expires_in":3600})");
    // Kept without the account prefix, since the readings put "Endless: " in front and add_entry
    // does not.
    auto const sent
        = "Endless answered the calendar request with a head longer than 256 KiB; the rest was not read.";
    auto account = caldav(server.url("/cal/"), "Endless");
    auto read = read_entries({{"endless", account}}, {}, "2026-11-21", "2026-11-21", "");
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message(), fmt::format("Endless: {}", sent));
    auto added = add_entry({"", "Dentist", "2026-11-21 14:00", "", "", ""}, {{"endless", account}}, {});
    ASSERT_FALSE(added);
    EXPECT_EQ(added.error().message(), sent);
    // The same account is turned into a Google one. The earlier calls were given copies, so the
    // change touches only the reading below.
    account.kind = "google";
    account.password = "secret:refresh";
    config::Secrets const secrets = {{"refresh", "refresh-" + ids::new_uuid_v4()},
        {"google_client_id", "cid"}, {"google_client_secret", "cs"}};
    auto google_read = read_entries({{"endless", account}}, secrets, "2026-11-21", "2026-11-21", "");
    ASSERT_FALSE(google_read);
    EXPECT_EQ(google_read.error().message(), fmt::format("Endless: {}", sent));
    // Zero means that none of the answers was taken to its end, so the errors came from stopping
    // early and not from reading everything first.
    EXPECT_EQ(server.whole(), 0);
}

TEST(CalDavAdding, ChecksTheTextsAndAnswersWithTheEntry)
{
    ZoneScope zone("Europe/Berlin");
    FakeHttpServer server;
    // The answers are used up in order, one for each entry that reaches the server: 201 and 204
    // both count as added, then 412 and 401 fail.
    server.on_prefix("PUT", "/cal/").reply(201).reply(204).reply(412).reply(401);
    // The address has no slash at its end, yet the entries must arrive under "/cal/"; the path
    // check below covers that.
    Accounts accounts = {{"home", caldav(server.url("/cal"), "Home")}};
    // Gives either the confirmation or the error as text. It holds `accounts` by reference, so the
    // account added near the end of the test is seen by the last call.
    auto add = [&](EntryRequest request) {
        auto added = add_entry(request, accounts, {});
        return added ? *added : added.error().message();
    };
    // A timed entry without an end lasts one hour.
    EXPECT_EQ(add({"", "Dentist", "2026-11-21 14:00", "", "", ""}), "Added 'Dentist' to Home: 2026-11-21 14:00 to 15:00.");
    EXPECT_EQ(add({"home", "Holiday", "2026-11-21", "2026-11-23", "", ""}), "Added 'Holiday' to Home: 2026-11-21.");
    EXPECT_EQ(add({"", "Taken", "2026-11-21", "", "", ""}), "Home answered 412 when the entry was added.");
    EXPECT_EQ(add({"", "Refused", "2026-11-21", "", "", ""}), "Home refused the user name or password.");
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 4U);
    EXPECT_THAT(requests[0].path, ::testing::MatchesRegex("/cal/[0-9a-f-]{36}\\.ics"));
    // With "If-None-Match: *" a server may store the entry only if nothing exists at that path,
    // and it answers 412 otherwise. An existing entry is thus never overwritten.
    EXPECT_EQ(requests[0].header("If-None-Match"), "*");
    EXPECT_EQ(requests[0].header("content-type"), "text/calendar; charset=utf-8");
    EXPECT_THAT(requests[0].body, HasSubstr("\r\nDTSTART:20261121T130000Z\r\nDTEND:20261121T140000Z\r\n"));
    // DTEND is the first day after the entry. A holiday through 23 November is therefore written
    // with the 24th.
    EXPECT_THAT(requests[1].body, HasSubstr("\r\nDTSTART;VALUE=DATE:20261121\r\nDTEND;VALUE=DATE:20261124\r\n"));
    EXPECT_NE(requests[0].path, requests[1].path);

    // These are turned down before anything is sent, as the request count at the end confirms. A
    // title of blanks counts as none, and the end "2026-11-21" means midnight, which lies before
    // the 14:00 start.
    struct Refusal {
        EntryRequest request;
        std::string error;
    } const refusals[] = {
        {{"", "  ", "2026-11-21", "", "", ""}, "The entry needs a title."},
        {{"", "T", "", "", "", ""},
            "'' is not a date or time the app understands. Write 2026-11-21 for a day, or 2026-11-21 14:00 for a time."},
        {{"", "T", "2026-11-21 14:00", "2026-11-21", "", ""}, "The end is before the start."},
        {{"Work", "T", "2026-11-21", "", "", ""}, "No calendar is called 'Work'. The calendars connected are: Home."},
    };
    for (auto const& refusal : refusals)
        EXPECT_EQ(add(refusal.request), refusal.error);
    // With two calendars the empty name no longer settles the choice, so the labels are offered in
    // id order.
    accounts["work"] = caldav(server.url("/cal/"), "Work");
    EXPECT_EQ(add({"", "T", "2026-11-21", "", "", ""}), "Say which calendar: Home, Work.");
    EXPECT_EQ(server.requests().size(), 4U);
}

TEST(CalendarTest, ReadsTheComingWeekOfAnEnabledCalendarOnly)
{
    ZoneScope zone("Europe/Berlin");
    FakeHttpServer server;
    server.on("REPORT", "/cal/").reply(207, multistatus(""));
    auto home = caldav(server.url("/cal/"), "Home");
    home.enabled = false;
    // The map holds a copy of `home`, so enabling it later has to go through `accounts`. Both
    // accounts share one address, which lets the request count show whether Work was read as well.
    Accounts accounts = {{"home", home}, {"work", caldav(server.url("/cal/"), "Work")}};
    // The third argument is the account's id, not its label. Another enabled calendar does not
    // help: the disabled one is refused without a request.
    auto off = test_calendar(accounts, {}, "home");
    ASSERT_FALSE(off);
    EXPECT_EQ(off.error().message(), "No calendar is connected yet. Connect one under Settings › Calendar.");
    EXPECT_TRUE(server.requests().empty());
    auto missing = test_calendar(accounts, {}, "nope");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "no such calendar");

    accounts["home"].enabled = true;
    auto on = test_calendar(accounts, {}, "home");
    ASSERT_TRUE(on) << on.error().message();
    // The text is the same one format_events gives for an empty list.
    EXPECT_EQ(json::to_string(*on), R"({"count":0,"ok":true,"text":"No entries in that time."})");
    EXPECT_EQ(server.requests().size(), 1U);
}

class GoogleCalendar : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_google.on("POST", "/token").reply(200, R"({"access_token":"cal-token","expires_in":3600})");
        m_account.kind = "google";
        m_account.label = "Team";
        // The space is deliberate: it has to appear as %20 in the request paths.
        m_account.calendar = "Team Cal";
        // Points to the "refresh" entry of m_secrets. For a Google account the password field
        // leads to the refresh token.
        m_account.password = "secret:refresh";
        m_secrets = {{"refresh", "refresh-" + ids::new_uuid_v4()}, {"google_client_id", "cid"},
            {"google_client_secret", "cs"}};
    }

    // Declared before the two environment settings because they take their addresses from it; they
    // are also destroyed before it.
    FakeHttpServer m_google;
    test_support::ScopedEnv m_token {"QLM_BASE_GOOGLE_TOKEN", m_google.url("/token").c_str()};
    test_support::ScopedEnv m_api {"QLM_BASE_GOOGLE_API", m_google.url("").c_str()};
    config::CalendarAccount m_account;
    config::Secrets m_secrets;
};

TEST_F(GoogleCalendar, ListsWithAnEncodedQueryAndReportsGooglesReasons)
{
    ZoneScope zone("Europe/Berlin");
    // Four answers for four readings, in order: an entry, an answer without "items", an error with
    // a JSON reason, and an error whose body is not JSON.
    m_google.on_prefix("GET", "/calendar/v3/calendars/Team%20Cal/events")
        .reply(200, R"({"items":[{"summary":"Standup","start":{"dateTime":"2026-11-21T09:00:00+01:00"},
                                   "end":{"dateTime":"2026-11-21T09:15:00+01:00"}}]})")
        .reply(200, R"({"kind":"calendar#events"})")
        .reply(403, R"({"error":{"code":403,"message":"Insufficient Permission"}})")
        .reply(500, "<html>oops</html>");
    Accounts const accounts = {{"team", m_account}};
    auto listed = read_entries(accounts, m_secrets, "2026-11-21", "2026-11-21", "");
    ASSERT_TRUE(listed) << listed.error().message();
    EXPECT_EQ(format_events(*listed), "2026-11-21 09:00 to 09:15 — Standup [Team]");
    // A missing "items" is an empty list and not an error.
    auto no_items = read_entries(accounts, m_secrets, "2026-11-21", "2026-11-21", "");
    ASSERT_TRUE(no_items);
    EXPECT_TRUE(no_items->empty());
    auto refused = read_entries(accounts, m_secrets, "2026-11-21", "2026-11-21", "");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "Team: Google answered 403 for Team: Insufficient Permission");
    auto broken = read_entries(accounts, m_secrets, "2026-11-21", "2026-11-21", "");
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().message(), "Team: Google answered 500 for Team: no reason given");

    auto requests = m_google.requests();
    ASSERT_GE(requests.size(), 2U);
    // Request 0 is the token exchange, so the first listing is request 1. The end is the following
    // midnight because the last day is included. The plus of the offset must be sent as %2B, since
    // a bare plus in a query is commonly read as a space.
    EXPECT_EQ(requests[1].path,
        "/calendar/v3/calendars/Team%20Cal/events?singleEvents=true&orderBy=startTime&maxResults=250"
        "&timeMin=2026-11-21T00%3A00%3A00%2B01%3A00&timeMax=2026-11-22T00%3A00%3A00%2B01%3A00");
    EXPECT_EQ(requests[1].header("authorization"), "Bearer cal-token");
    // One token exchange served every request.
    EXPECT_EQ(std::ranges::count(requests, std::string("/token"), &fakes::RecordedRequest::path), 1);
}

TEST_F(GoogleCalendar, InsertsWithDatesOrTimesInTheLocalOffset)
{
    ZoneScope zone("Europe/Berlin");
    m_google.on("POST", "/calendar/v3/calendars/Team%20Cal/events").reply(200, "{}").reply(200, "{}").reply(403, "no json");
    Accounts const accounts = {{"team", m_account}};
    EXPECT_EQ(*add_entry({"", "Holiday", "2026-11-21", "", "", ""}, accounts, m_secrets), "Added 'Holiday' to Team: 2026-11-21.");
    EXPECT_EQ(*add_entry({"", "Late", "2026-11-21 22:00", "2026-11-22 01:00", "notes", "here"}, accounts, m_secrets),
        "Added 'Late' to Team: 2026-11-21 22:00 to 01:00.");
    auto refused = add_entry({"", "X", "2026-11-21", "", "", ""}, accounts, m_secrets);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "Google answered 403 for Team: no reason given");
    std::vector<std::string> bodies;
    // The token exchange is left out, so the bodies line up with the three inserts.
    for (auto const& request : m_google.requests())
        if (request.path != "/token")
            bodies.push_back(request.body);
    ASSERT_EQ(bodies.size(), 3U);
    // Google's end date is exclusive too, so one day on the 21st ends on the 22nd. Empty
    // description and location are left out and not sent as empty strings.
    EXPECT_EQ(bodies[0], R"({"end":{"date":"2026-11-22"},"start":{"date":"2026-11-21"},"summary":"Holiday"})");
    EXPECT_EQ(bodies[1], R"({"description":"notes","end":{"dateTime":"2026-11-22T01:00:00+01:00"},"location":"here",)"
                         R"("start":{"dateTime":"2026-11-21T22:00:00+01:00"},"summary":"Late"})");
}

} // namespace
} // namespace qlm::calendar
