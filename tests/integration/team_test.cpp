// Hand-offs and question cards through the running node and a model service on 127.0.0.1 that
// answers each agent from its own script: a person's message makes an agent delegate, the send's
// frames show the team call, both chats keep every message; a card ends its turn, and interview
// mode follows builtin__ask__done.

#include "core/json/json.hpp"
#include "tests/fakes/scripted_openai.hpp"
#include "tests/integration/running_node.hpp"
#include "tests/support/scratch.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace team_test {

namespace {

using namespace qlm;
using fakes::openai_calls;
using fakes::openai_text;
using test_support::put;
using test_support::RunningNode;
using test_support::TempDir;

// A body that is not JSON records a failure showing the body and gives back a default value, so
// the checks that follow still run.
json::Value parsed(http::Response const& response)
{
    auto value = json::parse(response.body);
    EXPECT_TRUE(value) << response.body;
    return value ? *value : json::Value();
}

// The frames of a whole event-stream body.
std::vector<json::Value> frames_of(std::string const& body)
{
    std::vector<json::Value> frames;
    std::size_t start = 0;
    // Each frame closes with a blank line. For the body "data: {}\n\n" the search finds 8, the
    // frame is those 8 characters, and start moves to 10, the body's size, which ends the loop.
    while (start < body.size()) {
        auto end = body.find("\n\n", start);
        EXPECT_NE(end, std::string::npos) << body.substr(start);
        // EXPECT_NE does not stop the function, so an unclosed tail has to leave the loop here;
        // going on would do arithmetic with npos.
        if (end == std::string::npos)
            break;
        auto frame = body.substr(start, end - start);
        EXPECT_TRUE(frame.starts_with("data: ")) << frame;
        // Six is the length of "data: ", so what is left is the JSON alone.
        frames.push_back(QLM_MUST(json::parse(frame.substr(6))));
        start = end + 2;
    }
    return frames;
}

// A frame whose type is not a string shows up as "?", which keeps its place in the list and makes
// the comparison fail there.
std::vector<std::string> types_of(std::vector<json::Value> const& frames)
{
    std::vector<std::string> types;
    for (auto const& frame : frames)
        types.emplace_back(frame["type"].as_string().value_or("?"));
    return types;
}

// Members are destroyed in reverse order: the node goes first, then its folder, then the model
// service it talks to. Keep the declarations in this order.
class TeamThroughTheNode : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The config has to be on disk before the node is built. It can already hold the service's
        // address because m_service is constructed with the fixture. Port 0 lets the system pick a
        // free port.
        put(m_dir.path() / "data" / "accounts" / "guest" / "config.toml",
            "[node]\nid = \"node-test\"\nname = \"Test node\"\n[server]\nbind = \"127.0.0.1\"\nport = 0\n"
            "require_auth = false\n[media]\ndefaults_fixed = true\n[providers.fake]\nkind = "
            "\"openai_compat\"\n"
            "base_url = \""
                + m_service.url() + "\"\nlocality = \"cloud\"\nmodels = [\"boss\", \"helper\"]\n");
        m_node.emplace(m_dir.path() / "data");
        // A fatal failure in SetUp makes gtest skip the test body, so no request goes to a node
        // that is not listening.
        ASSERT_TRUE(m_node->wait_listening()) << m_node->log();
    }

    http::Response call(std::string method, std::string_view path, std::string body = {})
    {
        http::Headers headers;
        if (!body.empty())
            headers.add("content-type", "application/json");
        return m_node->request(std::move(method), path, std::move(headers), std::move(body));
    }

    // The whole answer of a send, once the turn has ended.
    std::vector<json::Value> send(std::string const& id, std::string const& text)
    {
        auto answer
            = call("POST", "/api/sessions/" + id + "/send", json::to_string(json::Object {{"text", text}}));
        EXPECT_EQ(answer.status, 200) << answer.body;
        return frames_of(answer.body);
    }

    // An answer that is not an array becomes an empty one, so a size check fails instead of a
    // missing array being dereferenced.
    json::Array messages(std::string const& id)
    {
        auto list = parsed(call("GET", "/api/sessions/" + id + "/messages"));
        return list.as_array() ? *list.as_array() : json::Array {};
    }

    fakes::ScriptedOpenAi m_service;
    TempDir m_dir;
    std::optional<RunningNode> m_node;
};

