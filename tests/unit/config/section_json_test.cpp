// The JSON forms of the account, node and runner sections.

#include "core/config/account_settings.hpp"
#include "core/config/accounts.hpp"
#include "core/config/mail_settings.hpp"
#include "core/config/mcp_settings.hpp"
#include "core/config/node_settings.hpp"
#include "core/config/office_settings.hpp"
#include "core/config/runner_settings.hpp"
#include "core/config/speech_settings.hpp"

#include "core/json/json.hpp"
#include "core/toml/toml.hpp"
#include "tests/unit/config/read_cases.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace qlm::config {
namespace {

TEST(SectionJson, ReadsAndWritesEveryForm)
{
    auto const backup = test::reads(local_backup_from_json, local_backup_to_value);
    auto const runner_value = test::reads(runner_config_from_json, runner_config_to_value);
    auto const runner_text = test::reads(runner_config_from_json, runner_config_to_json);
    test::ReadCase const cases[] = {
        {"backup: empty object", backup, "{}",
            R"({"enabled":false,"every_minutes":1440,"folder":null,"include":[],"keep":5,"last_error":null,"last_run":null})"},
        {"backup: empty array", backup, "[]",
            R"({"enabled":false,"every_minutes":1440,"folder":null,"include":[],"keep":5,"last_error":null,"last_run":null})"},
        {"backup: what the interface sends", backup,
            R"({"enabled": true, "folder": "/b", "every_minutes": 60, "keep": 0, "include": ["chats"]})",
            R"({"enabled":true,"every_minutes":60,"folder":"/b","include":["chats"],"keep":0,"last_error":null,"last_run":null})"},
        {"backup: folder null", backup, R"({"folder": null, "every_minutes": 0})",
            R"({"enabled":false,"every_minutes":0,"folder":null,"include":[],"keep":5,"last_error":null,"last_run":null})"},
        {"backup: array of three", backup, R"([true, "/b", 30])",
            R"({"enabled":true,"every_minutes":30,"folder":"/b","include":[],"keep":5,"last_error":null,"last_run":null})"},
        {"backup: keep -1", backup, R"({"keep": -1})",
            "error: invalid value: integer `-1`, expected u32 at line 1 column 11"},
        {"backup: every_minutes too large", backup, R"({"every_minutes": 4294967296})",
            "error: invalid value: integer `4294967296`, expected u32 at line 1 column 28"},
        {"backup: key twice", backup, R"({"keep": 1, "keep": 1})",
            "error: duplicate field `keep` at line 1 column 18"},
        {"backup: eight elements", backup, R"([false, null, 1, [], 1, null, null, null])",
            "error: trailing characters at line 1 column 37"},
        {"runner: id and command", runner_value, R"({"id": "r", "command": "/bin/x", "x": [1, {"y": null}]})",
            R"({"args":[],"autostart":false,"command":"/bin/x","cwd":null,"description":"","env":{},"health_url":null,"id":"r","name":""})"},
        {"runner: compact in declared order", runner_text,
            R"({"env": {"b": "2", "a": "1"}, "command": "c", "id": "r", "cwd": null, "args": ["-v"], "autostart": true, "health_url": "http://127.0.0.1:1/"})",
            R"({"id":"r","name":"","command":"c","args":["-v"],"cwd":null,"env":{"a":"1","b":"2"},"autostart":true,"health_url":"http://127.0.0.1:1/","description":""})"},
        {"runner: no command", runner_value, R"({"id": "r"})",
            "error: missing field `command` at line 1 column 11"},
        {"runner: neither id nor command", runner_value, R"({"name": "n"})",
            "error: missing field `id` at line 1 column 13"},
        {"runner: name null", runner_value, R"({"id": "r", "command": "c", "name": null})",
            "error: invalid type: null, expected a string at line 1 column 40"},
        {"runner: env value not text", runner_value, R"({"id": "r", "command": "c", "env": {"A": 1}})",
            "error: invalid type: integer `1`, expected a string at line 1 column 42"},
        {"runner: two elements", runner_value, R"(["r", "n"])",
            "error: invalid length 2, expected struct RunnerConfig with 9 elements at line 1 column 10"},
        {"runner: three elements", runner_value, R"(["r", "n", "c"])",
            R"({"args":[],"autostart":false,"command":"c","cwd":null,"description":"","env":{},"health_url":null,"id":"r","name":"n"})"},
    };
    test::run_read_cases(cases);
}

TEST(SectionJson, NodeValueAndAccountDefault)
{
    EXPECT_EQ(json::to_string(node_config_to_value({"n1", "Desk"})), R"({"id":"n1","name":"Desk"})");
    auto account = default_account_config();
    EXPECT_TRUE(account.service_url.starts_with("https://"));
    EXPECT_TRUE(account.service_url.ends_with("/account/"));
    EXPECT_EQ(account.local_backup.every_minutes, 1440u);
    EXPECT_EQ(account.local_backup.keep, 5u);
    EXPECT_FALSE(account.share_chats || account.report_errors || account.pending || account.skipped
        || account.backup || account.local_backup.enabled);
}

TEST(SectionJson, TablesOfTheSectionsAndTheirKeys)
{
    RunnerConfig runner {"r", "", "c", {}, std::nullopt, {{"B", "2"}, {"A", "1"}}, false, std::nullopt, ""};
    EXPECT_EQ(toml::write_document(runner_config_to_toml(runner)),
        "id = \"r\"\nname = \"\"\ncommand = \"c\"\nargs = []\nautostart = false\ndescription = "
        "\"\"\n\n[env]\nA = \"1\"\n"
        "B = \"2\"\n");
    SpeechConfig speech;
    speech.tts_kind = "engine";
    EXPECT_EQ(toml::write_document(speech_config_to_toml(speech)), "tts_kind = \"engine\"\n");
    EXPECT_EQ(toml::write_document(office_config_to_toml({})),
        "address = \"http://localhost:8080\"\nenabled = false\n");
    EXPECT_EQ(mcp_server_config_field("label"), 0);
    EXPECT_EQ(mcp_server_config_field("description"), 8);
    EXPECT_EQ(mcp_server_config_field("Kind"), -1);
}

// The tables config.toml holds for one MCP server, one calendar account, office and speech: keys in
// declared order, optional texts left out when none, empty texts, lists and maps still written.
TEST(SectionJson, SettingsTablesOfConfigToml)
{
    struct Case {
        char const* name;
        std::function<toml::Value()> table;
        char const* toml;
    };
    Case const cases[] = {
        {"mcp stdio without label, url or auth",
            [] {
                McpServerConfig server;
                server.command = "npx";
                server.env = {{"B", "2"}, {"A", "1"}};
                return mcp_server_config_to_toml(server);
            },
            "kind = \"stdio\"\ncommand = \"npx\"\nargs = []\nenabled = true\ndescription = \"\"\n\n[env]\n"
            "A = \"1\"\nB = \"2\"\n"},
        {"mcp http with every key",
            [] {
                return mcp_server_config_to_toml({"Web", McpKind::http, "c", {"-v"}, {}, "https://mcp",
                    "secret:mcp_web_token", false, "d"});
            },
            "label = \"Web\"\nkind = \"http\"\ncommand = \"c\"\nargs = [\"-v\"]\nurl = \"https://mcp\"\n"
            "auth = \"secret:mcp_web_token\"\nenabled = false\ndescription = \"d\"\n\n[env]\n"},
        {"calendar without label, empty password",
            [] {
                return calendar_account_to_toml({std::nullopt, "google", "u", "me", "", "", true});
            },
            "kind = \"google\"\nurl = \"u\"\nuser = \"me\"\npassword = \"\"\ncalendar = \"\"\nenabled = "
            "true\n"},
        {"calendar with label",
            [] {
                return calendar_account_to_toml({"", "caldav", "", "", "secret:p", "c", false});
            },
            "label = \"\"\nkind = \"caldav\"\nurl = \"\"\nuser = \"\"\npassword = \"secret:p\"\n"
            "calendar = \"c\"\nenabled = false\n"},
        {"office",
            [] {
                return office_config_to_toml({"", true});
            },
            "address = \"\"\nenabled = true\n"},
        {"speech with nothing set", [] { return speech_config_to_toml({}); }, ""},
        {"speech with every key",
            [] {
                return speech_config_to_toml(
                    {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", std::string()});
            },
            "stt_kind = \"a\"\nstt_url = \"b\"\nstt_model = \"c\"\nstt_command = \"d\"\nstt_secret = "
            "\"e\"\ntts_kind = \"f\"\ntts_url = \"g\"\ntts_model = \"h\"\ntts_voice = \"i\"\n"
            "tts_secret = \"j\"\non_node = \"\"\n"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(toml::write_document(c.table()), c.toml);
    }
}

TEST(SectionJson, SettingsTablesReadBack)
{
    auto table = [](std::string const& text) {
        auto root = toml::parse(text);
        EXPECT_TRUE(root) << (root ? "" : root.error().full_text());
        return root ? *root : toml::Value();
    };
    auto server = mcp_server_config_from_toml(table("kind = \"http\"\nextra = 1\nurl = \"u\"\n"));
    ASSERT_TRUE(server) << server.error().message;
    EXPECT_EQ(toml::write_document(mcp_server_config_to_toml(*server)),
        "kind = \"http\"\nargs = []\nurl = \"u\"\nenabled = true\ndescription = \"\"\n\n[env]\n");
    EXPECT_EQ(mcp_server_config_from_toml(table("kind = \"Stdio\"\n")).error().message,
        "unknown variant `Stdio`, expected `stdio` or `http`");
    EXPECT_EQ(calendar_account_field("password"), 4);
    EXPECT_EQ(calendar_account_field("Password"), -1);
}

} // namespace
} // namespace qlm::config
