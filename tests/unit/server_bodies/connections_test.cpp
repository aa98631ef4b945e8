/*
 * Decodes request bodies for notifications, office, phone, calls, messages, calendars and mail,
 * and checks the records or refusal texts they give. The expected records that need more than a
 * few values are built first, then used in the table that `test::run` works through. Several
 * bodies wrap a settings record in a field, so the cases also cover defaults inside the nested
 * record and error paths that lead through it.
 */
#include "server/bodies/connections.hpp"

#include "tests/unit/server_bodies/decode.hpp"

namespace qlm::bodies {
namespace {

using test::decodes;
using test::refuses;

// Which array positions may be missing differs by record. `[[]]` is a complete `OfficeBody`, its
// key absent and `clear_key` false, but `[{}]` is refused for `PhoneBody`, whose second element
// must be written even if it is null. `UpsertCalendar` gives `id` an empty default, so `[]` fails
// on the account and reports length 1. `UpsertEmail` requires `id`, so `[]` reports length 0.
TEST(ConnectionBodies, DecodeWithTheirDefaultsAndRefusals)
{
    // The result expected for an empty phone `config`, whether the body is an object or an array.
    // A change to a phone default in the decoder must be matched in the four assignments below.
    config::PhoneConfig phone_defaults;
    phone_defaults.provider = config::DEFAULT_PHONE_PROVIDER;
    phone_defaults.voice = config::DEFAULT_PHONE_VOICE;
    phone_defaults.transcription_engine = config::DEFAULT_TRANSCRIPTION_ENGINE;
    phone_defaults.auto_reply_sms = true;
    // Only `url` is set, because the calendar bodies below send nothing else and the remaining
    // fields must come out at their defaults.
    config::CalendarAccount calendar;
    calendar.url = "https://dav.example.org/";
    config::EmailAccount mail;
    mail.address = "a@example.org";
    mail.imap_host = "imap.example.org";
    mail.smtp_host = "smtp.example.org";
    mail.user = "a";
    // The text is expected back unchanged: decoding does not look behind the `secret:` prefix.
    mail.password = "secret:mail_m1";
    // The two literals join into one text of 128 characters with no break between them. The
    // refusal for a missing `id` depends on that length: 11 characters of `{"account":`, then 128,
    // then the closing brace give column 140. Editing any value here moves that column.
    std::string mail_json = R"({"address":"a@example.org","imap_host":"imap.example.org",)"
                            R"("smtp_host":"smtp.example.org","user":"a","password":"secret:mail_m1"})";
    // An unknown field is skipped, as `agent` is in the `SmsBody` case, but a known one given
    // twice is refused even when its value is optional. Numbers must fit the field's type: 300 is
    // over the 255 that a u8 can hold, and the path `config.rules[0].days[1]` leads to that very
    // element. With several fields missing, the first is named, so `{}` for `UpsertEmail` reports
    // `id` and not `account`. Empty strings pass, as the empty `client_id` shows, so decoding
    // alone does not prove that a value is usable.
    test::run({
        decodes("{}", NotifyBody {false}),
        decodes("[]", NotifyBody {false}),
        decodes(R"({"leave":true})", NotifyBody {true}),
        refuses<NotifyBody>(
            R"({"leave":null})", "leave: invalid type: null, expected a boolean at line 1 column 13"),
        refuses<NotifyBody>(R"({"leave":true,"leave":false})", "duplicate field `leave` at line 1 column 21"),

        decodes(R"({"config":{}})", OfficeBody {{}, std::nullopt, false}),
        decodes("[[]]", OfficeBody {{}, std::nullopt, false}),
        decodes(R"([{"address":"http://10.0.0.5:8080","enabled":true}, "line-key", true])",
            OfficeBody {{"http://10.0.0.5:8080", true}, SecretText {"line-key"}, true}),
        refuses<OfficeBody>(
            "[]", "invalid length 0, expected struct OfficeBody with 3 elements at line 1 column 2"),
        refuses<OfficeBody>(R"({"config":{},"clear_key":"yes"})",
            "clear_key: invalid type: string \"yes\", expected a boolean at line 1 column 30"),
        refuses<OfficeBody>(R"({"config":{"address":null}})",
            "config.address: invalid type: null, expected a string at line 1 column 25"),
        refuses<OfficeBody>(R"({"config":5})",
            "config: invalid type: integer `5`, expected struct OfficeConfig at line 1 column 11"),

        decodes(R"({"config":{}})", PhoneBody {phone_defaults, std::nullopt}),
        decodes("[{}, null]", PhoneBody {phone_defaults, std::nullopt}),
        refuses<PhoneBody>(
            "[{}]", "invalid length 1, expected struct PhoneBody with 2 elements at line 1 column 4"),
        refuses<PhoneBody>(R"({"config":{"rules":[{"agent":"a","days":[1,300]}]}})",
            "config.rules[0].days[1]: invalid value: integer `300`, expected u8 at line 1 column 46"),
        refuses<PhoneBody>(R"({"config":"x"})",
            "config: invalid type: string \"x\", expected struct PhoneConfig at line 1 column 13"),

        decodes(R"({"to":"+15550100","purpose":"book a table"})",
            CallBody {"+15550100", "book a table", std::nullopt, std::nullopt}),
        decodes(R"(["+15550100", "p", "writer", null])", CallBody {"+15550100", "p", "writer", std::nullopt}),
        refuses<CallBody>(R"(["+15550100", "p"])",
            "invalid length 2, expected struct CallBody with 4 elements at line 1 column 18"),
        refuses<CallBody>("{}", "missing field `to` at line 1 column 2"),
        refuses<CallBody>(R"({"to":15550100})",
            "to: invalid type: integer `15550100`, expected a string at line 1 column 14"),

        decodes(R"({"to":"+1","text":"hi","from":null,"agent":"x"})", SmsBody {"+1", "hi", std::nullopt}),
        refuses<SmsBody>(R"({"to":"+1"})", "missing field `text` at line 1 column 11"),
        refuses<SmsBody>(R"({"to":"+1","text":"a","from":"+2","from":"+3"})",
            "duplicate field `from` at line 1 column 40"),

        decodes(R"({"client_id":"id.apps"})", GoogleCfgBody {"id.apps", std::nullopt}),
        decodes(R"({"client_id":"","client_secret":null})", GoogleCfgBody {"", std::nullopt}),
        refuses<GoogleCfgBody>(R"({"client_secret":"s"})", "missing field `client_id` at line 1 column 21"),
        refuses<GoogleStartBody>(
            "[]", "invalid length 0, expected struct GoogleStartBody with 1 element at line 1 column 2"),
        refuses<GoogleStartBody>(
            R"({"account":1})", "account: invalid type: integer `1`, expected a string at line 1 column 12"),

        decodes(
            R"({"account":{"url":"https://dav.example.org/"}})", UpsertCalendar {"", calendar, std::nullopt}),
        decodes(R"(["c1", {"url":"https://dav.example.org/"}, "pw"])",
            UpsertCalendar {"c1", calendar, SecretText {"pw"}}),
        refuses<UpsertCalendar>(
            "[]", "invalid length 1, expected struct UpsertCalendar with 3 elements at line 1 column 2"),
        decodes(R"({"account":[]})", UpsertCalendar {"", {}, std::nullopt}),
        refuses<UpsertCalendar>(R"({"account":true})",
            "account: invalid type: boolean `true`, expected struct CalendarAccount at line 1 column 15"),

        decodes(R"({"id":"m1","account":)" + mail_json + "}", UpsertEmail {"m1", mail, std::nullopt}),
        refuses<UpsertEmail>(R"({"account":)" + mail_json + "}", "missing field `id` at line 1 column 140"),
        refuses<UpsertEmail>("{}", "missing field `id` at line 1 column 2"),
        refuses<UpsertEmail>(R"({"id":"m1"})", "missing field `account` at line 1 column 11"),
        refuses<UpsertEmail>(
            "[]", "invalid length 0, expected struct UpsertEmail with 3 elements at line 1 column 2"),
        refuses<UpsertEmail>(
            R"(["m1"])", "invalid length 1, expected struct UpsertEmail with 3 elements at line 1 column 6"),
    });
}

} // namespace
} // namespace qlm::bodies
