// Automations and the bin through the running node: a watch trigger fires for a file dropped into
// its folder, and a deleted chat lands in the recently-deleted bin with its whole folder.

#include "core/json/json.hpp"
#include "tests/fakes/fake_http_server.hpp"
#include "tests/integration/running_node.hpp"
#include "tests/support/scratch.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace automations_test {

namespace {

using namespace qlm;
using test_support::put;
using test_support::RunningNode;
using test_support::TempDir;

// Runs a node whose only model provider is a fake server in the test process, so a fired
// automation shows up there as a chat request. The fixture writes one agent, one watch trigger and
// the provider into the account folder, then starts the node on it. One test changes a watched
// file until the provider is asked; the other deletes a chat and compares the bin with what the
// chat's folder held. The helper here shapes the provider's streamed answer: one content delta,
// then the end marker.
std::string reply_text(std::string const& text)
{
    return "data: "
        + json::to_string(json::Object {
            {"choices", json::Array {json::Object {{"delta", json::Object {{"content", text}}}}}}})
        + "\n\ndata: [DONE]\n\n";
}

class AutomationsTest : public ::testing::Test {
protected:
    // The provider must have its route and address before the configuration is written, and the
    // watched folder must exist before the node starts. Port 0 lets the system choose a free port.
    void SetUp() override
    {
        m_provider.on("POST", "/v1/chat/completions").stream(200, {reply_text("Filed.")});
        put(account() / "agents" / "maya" / "agent.toml", "name = \"Maya\"\n");
        put(account() / "config.toml",
            "default_model = \"fake/m\"\n[node]\nid = \"node-test\"\nname = \"Test node\"\n[server]\nbind = "
            "\"127.0.0.1\"\nport = 0\nrequire_auth = false\n[media]\ndefaults_fixed = "
            "true\n[providers.fake]\nkind = "
            "\"openai_compat\"\nbase_url = \""
                + m_provider.url("/v1")
                + "\"\nlocality = \"cloud\"\nmodels = [\"m\"]\n[[triggers]]\nid = \"inbox\"\nkind = "
                  "\"watch\"\nagent = "
                  "\"maya\"\nmodel = \"fake/m\"\npath = \""
                + inbox().string() + "\"\nprompt = \"New file {{filename}}\"\n");
        std::filesystem::create_directories(inbox());
        m_node.emplace(m_dir.path() / "data");
        ASSERT_TRUE(m_node->wait_listening()) << m_node->log();
    }

    std::filesystem::path account() const { return m_dir.path() / "data" / "accounts" / "guest"; }
    std::filesystem::path inbox() const { return m_dir.path() / "inbox"; }

    // A body that is not JSON fails the test without stopping it and comes back as a null value;
    // the status is not checked here.
    json::Value get(std::string_view path)
    {
        auto answer = m_node->request("GET", path);
        auto value = json::parse(answer.body);
        EXPECT_TRUE(value) << answer.body;
        return value ? *value : json::Value();
    }

    // Members are destroyed in reverse order, so the node goes first, while its data folder and
    // its provider still exist.
    fakes::FakeHttpServer m_provider;
    TempDir m_dir;
    std::optional<RunningNode> m_node;
};

TEST_F(AutomationsTest, AFileDroppedIntoAWatchedFolderStartsTheAgent)
{
    auto const file = inbox() / "invoice.pdf";
    put(file, "%PDF");
    // The loop first records what the folder holds; each later change of the file's time, once
    // settled, starts a firing. The test changes it until one has started.
    bool fired = false;
    // Each round sets a different time, one minute further back than the round before, so each
    // counts as a new change. With up to one second of waiting per round, the loop gives up after
    // about a minute.
    for (int round = 1; round <= 60 && !fired; ++round) {
        std::filesystem::last_write_time(
            file, std::filesystem::file_time_type::clock::now() - std::chrono::minutes(round));
        fired = m_provider.wait_for_requests(1, std::chrono::seconds(1));
    }
    ASSERT_TRUE(fired) << m_node->log();
    auto const body = m_provider.requests().at(0).body;
    // The prompt in the configuration is "New file {{filename}}", so finding the real name here
    // shows that the placeholder was filled in before the model was asked.
    EXPECT_NE(body.find("New file invoice.pdf"), std::string::npos) << body;
    auto const chats = get("/api/sessions?agent=maya");
    // More than one firing may have happened by now, since the file's time can change several
    // times before the first request arrives; hence at least one chat and not exactly one.
    ASSERT_GE(chats.as_array()->size(), 1U);
    auto const title = std::string(*(*chats.as_array())[0]["title"].as_string());
    EXPECT_TRUE(title.starts_with("[inbox] ")) << title;
}

TEST_F(AutomationsTest, ADeletedChatLandsInTheBinWithItsWholeFolder)
{
    http::Headers headers;
    headers.add("content-type", "application/json");
    auto made = json::parse(m_node->request("POST", "/api/sessions", headers, R"({"agent":"maya"})").body);
    ASSERT_TRUE(made);
    auto const id = std::string(*(*made)["id"].as_string());
    // Both files are written straight into the chat's folder, one under "files" and one under
    // "notes", so the bin has to take the folder as a whole.
    put(account() / "sessions" / id / "files" / "plan.txt", "oak");
    put(account() / "sessions" / id / "notes" / "more.txt", "ash");

    auto deleted = m_node->request("DELETE", "/api/sessions/" + id);
    ASSERT_EQ(deleted.status, 200) << deleted.body;
    EXPECT_EQ(
        json::parse(deleted.body)->operator[]("summary"), json::Value("The chat \"New chat\" was deleted."));
    EXPECT_FALSE(std::filesystem::exists(account() / "sessions" / id));
    auto const items = test_support::names_in(account() / "trash");
    ASSERT_EQ(items.size(), 1U);
    auto const item = account() / "trash" / *items.begin();
    EXPECT_EQ(test_support::get(item / "chat-files" / id / "files" / "plan.txt"), "oak");
    EXPECT_EQ(test_support::get(item / "chat-files" / id / "notes" / "more.txt"), "ash");
    // The quotes around the id make this match a complete JSON string and not part of a longer
    // one.
    EXPECT_NE(test_support::get(item / "item.json").find("\"" + id + "\""), std::string::npos);
    EXPECT_EQ(m_node->request("GET", "/api/sessions/" + id).status, 404);
}

} // namespace

} // namespace automations_test
