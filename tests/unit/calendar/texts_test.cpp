// The calendar's pure pieces: times agents write, iCalendar text, entry lines and account choice.

#include "core/calendar/calendar.hpp"
#include "core/json/json.hpp"
#include "tests/unit/calendar/zone_scope.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace qlm::calendar {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;
using std::chrono::sys_days;
using test::ZoneScope;
using namespace std::chrono_literals;

// Builds the expected instants straight from UTC, without the computer's zone, so the expectations
// do not depend on the conversions under test. The year has to be one that time::TimePoint can
// hold.
time::TimePoint utc(int year, unsigned month, unsigned day, int hour = 0, int minute = 0, int second = 0)
{
    return time::TimePoint(sys_days(std::chrono::year(year) / month / day)) + hours(hour) + minutes(minute)
        + seconds(second);
}

// The gap takes the text as the agent wrote it, blanks included. It is filled through
// fmt::runtime, so the format is checked when the test runs.
constexpr char NOT_UNDERSTOOD[]
    = "'{}' is not a date or time the app understands. Write 2026-11-21 for a day, or 2026-11-21 14:00 for a time.";

TEST(ParseLocalTime, ReadsTheAcceptedFormsInTheComputersZone)
{
    // Berlin is one hour ahead of UTC in November and two in July, so 14:00 is 13:00 or 12:00 UTC.
    // Midnight in Kolkata, at +05:30, is 18:30 UTC on the day before. A text with its own offset
    // or a Z ignores the computer's zone: 14:00+01:00 is 13:00 UTC in New York as well.
    struct Case {
        char const* zone;
        char const* text;
        time::TimePoint instant;
        bool all_day;
    } const cases[] = {
        {"Europe/Berlin", "2026-11-21", utc(2026, 11, 20, 23), true},
        {"Europe/Berlin", "  2026-11-21\t", utc(2026, 11, 20, 23), true},
        {"Europe/Berlin", "2026-11-21T14:00", utc(2026, 11, 21, 13), false},
        {"Europe/Berlin", "2026-11-21 14:00", utc(2026, 11, 21, 13), false},
        {"Europe/Berlin", "2026-11-21 14:00:30", utc(2026, 11, 21, 13, 0, 30), false},
        {"Europe/Berlin", "2026-07-01 14:00", utc(2026, 7, 1, 12), false},
        {"America/New_York", "2026-11-21 14:00", utc(2026, 11, 21, 19), false},
        {"America/New_York", "2026-11-21T14:00:00+01:00", utc(2026, 11, 21, 13), false},
        {"Asia/Kolkata", "2026-11-21", utc(2026, 11, 20, 18, 30), true},
        {"Asia/Kolkata", "2026-11-21T14:00:00Z", utc(2026, 11, 21, 14), false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string(c.zone) + " " + c.text);
        // Lives for one pass of the loop, so each case is read in its own zone. The offset check
        // below needs it still in force.
        ZoneScope zone(c.zone);
        auto read = parse_local_time(c.text);
        ASSERT_TRUE(read) << read.error().message();
        EXPECT_EQ(read->instant, c.instant);
        EXPECT_EQ(read->all_day, c.all_day);
        // The offset belongs to the computer's zone at that instant, not to the text. For the New
        // York case written with +01:00 it is minus five hours, -18000 seconds.
        EXPECT_EQ(read->offset_seconds, time::local_offset_seconds(c.instant));
    }
}

TEST(ParseLocalTime, RefusesTimesTheClockSkipsOrRepeatsAndFormsItDoesNotKnow)
{
    ZoneScope zone("Europe/Berlin");
    // In Berlin 02:30 is skipped on 29 March 2026 and comes twice on 25 October; both get the same
    // refusal, since neither names one instant. The case with a leading blank shows that the
    // message quotes the text untrimmed, although blanks around a valid date are accepted.
    struct Case {
        char const* text;
        std::string error;
    } const cases[] = {
        {"2026-03-29 02:30", "that time does not exist in this time zone"},
        {"2026-10-25 02:30", "that time does not exist in this time zone"},
        {"21.11.2026", fmt::format(fmt::runtime(NOT_UNDERSTOOD), "21.11.2026")},
        {" 2026-11-21 25:00", fmt::format(fmt::runtime(NOT_UNDERSTOOD), " 2026-11-21 25:00")},
        {"", fmt::format(fmt::runtime(NOT_UNDERSTOOD), "")},
        {"2026-02-30", fmt::format(fmt::runtime(NOT_UNDERSTOOD), "2026-02-30")},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        auto read = parse_local_time(c.text);
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error().message(), c.error);
    }
    // A zone whose clock skips midnight itself.
    ZoneScope santiago("America/Santiago");
    // A plain date means its midnight. In Santiago the clock goes from the end of 5 September 2026
    // straight to 01:00 on the 6th, so that day has no midnight and is refused with a message
    // about the date.
    auto skipped = parse_local_time("2026-09-06");
    ASSERT_FALSE(skipped);
    EXPECT_EQ(skipped.error().message(), "that date does not exist in this time zone");
}

