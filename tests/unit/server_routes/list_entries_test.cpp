#include "server/routes/list_entries.hpp"

#include "core/builtins/builtins.hpp"
#include "core/builtins/registry.hpp"
#include "core/json/json.hpp"

#include "tests/support/scratch.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace qlm::api::test {
namespace {

using test_support::put;
using test_support::TempDir;

TEST(ListEntries, Providers)
{
    config::ProviderConfig keyed;
    keyed.kind = config::ProviderKind::openai_compat;
    keyed.base_url = "http://127.0.0.1:9/v1";
    keyed.locality = config::Locality::cloud;
    keyed.secret = "zeta_api_key";
    keyed.models = {"m1", "m2"};
    keyed.label = "Zeta";
    keyed.service = "groq";
    keyed.workspace_id = "ws";
    config::ProviderConfig plain;
    plain.kind = config::ProviderKind::ollama;
    plain.base_url = "http://127.0.0.1:11434";
    plain.enabled = false;
    EXPECT_EQ(json::to_string(provider_entry("zeta", keyed)),
        R"({"base_url":"http://127.0.0.1:9/v1","enabled":true,"id":"zeta","kind":"openai_compat","label":"Zeta",)"
        R"("locality":"cloud","models":["m1","m2"],"needs_secret":"zeta_api_key","service":"groq","workspace_id":"ws"})");
    EXPECT_EQ(json::to_string(provider_entry("home", plain)),
        R"({"base_url":"http://127.0.0.1:11434","enabled":false,"id":"home","kind":"ollama","label":null,)"
        R"("locality":"local","models":[],"needs_secret":null,"service":null,"workspace_id":null})");
}

// The settings form leaves out a label that is not set.
TEST(ListEntries, McpServersWholeForTheirScreenAndShortForTheNodePage)
{
    config::McpServerConfig files;
    files.kind = config::McpKind::stdio;
    files.command = "/usr/bin/files-server";
    files.args = {"--token", "t"};
    files.env = {{"B", "2"}, {"A", "1"}};
    files.description = "Files";
    config::McpServerConfig web;
    web.kind = config::McpKind::http;
    web.url = "http://127.0.0.1:9/mcp";
    web.auth = "secret:web_token";
    web.enabled = false;
    web.label = "Web";
    EXPECT_EQ(json::to_string(mcp_server_entry("files", files)),
        R"({"config":{"args":["--token","t"],"auth":null,"command":"/usr/bin/files-server","description":"Files",)"
        R"("enabled":true,"env":{"A":"1","B":"2"},"kind":"stdio","url":null},"id":"files"})");
    EXPECT_EQ(json::to_string(mcp_server_entry("web", web)),
        R"({"config":{"args":[],"auth":"secret:web_token","command":null,"description":"","enabled":false,)"
        R"("env":{},"kind":"http","label":"Web","url":"http://127.0.0.1:9/mcp"},"id":"web"})");
    EXPECT_EQ(json::to_string(node_mcp_server_entry("files", files)),
        R"({"description":"Files","enabled":true,"id":"files","kind":"stdio"})");
    EXPECT_EQ(json::to_string(node_mcp_server_entry("web", web)),
        R"({"description":"","enabled":false,"id":"web","kind":"http"})");
}

TEST(ListEntries, RunnersShowTheLastFiveLogLines)
{
    runners::RunnerTable table;
    for (int i = 1; i <= 12; ++i)
        runners::log_line(table, "twelve", "line " + std::to_string(i));
    for (int i = 1; i <= 3; ++i)
        runners::log_line(table, "three", "line " + std::to_string(i));
    auto runner = [](std::string id) {
        config::RunnerConfig config;
        config.id = std::move(id);
        config.command = "/bin/true";
        return config;
    };
    struct Case {
        char const* id;
        char const* log;
    };
    Case const cases[] = {
        {"twelve", R"(["line 8","line 9","line 10","line 11","line 12"])"},
        {"three", R"(["line 1","line 2","line 3"])"},
        {"none", R"([])"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.id);
        auto entry = runner_entry(runner(c.id), table);
        EXPECT_EQ(json::to_string(entry["status"]),
            fmt::format(R"({{"exit":null,"log":{},"pid":null,"running":false,"started_at":null}})", c.log));
        EXPECT_EQ(json::to_string(entry["config"]),
            fmt::format(R"({{"args":[],"autostart":false,"command":"/bin/true","cwd":null,"description":"",)"
                        R"("env":{{}},"health_url":null,"id":"{}","name":""}})",
                c.id));
    }
    // The table keeps the whole log.
    EXPECT_EQ(runners::status(table, "twelve").log.size(), 12U);
}

TEST(ListEntries, ServedModelsAreOwnedByThisComputer)
{
    chat::ModelEntry model;
    model.provider = "local";
    model.model = "qwen2.5-7b-instruct-q4_k_m.gguf";
    model.key = "local/qwen2.5-7b-instruct-q4_k_m.gguf";
    model.label = "Qwen";
    EXPECT_EQ(json::to_string(served_model_entry(model)),
        R"({"id":"qwen2.5-7b-instruct-q4_k_m.gguf","object":"model","owned_by":"this computer"})");
}

TEST(ListEntries, LocalBackupFilesInListingOrderOfWhatTheReaderTakes)
{
    TempDir dir;
    put(dir.path() / "a.qlmbackup", "a");
    put(dir.path() / "b.qlmbackup", "b");
    put(dir.path() / "notes.txt", "n");
    put(dir.path() / "sub" / "c.qlmbackup", "c");
    std::vector<std::string> offered;
    auto read = [&](std::filesystem::directory_entry const& entry) -> std::optional<json::Value> {
        offered.push_back(entry.path().filename().string());
        if (entry.path().extension() != ".qlmbackup")
            return std::nullopt;
        return json::Value(entry.path().filename().string());
    };
    auto listed = local_backup_files_step(dir.path(), read);
    // Whatever order the folder lists them in, the answer keeps it.
    std::vector<json::Value> expected;
    for (auto const& name : offered) {
        if (name.ends_with(".qlmbackup"))
            expected.push_back(json::Value(name));
    }
    EXPECT_EQ(listed, expected);
    EXPECT_EQ(listed.size(), 2U);
    std::ranges::sort(offered);
    EXPECT_EQ(offered, (std::vector<std::string> {"a.qlmbackup", "b.qlmbackup", "notes.txt", "sub"}));

    EXPECT_TRUE(local_backup_files_step(dir.path() / "missing", read).empty());
    EXPECT_TRUE(local_backup_files_step(dir.path() / "notes.txt", read).empty());
}

TEST(ListEntries, ToolGroupsSayWhatTheyLack)
{
    builtins::BuiltinContext context;
    std::vector<std::string> const groups {"files", "phone", "media", "email", "time", "nonsense"};
    auto answer = [&](ToolReadiness readiness) {
        auto entries = tool_group_entries(groups, readiness, &context);
        std::string rows;
        for (auto const& entry : entries.array())
            rows += fmt::format("{} {} '{}' {}\n", entry["group"].string(), entry["ready"].bool_value(),
                entry["missing"].string(), entry["tools"].array().size());
        return rows;
    };
    auto const time_tools = builtins::catalogue(&context, "time").size();
    ASSERT_GT(time_tools, 0U);
    EXPECT_EQ(answer({}),
        fmt::format("files false 'No folder shared' {}\nphone false 'Not set up' {}\n"
                    "media false 'No model downloaded' {}\nemail false 'No account added' {}\n"
                    "time true '' {}\nnonsense true '' 0\n",
            builtins::catalogue(&context, "files").size(), builtins::catalogue(&context, "phone").size(),
            builtins::catalogue(&context, "media").size(), builtins::catalogue(&context, "email").size(),
            time_tools));
    // The page's words come with each group the node describes.
    auto const described = tool_group_entries(groups, {}, &context);
    ASSERT_EQ(described.array().size(), groups.size());
    auto const& files = described.array()[0];
    EXPECT_EQ(files["name"].as_string().value_or(""), builtins::find_group("files")->name);
    EXPECT_EQ(files["explain"].as_string().value_or(""), builtins::find_group("files")->explain);
    EXPECT_FALSE(files.find("phone_name"));
    EXPECT_FALSE(described.array()[5].find("name")) << "nonsense";
    auto const all_set = answer({true, true, true, true});
    EXPECT_NE(all_set.find("email true 'No account added'"), std::string::npos) << all_set;
    EXPECT_NE(all_set.find("files true 'No folder shared'"), std::string::npos) << all_set;

    auto const tools = builtins::catalogue(&context, "time");
    auto const entries = tool_entries(tools);
    ASSERT_EQ(entries.array().size(), tools.size());
    EXPECT_EQ(json::to_string(entries.array()[0]),
        json::to_string(json::Object {{"description", tools[0].description}, {"name", tools[0].name}}));
}

TEST(ListEntries, AccessKeysShowALabelAndAHintOnly)
{
    config::Secrets const secrets {
        {"anthropic_api_key", "sk-ant-not-an-access-key"},
        {"api_key_laptop", "qlm_0123456789abcdef"},
        {"api_key_short", "abc"},
        {"api_key_four", "abcd"},
        {"api_key_five", "abcde"},
        {"api_key_", "été-€été"},
    };
    auto const text = json::to_string(access_key_entries(secrets));
    EXPECT_EQ(text,
        R"([{"hint":"…€été","label":""},{"hint":"…bcde","label":"five"},{"hint":"…","label":"four"},)"
        R"({"hint":"…cdef","label":"laptop"},{"hint":"…","label":"short"}])");
    EXPECT_EQ(text.find("abc\""), std::string::npos) << "a short key is never shown whole";
}

TEST(ListEntries, FoundAndFolderFiles)
{
    std::vector<FoundFile> const found {{"/home/ada/models/a.gguf", 5}, {"/srv/b \xFF.gguf", 0}};
    EXPECT_EQ(json::to_string(gguf_file_entries(found)),
        "[{\"path\":\"/home/ada/models/a.gguf\",\"size\":5},{\"path\":\"/srv/b "
        "\xEF\xBF\xBD.gguf\",\"size\":0}]");
    std::vector<FolderFile> const files {{"z.txt", 12}, {"a.txt", 3}};
    EXPECT_EQ(json::to_string(dir_file_entries(files)),
        R"([{"name":"z.txt","size":12},{"name":"a.txt","size":3}])");
    EXPECT_EQ(json::to_string(gguf_file_entries({})), "[]");
}

TEST(ListEntries, ModelKeySets)
{
    auto model = [](std::string key, config::Locality locality) {
        chat::ModelEntry entry;
        entry.key = std::move(key);
        entry.locality = locality;
        return entry;
    };
    std::vector<chat::ModelEntry> const models {
        model("@desk/claude/sonnet", config::Locality::cloud),
        model("@laptop/claude/sonnet", config::Locality::cloud),
        model("ollama/llama3", config::Locality::local),
        model("claude/sonnet", config::Locality::cloud),
        model("claude/sonnet", config::Locality::cloud),
    };
    EXPECT_EQ(model_names(models),
        (std::set<std::string> {
            "@desk/claude/sonnet", "@laptop/claude/sonnet", "ollama/llama3", "claude/sonnet"}));
    EXPECT_EQ(selected_model_names(models),
        (std::set<std::string> {"@desk/claude/sonnet", "@laptop/claude/sonnet", "claude/sonnet"}));
}

TEST(ListEntries, MailCalendarOfficeAndPhoneAgents)
{
    config::EmailAccount mail;
    mail.label = "Work";
    mail.address = "ann@example.org";
    mail.imap_host = "imap.example.org";
    mail.smtp_host = "smtp.example.org";
    mail.user = "ann";
    mail.password = "hunter2";
    mail.display_name = "Ann";
    EXPECT_EQ(json::to_string(email_account_entry("work", mail)),
        R"({"address":"ann@example.org","display_name":"Ann","enabled":true,"id":"work","imap_host":"imap.example.org",)"
        R"("imap_port":993,"smtp_host":"smtp.example.org","smtp_port":465,"user":"ann"})");

    config::CalendarAccount calendar;
    calendar.url = "https://dav.example.org/";
    calendar.user = "ann";
    calendar.calendar = "home";
    config::Secrets const secrets {{"dav_pw", "x"}};
    struct Case {
        std::optional<std::string> label;
        std::string password;
        config::Secrets const* secrets;
        char const* label_shown;
        bool signed_in;
    };
    Case const cases[] = {
        {std::nullopt, "secret:dav_pw", &secrets, "cal", true},
        {std::nullopt, "secret:other", &secrets, "cal", false},
        {"", "plain", &secrets, "", true},
        {"Home", "plain", nullptr, "Home", false},
        {std::nullopt, "", &secrets, "cal", false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.password);
        calendar.label = c.label;
        calendar.password = c.password;
        EXPECT_EQ(json::to_string(calendar_account_entry("cal", calendar, c.secrets)),
            fmt::format(R"({{"calendar":"home","enabled":true,"id":"cal","kind":"caldav","label":"{}","signed_in":{},)"
                        R"("url":"https://dav.example.org/","user":"ann"}})",
                c.label_shown, c.signed_in));
    }

    config::AgentSpec ada;
    ada.name = "Ada";
    std::map<std::string, office::OfficeLineStatus, std::less<>> const lines {
        {"ada", {"Ada", "online", "", "2026-01-01T00:00:00Z"}}};
    EXPECT_EQ(json::to_string(office_agent_entry("ada", ada, "node-me", lines)),
        R"({"elsewhere":false,"line":{"detail":"","name":"Ada","since":"2026-01-01T00:00:00Z","state":"online"},)"
        R"("name":"Ada","office":null,"slug":"ada"})");
    for (auto const* home : {"", "node-me"}) {
        ada.home = home;
        EXPECT_FALSE(office_agent_entry("ada", ada, "node-me", lines)["elsewhere"].bool_value()) << home;
    }
    ada.home = "node-lab";
    ada.office = "desk 3";
    EXPECT_EQ(json::to_string(office_agent_entry("ada", ada, "node-me", {})),
        R"({"elsewhere":true,"line":null,"name":"Ada","office":"desk 3","slug":"ada"})");
    EXPECT_EQ(json::to_string(agent_name_slug_entry("ada", ada)), R"({"name":"Ada","slug":"ada"})");
}

} // namespace
} // namespace qlm::api::test