TEST_F(TeamThroughTheNode, ADelegatedTaskAndAQuestionCard)
{
    ASSERT_EQ(
        call("POST", "/api/agents",
            R"({"slug":"boss","spec":{"name":"Boss","role":"Lead","default_model":"fake/boss","directs":["helper"]}})")
            .status,
        200);
    ASSERT_EQ(call("POST", "/api/agents",
                  R"({"slug":"helper","spec":{"name":"Helper","role":"Cook","default_model":"fake/helper"}})")
                  .status,
        200);
    auto const id
        = std::string(*parsed(call("POST", "/api/sessions", R"({"agent":"boss"})"))["id"].as_string());

    // Scripts are kept by model name. The boss needs two answers for one turn: the tool call, then
    // the text it writes once the tool result is back.
    m_service.script("boss",
        {openai_calls({{"t1", "builtin__team__delegate",
             json::Object {{"agent", "helper"}, {"task", "Price the sink"}}}}),
            openai_text("The sink is 90.")});
    m_service.script("helper", {openai_text("90 euros")});
    auto frames = send(id, "What does the sink cost?");
    // The helper's text makes no frame of its own here; it reaches the boss's stream inside the
    // output of tool_result.
    EXPECT_EQ(types_of(frames), (std::vector<std::string> {"tool_call", "tool_result", "text", "done"}));
    ASSERT_GE(frames.size(), 2U);
    EXPECT_EQ(frames[0]["name"], json::Value("builtin__team__delegate"));
    EXPECT_EQ(
        frames[0]["input"], json::Value(json::Object {{"agent", "helper"}, {"task", "Price the sink"}}));
    EXPECT_EQ(frames[1]["is_error"], json::Value(false));

    // Nobody returned the helper chat's id, so it is looked up in the session list by agent. If no
    // chat matches, handed stays a non-object and the assertion below stops the test.
    json::Value handed;
    auto const chats = parsed(call("GET", "/api/sessions"));
    for (auto const& chat : *chats.as_array())
        if (chat["agent"] == json::Value("helper"))
            handed = chat;
    ASSERT_TRUE(handed.is_object());
    auto const handed_id = std::string(*handed["id"].as_string());
    EXPECT_EQ(handed["title"], json::Value("[from Boss] Price the sink"));
    EXPECT_EQ(frames[1]["output"], json::Value("Helper answered (chat " + handed_id + "):\n\n90 euros"));

    auto delegated = messages(handed_id);
    ASSERT_EQ(delegated.size(), 2U);
    EXPECT_EQ(delegated[0]["role"], json::Value("user"));
    EXPECT_EQ(delegated[0]["content"],
        json::Value("Task from Boss (Lead), who directs you:\n\nPrice the sink\n\nReply with the finished "
                    "result, not "
                    "a plan. If you cannot finish, say exactly what is missing."));
    EXPECT_EQ(delegated[1]["content"], json::Value("90 euros"));
    auto asked = messages(id);
    // Four frames but three messages: the tool call and its result share the one message with role
    // "tool".
    ASSERT_EQ(asked.size(), 3U);
    EXPECT_EQ(asked[0]["content"], json::Value("What does the sink cost?"));
    EXPECT_EQ(asked[1]["role"], json::Value("tool"));
    EXPECT_EQ(asked[2]["content"], json::Value("The sink is 90."));

    // A question card ends the turn without another model call; done ends interview mode.
    EXPECT_EQ(call("POST", "/api/sessions/" + id + "/interview", R"({"on":true})").body, R"({"on":true})");
    EXPECT_EQ(call("GET", "/api/sessions/" + id + "/interview").body, R"({"on":true})");
    // The same value is scripted as the call's input and later expected in the frame, so the card
    // must pass through unchanged.
    json::Value card = json::Object {{"questions",
        json::Array {
            json::Object {{"question", "Which sink?"}, {"options", json::Array {"Steel", "Stone"}}}}}};
    // Just one answer is scripted, because the turn has to end on the tool result.
    m_service.script("boss", {openai_calls({{"q1", "builtin__ask__choices", card}})});
    auto carded = send(id, "Help me pick");
    EXPECT_EQ(types_of(carded), (std::vector<std::string> {"tool_call", "tool_result", "done"}));
    ASSERT_EQ(carded.size(), 3U);
    EXPECT_EQ(carded[0]["input"], card);
    EXPECT_EQ(carded[1]["output"],
        json::Value(
            "The card is in front of the person. Stop here; their answers arrive as their next message."));
    // Three requests so far: the delegation, the text after it, and the card. Asking the model
    // again after the card would make four.
    EXPECT_EQ(m_service.requests("boss").size(), 3U);

    // Unlike the card, this tool lets the turn go on, so a second answer is scripted for the text.
    m_service.script(
        "boss", {openai_calls({{"d1", "builtin__ask__done", json::Object {}}}), openai_text("Steel it is.")});
    auto finished = send(id, "Steel");
    EXPECT_EQ(types_of(finished), (std::vector<std::string> {"tool_call", "tool_result", "text", "done"}));
    ASSERT_GE(finished.size(), 2U);
    EXPECT_EQ(
        finished[1]["output"], json::Value("Interview mode is off for this chat. Carry on with the work."));
    EXPECT_EQ(call("GET", "/api/sessions/" + id + "/interview").body, R"({"on":false})");
    // No scripted answer is left over, so the turns made as many model calls as were planned.
    EXPECT_EQ(m_service.unused(), 0U);
}

} // namespace

} // namespace team_test