TEST(ParseLocalTime, TheYearsTheClockHoldsAndNoOthers)
{
    ZoneScope zone("Europe/Berlin");
    constexpr char OUTSIDE[]
        = "'{}' is outside the years the app can handle. Write a date from 1678 to 2261.";
    // Includes the nearest times outside the range, late on 31 December 1677 and the first day of
    // 2262. "2513-1-29" has a one-digit month and still gets the message about years, which is
    // more use to the agent than one about the form.
    for (auto const* text : {"2513-1-29", "1600-01-01 10:00", "3000-01-01T10:00", "2262-01-01",
             "1677-12-31 23:00", "9999-12-31T23:59:59Z", "0000-01-01"}) {
        SCOPED_TRACE(text);
        auto read = parse_local_time(text);
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error().message(), fmt::format(fmt::runtime(OUTSIDE), text));
    }
    // The first and last years are read whole; Berlin kept its mean solar time until 1893.
    struct Case {
        char const* text;
        time::TimePoint instant;
    } const cases[] = {
        {"1678-01-01", utc(1678, 1, 1) - seconds(53 * 60 + 28)},
        {"2261-12-31 23:59:59", utc(2261, 12, 31, 22, 59, 59)},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        auto read = parse_local_time(c.text);
        ASSERT_TRUE(read) << read.error().message();
        EXPECT_EQ(read->instant, c.instant);
    }
}

TEST(IcsText, EscapingAndUnescapingGoInTheirOrder)
{
    // Backslashes in the text have to be doubled before the others are escaped. Done afterwards,
    // the backslash just put before a semicolon would be doubled as well.
    EXPECT_EQ(ics_escape(";,\n"), "\\;\\,\\n");
    EXPECT_EQ(ics_escape("\\"), "\\\\");
    // A lone carriage return is no line break here and passes unchanged.
    EXPECT_EQ(ics_escape("a\rb"), "a\rb");
    EXPECT_EQ(ics_unescape("\\\\n"), "\\\n");
    EXPECT_EQ(ics_unescape("a\\,b\\;c\\Nd"), "a,b;c\\Nd");
    EXPECT_EQ(ics_unescape(ics_escape("x;y,z\\w")), "x;y,z\\w");
}

TEST(IcsText, AnEntryIsWrittenByteForByte)
{
    ZoneScope zone("Europe/Berlin");
    // Id and time stamp are given by the caller, which is what makes a comparison byte for byte
    // possible. The fields are id, stamp, start, end, all-day flag, title, description and
    // location; the instants are UTC and are written with a Z.
    NewEntry timed {"5f0c3a4e-1b2d-4c3e-9f10-0a1b2c3d4e5f", utc(2026, 11, 20, 8, 1, 2), utc(2026, 11, 21, 13),
        utc(2026, 11, 21, 14), false, "Dentist; check", "Bring the card,\nplease", "Main Street 5"};
    EXPECT_EQ(ics_entry_text(timed),
        "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Quillmere//EN\r\nBEGIN:VEVENT\r\n"
        "UID:5f0c3a4e-1b2d-4c3e-9f10-0a1b2c3d4e5f\r\nDTSTAMP:20261120T080102Z\r\n"
        "DTSTART:20261121T130000Z\r\nDTEND:20261121T140000Z\r\nSUMMARY:Dentist\\; check\r\n"
        "DESCRIPTION:Bring the card\\,\\nplease\r\nLOCATION:Main Street 5\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n");
    // An all-day entry is written with local dates: 23:00 UTC on the 20th is the 21st in Berlin.
    // The end given is the start of the last day, the 23rd, and DTEND names the day after it. An
    // empty description gets no line, while a location of one blank is not empty and keeps its
    // line.
    NewEntry day {"u", utc(2026, 11, 20), utc(2026, 11, 20, 23), utc(2026, 11, 22, 23), true, "Holiday", "", " "};
    EXPECT_EQ(ics_entry_text(day),
        "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Quillmere//EN\r\nBEGIN:VEVENT\r\nUID:u\r\n"
        "DTSTAMP:20261120T000000Z\r\nDTSTART;VALUE=DATE:20261121\r\nDTEND;VALUE=DATE:20261124\r\n"
        "SUMMARY:Holiday\r\nLOCATION: \r\nEND:VEVENT\r\nEND:VCALENDAR\r\n");
}

