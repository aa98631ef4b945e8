#include "server/routes/node.hpp"

#include "tests/unit/server_routes/route_fixture.hpp"

namespace qlm::api::test {
namespace {

constexpr char ROOT[] = "default_model = \"anthropic/claude-old\"\n";
constexpr char SETTINGS[] = R"(
[tools]
roots = ["~/Documents", "~", "/srv/share"]

[providers.zeta]
kind = "openai_compat"
base_url = "http://127.0.0.1:9/v1"
locality = "cloud"
secret = "zeta_api_key"
models = ["m"]

[providers.alpha]
kind = "ollama"
base_url = "http://127.0.0.1:11434"
locality = "local"
enabled = false
label = "Home"

[mcp.web]
kind = "http"
url = "https://mcp.example/secret-path"
auth = "Bearer hidden"
description = "Web"

[mcp.files]
kind = "stdio"
command = "/usr/bin/files-server"
args = ["--token", "hidden"]
)";

class NodeRoute : public RouteTest {
protected:
    json::Value node()
    {
        auto request_ = request("GET");
        auto answer = get_node(engine, request_);
        EXPECT_EQ(answer.status, 200);
        EXPECT_FALSE(body_of(answer).contains("hidden")) << body_of(answer);
        return json_of(answer);
    }
};

TEST_F(NodeRoute, SettingsWithoutSecretsOrPrograms)
{
    test_support::ScopedEnv home("HOME", "/home/ada");
    test_support::ScopedEnv user("USER", "nobody-here");
    start(SETTINGS, ROOT);
    auto answer = node();
    EXPECT_EQ(json::to_string(answer["providers"]),
        R"([{"base_url":"http://127.0.0.1:11434","enabled":false,"id":"alpha","kind":"ollama","label":"Home",)"
        R"("locality":"local","models":[],"needs_secret":null,"service":null,"workspace_id":null},)"
        R"({"base_url":"http://127.0.0.1:9/v1","enabled":true,"id":"zeta","kind":"openai_compat","label":null,)"
        R"("locality":"cloud","models":["m"],"needs_secret":"zeta_api_key","service":null,"workspace_id":null}])");
    EXPECT_EQ(json::to_string(answer["mcp"]),
        R"([{"description":"","enabled":true,"id":"files","kind":"stdio"},)"
        R"({"description":"Web","enabled":true,"id":"web","kind":"http"}])");
    EXPECT_EQ(json::to_string(answer["tool_roots"]), R"(["/home/ada/Documents","~","/srv/share"])");
    EXPECT_EQ(json::to_string(answer["node"]), R"({"id":"node-me","name":"Desk"})");
    EXPECT_EQ(answer["compact_at"].u64(), 80u);
    EXPECT_EQ(answer["account_folder"].string(), "a");
    EXPECT_EQ(answer["data_dir"].string(), paths.account_dir.string());
    EXPECT_EQ(answer["shared_dir"].string(), paths.data_root.string());
    EXPECT_EQ(answer["media_dir"].string(), "/media");
    EXPECT_EQ(answer["version"].string(), "1.0.0");
    EXPECT_EQ(answer["store"].string(), "");
    EXPECT_EQ(answer["os"].string(), "linux");
    EXPECT_TRUE(answer["me_avatar"].is_null());
    EXPECT_EQ(answer["default_model"].string(), "anthropic/claude-old");
    EXPECT_EQ(json::to_string(answer["default_skipped"]), "[]");
}

TEST_F(NodeRoute, TheFirstUsableDefaultChoiceWinsAndTheOthersSayWhy)
{
    put(paths.account_dir / "secrets.toml", "zeta_api_key = \"sk-zeta\"\n");
    start(SETTINGS, std::string(ROOT) + "compact_at = 0\n");
    put(paths.account_dir / "defaults.json",
        R"({"all":["nowhere/x","@laptop1234567/local/a.gguf","zeta/m"],"devices":{}})");
    put(paths.account_dir / "me" / "avatar.png", "png");
    auto answer = node();
    EXPECT_EQ(answer["default_model"].string(), "zeta/m");
    EXPECT_EQ(json::to_string(answer["default_skipped"]),
        R"([{"choice":"nowhere/x","why":"its service is not set up on this device"},)"
        R"({"choice":"@laptop1234567/local/a.gguf","why":"its computer is not reachable from this device right now"}])");
    EXPECT_EQ(answer["compact_at"].u64(), 0u);
    EXPECT_TRUE(answer["me_avatar"].is_u64());

    // None usable: every one listed, and the older setting stands.
    put(paths.account_dir / "defaults.json", R"({"all":["nowhere/x","bad"],"devices":{}})");
    answer = node();
    EXPECT_EQ(answer["default_model"].string(), "anthropic/claude-old");
    EXPECT_EQ(answer["default_skipped"].array().size(), 2u);
    EXPECT_EQ(answer["default_skipped"].array()[1]["why"].string(), "the choice could not be read");
}

} // namespace
} // namespace qlm::api::test
