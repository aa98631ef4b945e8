// The JSON forms of automation triggers and mail and calendar accounts.

#include "core/config/mail_settings.hpp"
#include "core/config/trigger_settings.hpp"

#include "core/json/json.hpp"
#include "core/toml/toml.hpp"
#include "tests/unit/config/read_cases.hpp"

#include <gtest/gtest.h>

#include <string>

namespace qlm::config {
namespace {

// Turns the writer, which fills a string passed to it, into a function that returns the text, the
// same shape as `toml_text`.
std::string trigger_text(TriggerConfig const& trigger)
{
    std::string out;
    triggers::trigger_config_to_json(out, trigger);
    return out;
}

// Accounts are never written as JSON; their TOML table shows what was read.
template <typename T>
std::string toml_text(T const& account)
{
    return QLM_MUST(toml::encode_document(account));
}

// Some rules hold across the three record types. Unknown keys are skipped whatever their value, as
// with `"x": {"y": [1]}`, but a known key given twice is an error. Null is accepted for an
// optional field such as `label`, while a field with a default, such as `enabled` or `auth`, may
// be left out but not set to null.
TEST(AutomationJson, ReadsAndWritesEveryForm)
{
    // A trigger has 14 positions in array form. The last two, `description` and `via_rendezvous`,
    // have defaults, so an array may end after the twelfth element, `prompt`; with eleven it
    // fails. On writing, an unset `label` is left out, whereas the other unset fields are written
    // as null.
    auto const trigger = test::reads(trigger_config_from_json, trigger_text);
    // A mail account has 11 positions, of which the last three have defaults: eight elements are
    // enough and seven fail. In object form the ports default to 993 and 465. Ports cover the full
    // 16-bit range, so 0 and 65535 are read while -1, 65536 and 993.5 are refused.
    auto const mail = test::reads(email_account_from_json, toml_text<EmailAccount>);
    // No calendar field is required, so an empty object and an empty array give the same record:
    // kind `caldav`, enabled, and empty texts elsewhere.
    auto const calendar = test::reads(calendar_account_from_json, toml_text<CalendarAccount>);
    // A case holds its name, the reader, the JSON input and the expected text, which starts with
    // `error: ` for a failure. Columns count from 1 and point at the last character read. In
    // `{"id": "t", "id": "t"}` the second key ends at column 16, so the duplicate is reported
    // before its value is read. A missing field is noticed only at the closing brace, column 26 in
    // the case without `kind` and `agent`, and the first one in field order is named.
    test::ReadCase const cases[] = {
        {"trigger: four required keys", trigger,
            R"({"id": "t", "kind": "cron", "agent": "ada", "prompt": "p"})",
            R"({"id":"t","kind":"cron","agent":"ada","project":null,"model":null,"enabled":true,"schedule":null,"path":null,"token":null,"account":null,"prompt":"p","description":"","via_rendezvous":false})"},
        {"trigger: label null is left out, token null written", trigger,
            R"({"label": null, "token": null, "id": "t", "kind": "mail", "agent": "a", "prompt": "p", "account": "work", "x": {"y": [1]}})",
            R"({"id":"t","kind":"mail","agent":"a","project":null,"model":null,"enabled":true,"schedule":null,"path":null,"token":null,"account":"work","prompt":"p","description":"","via_rendezvous":false})"},
        {"trigger: a watch trigger keeps its schedule", trigger,
            R"({"id": "w", "label": "L", "kind": "watch", "agent": "a", "path": "~/in", "schedule": "0 * * * *", "prompt": "{{file}}", "enabled": false, "via_rendezvous": true, "description": "d"})",
            R"({"id":"w","label":"L","kind":"watch","agent":"a","project":null,"model":null,"enabled":false,"schedule":"0 * * * *","path":"~/in","token":null,"account":null,"prompt":"{{file}}","description":"d","via_rendezvous":true})"},
        {"trigger: twelve elements", trigger,
            R"(["t", null, "webhook", "a", null, null, true, null, null, "secret:hook_t_token", null, "p"])",
            R"({"id":"t","kind":"webhook","agent":"a","project":null,"model":null,"enabled":true,"schedule":null,"path":null,"token":"secret:hook_t_token","account":null,"prompt":"p","description":"","via_rendezvous":false})"},
        {"trigger: eleven elements", trigger,
            R"(["t", null, "cron", "a", null, null, true, null, null, null, null])",
            "error: invalid length 11, expected struct TriggerConfig with 14 elements at line 1 column 66"},
        {"trigger: enabled null", trigger,
            R"({"id": "t", "kind": "cron", "agent": "a", "prompt": "p", "enabled": null})",
            "error: invalid type: null, expected a boolean at line 1 column 72"},
        {"trigger: kind in capitals", trigger, R"({"id": "t", "kind": "Cron", "agent": "a", "prompt": "p"})",
            "error: unknown variant `Cron`, expected one of `cron`, `watch`, `webhook`, `mail` at line 1 "
            "column 26"},
        {"trigger: empty kind", trigger, R"({"id": "t", "kind": "", "agent": "a", "prompt": "p"})",
            "error: unknown variant ``, expected one of `cron`, `watch`, `webhook`, `mail` at line 1 column "
            "22"},
        {"trigger: missing kind and agent", trigger, R"({"id": "t", "prompt": "p"})",
            "error: missing field `kind` at line 1 column 26"},
        {"trigger: key twice", trigger, R"({"id": "t", "id": "t"})",
            "error: duplicate field `id` at line 1 column 16"},
        {"mail: five required keys", mail,
            R"({"address": "a@b.c", "imap_host": "imap.b.c", "smtp_host": "smtp.b.c", "user": "a", "password": ""})",
            "address = \"a@b.c\"\nimap_host = \"imap.b.c\"\nimap_port = 993\nsmtp_host = "
            "\"smtp.b.c\"\nsmtp_port = 465\n"
            "user = \"a\"\npassword = \"\"\nauth = \"password\"\nenabled = true\ndisplay_name = \"\"\n"},
        {"mail: eight elements", mail,
            R"([null, "a@b.c", "i", 65535, "s", 0, "u", "secret:email_work_password"])",
            "address = \"a@b.c\"\nimap_host = \"i\"\nimap_port = 65535\nsmtp_host = \"s\"\nsmtp_port = "
            "0\nuser = \"u\"\n"
            "password = \"secret:email_work_password\"\nauth = \"password\"\nenabled = true\ndisplay_name = "
            "\"\"\n"},
        {"mail: google", mail,
            R"({"label": "Work", "address": "a", "imap_host": "i", "smtp_host": "s", "user": "u", "password": "p", "auth": "google", "x": null})",
            "label = \"Work\"\naddress = \"a\"\nimap_host = \"i\"\nimap_port = 993\nsmtp_host = "
            "\"s\"\nsmtp_port = 465\n"
            "user = \"u\"\npassword = \"p\"\nauth = \"google\"\nenabled = true\ndisplay_name = \"\"\n"},
        {"mail: seven elements", mail, R"([null, "a", "i", 993, "s", 465, "u"])",
            "error: invalid length 7, expected struct EmailAccount with 11 elements at line 1 column 36"},
        {"mail: no password", mail, R"({"address": "a", "imap_host": "i", "smtp_host": "s", "user": "u"})",
            "error: missing field `password` at line 1 column 65"},
        {"mail: port 65536", mail,
            R"({"address": "a", "imap_host": "i", "imap_port": 65536, "smtp_host": "s", "user": "u", "password": ""})",
            "error: invalid value: integer `65536`, expected u16 at line 1 column 53"},
        {"mail: port -1", mail,
            R"({"address": "a", "imap_host": "i", "smtp_port": -1, "smtp_host": "s", "user": "u", "password": ""})",
            "error: invalid value: integer `-1`, expected u16 at line 1 column 50"},
        {"mail: port 993.5", mail,
            R"({"address": "a", "imap_host": "i", "imap_port": 993.5, "smtp_host": "s", "user": "u", "password": ""})",
            "error: invalid type: floating point `993.5`, expected u16 at line 1 column 53"},
        {"mail: auth null", mail,
            R"({"address": "a", "imap_host": "i", "smtp_host": "s", "user": "u", "password": "", "auth": null})",
            "error: invalid type: null, expected a string at line 1 column 94"},
        {"mail: key twice", mail, R"({"user": "u", "user": "u"})",
            "error: duplicate field `user` at line 1 column 20"},
        {"calendar: empty object", calendar, "{}",
            "kind = \"caldav\"\nurl = \"\"\nuser = \"\"\npassword = \"\"\ncalendar = \"\"\nenabled = true\n"},
        {"calendar: empty array", calendar, "[]",
            "kind = \"caldav\"\nurl = \"\"\nuser = \"\"\npassword = \"\"\ncalendar = \"\"\nenabled = true\n"},
        {"calendar: google", calendar, R"({"kind": "google", "label": null, "calendar": ""})",
            "kind = \"google\"\nurl = \"\"\nuser = \"\"\npassword = \"\"\ncalendar = \"\"\nenabled = true\n"},
        {"calendar: enabled null", calendar, R"({"enabled": null})",
            "error: invalid type: null, expected a boolean at line 1 column 16"},
        {"calendar: key twice", calendar, R"({"url": "", "url": ""})",
            "error: duplicate field `url` at line 1 column 17"},
    };
    test::run_read_cases(cases);
}

TEST(AutomationJson, NamesKeysAndTables)
{
    EXPECT_EQ(trigger_kind_from_str("mail"), TriggerKind::mail);
    // Names are matched exactly, so capitals are refused. Called directly, the function gives the
    // message without the line and column that the JSON reader adds.
    EXPECT_EQ(trigger_kind_from_str("MAIL").error().message(),
        "unknown variant `MAIL`, expected one of `cron`, `watch`, `webhook`, `mail`");
    // Trigger fields are numbered from 1, in the order of the array form, and 0 means an unknown
    // key.
    EXPECT_EQ(trigger_config_field("id"), 1);
    EXPECT_EQ(trigger_config_field("via_rendezvous"), 14);
    EXPECT_EQ(trigger_config_field("Id"), 0);
    EXPECT_EQ(trigger_kind_to_toml(TriggerKind::webhook).text(), "webhook");

    auto trigger = trigger_config_from_json(R"({"id": "t", "kind": "cron", "agent": "a", "prompt": "p"})");
    ASSERT_TRUE(trigger);
    // TOML has no null, so unset fields such as `project` and `schedule` are left out here,
    // although the JSON form writes them as null.
    EXPECT_EQ(toml::write_document(trigger_config_to_toml(*trigger)),
        "id = \"t\"\nkind = \"cron\"\nagent = \"a\"\nenabled = true\nprompt = \"p\"\ndescription = \"\"\n"
        "via_rendezvous = false\n");

    std::string kind;
    triggers::trigger_kind_to_json(kind, TriggerKind::watch);
    // The quotes belong to the output, since the writer produces a complete JSON value.
    EXPECT_EQ(kind, R"("watch")");
    // Calendar fields are numbered from 0 and an unknown key gives -1, unlike the trigger fields
    // above. A caller that tests for 0 would take `label` for an unknown key.
    EXPECT_EQ(calendar_account_field("label"), 0);
    EXPECT_EQ(calendar_account_field("enabled"), 6);
    EXPECT_EQ(calendar_account_field("URL"), -1);
    EXPECT_EQ(default_email_auth(), "password");
    EXPECT_EQ(default_calendar_kind(), "caldav");
    // The account's name goes between a fixed prefix and suffix. The mail case above refers to the
    // same name as `secret:email_work_password`.
    EXPECT_EQ(email_password_secret("work"), "email_work_password");
    EXPECT_EQ(calendar_password_secret("home"), "calendar_home_password");

    email::MailRow row {42, "Ada <ada@b.c>", "Hi", "2026-01-02T03:04:05Z", false};
    // The keys come out in alphabetical order, not in the order in which the row was filled, so
    // `uid` moves from first to last.
    EXPECT_EQ(json::to_string(email::mail_row_to_value(row)),
        R"({"date":"2026-01-02T03:04:05Z","from":"Ada <ada@b.c>","seen":false,"subject":"Hi","uid":42})");
}

} // namespace
} // namespace qlm::config