TEST(IcsTimeText, DatesUtcZonesAndWhatDoesNotRead)
{
    ZoneScope zone("Europe/Berlin");
    // Eight bytes are cut into year, month and day without asking for digits, so "2026ab21" gains
    // dashes, but a value with bytes beyond ASCII comes back whole. Its literal is split because
    // "11" would otherwise be read as part of the hex escape. 08:00 in New York is 14:00 in
    // Berlin. A zone name that is not an exact match, and a time the clock skips, still give the
    // clock time as written. 18:00 in New York on the last day of 2261 can be converted and lands
    // in 2262.
    struct Case {
        char const* parameters;
        char const* value;
        char const* text;
    } const cases[] = {
        {"VALUE=DATE", "20261121", "2026-11-21"},
        {"VALUE=DATE", "2026\xC3\xA4" "11", "2026\xC3\xA4" "11"},
        {"", "2026ab21", "2026-ab-21"},
        {"", "20261121T130000Z", "2026-11-21 14:00"},
        {"TZID=Europe/Berlin", "20261121T140000", "2026-11-21 14:00"},
        {"X=1;TZID=America/New_York", "20261121T080000", "2026-11-21 14:00"},
        {"TZID=W. Europe Standard Time", "20261121T090000", "2026-11-21 09:00"},
        {"TZID=\"Europe/Berlin\"", "20261121T090000", "2026-11-21 09:00"},
        {"TZID=europe/berlin", "20261121T090000", "2026-11-21 09:00"},
        {"TZID=Europe/Berlin", "20260329T023000", "2026-03-29 02:30"},
        {"", "20261121T09", "20261121T09"},
        {"", "20261121T090000", "2026-11-21 09:00"},
        // Times the node's clock cannot hold are shown as written.
        {"", "30000101T100000Z", "3000-01-01 10:00"},
        {"TZID=Europe/Berlin", "16000101T100000", "1600-01-01 10:00"},
        {"", "00000229T235900Z", "0000-02-29 23:59"},
        {"", "99991231T235959Z", "9999-12-31 23:59"},
        {"", "16771231T230000Z", "1677-12-31 23:00"},
        {"", "16780101T000000Z", "1678-01-01 00:53"},
        {"TZID=America/New_York", "22611231T180000", "2262-01-01 00:00"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string(c.parameters) + ":" + c.value);
        EXPECT_EQ(ics_time_text(c.parameters, c.value), c.text);
    }
}

TEST(ParseIcsEvents, ReadsEventsAmidOtherTextAndSkipsWhatItCannotUse)
{
    ZoneScope zone("Europe/Berlin");
    // A line that starts with a blank or a tab continues the one before, and that one character is
    // dropped: "Team" and " meeting" join without a space, and the split Z still marks UTC, making
    // 09:00 into 10:00. The time zone's DTSTART stands outside an event and must not count. The
    // event without a start and the one never closed are left out.
    std::string const text = "<d:response>BEGIN:VCALENDAR\n"
                             "BEGIN:VTIMEZONE\nDTSTART:19700101T000000\nEND:VTIMEZONE\n"
                             "BEGIN:VEVENT\nSUMMARY:Team\n meeting\nDTSTART:20261121T130000Z\nDTEND:20261121T140000Z\n"
                             "LOCATION:Room\\, 2\nDESCRIPTION:first\nDESCRIPTION:second\n"
                             "BEGIN:VALARM\nDESCRIPTION:alarm text\nEND:VALARM\nEND:VEVENT\n"
                             "BEGIN:VEVENT\nDTSTART;VALUE=DATE:20261122\nDESCRIPTION:\nBEGIN:VALARM\n"
                             "DESCRIPTION:only the alarm's\nEND:VALARM\nEND:VEVENT\n"
                             "BEGIN:VEVENT\nSUMMARY:no start\nEND:VEVENT\n"
                             "BEGIN:VEVENT\nSUMMARY:\nDTSTART:20261123T090000\n\tZ\nEND:VEVENT\n"
                             "BEGIN:VEVENT\nSUMMARY:left open\nDTSTART:20261124T090000Z\n"
                             "END:VCALENDAR</d:response>";
    // The first of two descriptions wins, and an alarm's text is not used even when the event's
    // own is empty. A missing SUMMARY becomes "(no title)", but an empty one stays empty. Without
    // DTEND the end repeats the start.
    std::vector<CalendarEntry> const expected = {
        {"Work", "Teammeeting", "2026-11-21 14:00", "2026-11-21 15:00", "Room, 2", "first", false},
        {"Work", "(no title)", "2026-11-22", "2026-11-22", std::nullopt, std::nullopt, true},
        {"Work", "", "2026-11-23 10:00", "2026-11-23 10:00", std::nullopt, std::nullopt, false},
    };
    EXPECT_EQ(parse_ics_events(text, "Work"), expected);
    // The same text with CRLF line ends has to give the same entries, folded lines included.
    std::string crlf;
    for (char c : text) {
        if (c == '\n')
            crlf += '\r';
        crlf += c;
    }
    EXPECT_EQ(parse_ics_events(crlf, "Work"), expected);
}

TEST(EntryLines, ListTheEntriesAsAgentsReadThem)
{
    EXPECT_EQ(format_events({}), "No entries in that time.");
    std::string const long_text(300, 'x');
    // The first end falls on the same day and shrinks to its clock time; the third falls on
    // another day and is shown in full. All-day entries show no end. A location that is present
    // but empty still prints its "@", while an absent one prints nothing. The entries are not in
    // order of time and stay as given: format_events does not sort.
    std::vector<CalendarEntry> const entries = {
        {"Work", "Dentist", "2026-11-21 14:00", "2026-11-21 15:00", "Main Street 5", "Bring the card", false},
        {"Home", "Holiday", "2026-11-21", "2026-11-22", std::nullopt, std::nullopt, true},
        {"Home", "Call", "2024-05-01 14:00", "2024-05-02", "", long_text, false},
        {"Home", "Open", "2024-05-01 14:00", "", std::nullopt, std::nullopt, false},
    };
    EXPECT_EQ(format_events(entries),
        "2026-11-21 14:00 to 15:00 — Dentist @ Main Street 5 — Bring the card [Work]\n"
        "2026-11-21 (all day) — Holiday [Home]\n"
        "2024-05-01 14:00 to 2024-05-02 — Call @  — "
            + std::string(200, 'x')
            + " [Home]\n"
              "2024-05-01 14:00 — Open [Home]");
    // The description starts as an empty string and not as nullopt, because the loop appends
    // through the optional. Each "é" is two bytes in UTF-8, so 250 of them are 500 bytes. The
    // limit counts characters: 200 remain, where a limit of 200 bytes would leave 100.
    CalendarEntry multibyte {"Home", "T", "2024-05-01", "", std::nullopt, std::string(), true};
    for (int n = 0; n < 250; ++n)
        *multibyte.description += "é";
    std::string cut;
    for (int n = 0; n < 200; ++n)
        cut += "é";
    EXPECT_EQ(entry_line(multibyte), "2024-05-01 (all day) — T — " + cut + " [Home]");
}

TEST(SummarizeEvents, GoogleItemsBecomeEntries)
{
    ZoneScope zone("Europe/Berlin");
    // 12:00 UTC becomes 13:00 in Berlin, and 13:30+01:00 stays 13:30. The last two items are
    // unusable on purpose: wrong types, an unreadable time, and a value that is no object.
    auto items = json::parse(R"([
        {"summary": "Lunch", "start": {"dateTime": "2026-11-21T12:00:00Z"}, "end": {"dateTime": "2026-11-21T13:30:00+01:00"},
         "location": "", "description": "menu"},
        {"summary": "", "start": {"date": "2026-11-22"}, "end": {"date": "2026-11-23"}},
        {"start": {"dateTime": "not a time"}, "summary": 7, "location": 3},
        "not an object"
    ])");
    ASSERT_TRUE(items);
    std::vector<json::Value> list(items->array().begin(), items->array().end());
    // Unusable items still become entries, with "(no title)" and empty times, so the list keeps
    // its length. An empty summary stays empty, unlike a missing one or one that is not text. The
    // end date of the all-day item is passed on as Google gives it, the day after.
    std::vector<CalendarEntry> const expected = {
        {"Team", "Lunch", "2026-11-21 13:00", "2026-11-21 13:30", "", "menu", false},
        {"Team", "", "2026-11-22", "2026-11-23", std::nullopt, std::nullopt, true},
        {"Team", "(no title)", "", "", std::nullopt, std::nullopt, false},
        {"Team", "(no title)", "", "", std::nullopt, std::nullopt, false},
    };
    EXPECT_EQ(summarize_events("Team", list), expected);
    EXPECT_EQ(entry_line(summarize_events("Team", list)[1]), "2026-11-22 (all day) —  [Team]");
}

// Without a label the account goes by its id, as "c" does in the messages below.
config::CalendarAccount account(std::optional<std::string> label, bool enabled = true)
{
    config::CalendarAccount made;
    made.label = std::move(label);
    made.enabled = enabled;
    return made;
}

TEST(ChooseAccounts, ByLabelOrIdInIdOrder)
{
    Accounts const accounts = {{"a-home", account("Home", false)}, {"b-work", account("Work")}, {"c", account(std::nullopt)}};
    // Gives the chosen ids in the order returned. It dereferences the result unchecked, so it is
    // meant for choices that succeed.
    auto ids = [](Result<ChosenAccounts> const& chosen) {
        std::vector<std::string> out;
        for (auto const& [id, ignored] : *chosen)
            out.push_back(id);
        return out;
    };
    // Names are compared without regard to case or to blanks around them, and an account with no
    // label is found by its id.
    EXPECT_EQ(ids(choose_accounts(accounts, "WORK")), std::vector<std::string>({"b-work"}));
    EXPECT_EQ(ids(choose_accounts(accounts, "  work ")), std::vector<std::string>({"b-work"}));
    EXPECT_EQ(ids(choose_accounts(accounts, "C")), std::vector<std::string>({"c"}));
    // An empty name chooses all enabled accounts, so Home is missing.
    EXPECT_EQ(ids(choose_accounts(accounts, "")), std::vector<std::string>({"b-work", "c"}));
    // Asked for by name, a disabled calendar counts as not found. The message quotes the name with
    // its blank and lists the accounts by label or id, the disabled one included.
    auto none = choose_accounts(accounts, " Home");
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message(), "No calendar is called ' Home'. The calendars connected are: Home, Work, c.");
    auto off = choose_accounts({{"a-home", account("Home", false)}}, "");
    ASSERT_FALSE(off);
    EXPECT_EQ(off.error().message(), "No calendar is connected yet. Connect one under Settings › Calendar.");
    EXPECT_EQ(entry_texts(*choose_accounts(accounts, "")), std::vector<std::string>({"Work", "c"}));
}

TEST(AccountPieces, PasswordsAndGoogleCalendarIds)
{
    // The entry with the empty name would be found if an empty password were looked up like a
    // secret; it has to stay empty instead. "wrap_key" is present, and yet an account that names
    // it gets the same refusal as for an unknown name, so the node's key cannot be used as a
    // calendar password.
    config::Secrets const secrets = {{"cal_pw", "hunter2"}, {"", "empty name"}, {"wrap_key", "the node's key"}};
    EXPECT_EQ(*account_password(secrets, ""), "");
    EXPECT_EQ(*account_password(secrets, "plain"), "plain");
    EXPECT_EQ(*account_password(secrets, "secret:cal_pw"), "hunter2");
    for (auto const* name : {"secret:other", "secret:wrap_key"}) {
        SCOPED_TRACE(name);
        auto missing = account_password(secrets, name);
        ASSERT_FALSE(missing);
        EXPECT_EQ(missing.error().message(),
            "The calendar's password is not stored on this computer. Open Settings › Calendar and enter it again.");
    }
    config::CalendarAccount google;
    // Blanks around the name are trimmed before it is encoded, so only the inner one becomes %20.
    // A name of blanks alone falls back to "primary".
    google.calendar = " Team Cal ";
    EXPECT_EQ(google_calendar_id(google), "Team%20Cal");
    google.calendar = "  ";
    EXPECT_EQ(google_calendar_id(google), "primary");
    // Ids that look like mail addresses go into the path, so "+" and "@" must be encoded too, as
    // %2B and %40.
    google.calendar = "a+b@group.calendar.google.com";
    EXPECT_EQ(google_calendar_id(google), "a%2Bb%40group.calendar.google.com");
}

} // namespace
} // namespace qlm::calendar
