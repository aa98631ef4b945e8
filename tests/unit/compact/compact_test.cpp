#include "core/compact/compact.hpp"

#include "core/engine/engine.hpp"
#include "core/engine/prompt_parts.hpp"
#include "core/json/json.hpp"
#include "tests/fakes/fake_http_server.hpp"
#include "tests/support/chat_request.hpp"
#include "tests/support/scratch.hpp"

#include <gtest/gtest.h>

namespace qlm::compact {
namespace {

using test_support::messages_of;
using test_support::put;
using test_support::TempDir;

std::string reply_stream(std::vector<std::string> const& pieces)
{
    std::string body;
    for (auto const& piece : pieces)
        body += "data: {\"choices\":[{\"delta\":{\"content\":" + json::to_string(json::Value(piece))
            + "}}]}\n\n";
    return body + "data: [DONE]\n\n";
}

StoreMessage message(
    std::string id, std::string content, std::string kind = "text", std::optional<json::Value> data = {})
{
    StoreMessage m;
    m.id = std::move(id);
    m.content = std::move(content);
    m.kind = std::move(kind);
    m.data = std::move(data);
    return m;
}

TEST(Estimates, TokensAndCoverage)
{
    std::vector<StoreMessage> list {message("a", std::string(10, 'x')),
        message("b", "", "text", json::Object {{"k", std::string(5000, 'y')}}),
        message("s", std::string(100, 'z'), "summary", json::Object {{"covers", "a"}}), message("c", "abc")};
    EXPECT_EQ(estimate_tokens(list), (10 + 4000 + 3) / 4);
    auto coverage = summary_covers(list);
    ASSERT_EQ(coverage.summary, &list[2]);
    EXPECT_EQ(coverage.covered, 1U);
    EXPECT_EQ(non_summary_messages(list).size(), 3U);

    list[2].data = json::Object {{"covers", "gone"}};
    EXPECT_EQ(summary_covers(list).covered, 0U);
    list[2].data = json::Value("a");
    EXPECT_EQ(summary_covers(list).covered, 0U);
    EXPECT_EQ(summary_covers(std::span<StoreMessage const>(list).first(2)).summary, nullptr);
}

// An Engine whose only provider "fake" is an OpenAI-compatible service on 127.0.0.1.
class Compaction : public testing::Test {
protected:
    void SetUp() override
    {
        put(dir.path() / "config.toml",
            "[node]\nid = \"me\"\nname = \"Desk\"\n[media]\ndefaults_fixed = true\n[providers.fake]\n"
            "kind = \"openai_compat\"\nbase_url = \""
                + server.url("/v1") + "\"\nlocality = \"cloud\"\nmodels = [\"m\"]\n");
        engine = QLM_MUST(engine::create(paths));
        config::AgentSpec spec;
        spec.name = "Maya";
        agent = QLM_MUST(agents::save_spec(paths, "maya", spec, "Plan."));
        chat = QLM_MUST(store::create_session(engine->store, "maya", std::nullopt, "Chat", {"fake", "m"}));
    }

    void say(std::size_t count, std::string const& text = "words")
    {
        for (std::size_t i = 0; i < count; ++i) {
            auto role = i % 2 == 0 ? records::Role::user : records::Role::assistant;
            ids.push_back(QLM_MUST(store::append_text(engine->store, chat.id, role,
                                       text + std::to_string(ids.size()), std::nullopt))
                              .id);
        }
    }

    // The body of the n-th request to the fake service.
    json::Value request(std::size_t n) const { return QLM_MUST(json::parse(server.requests().at(n).body)); }

    // The content of message i of the n-th request.
    std::string sent(std::size_t n, std::size_t i) const
    {
        auto body = request(n);
        return std::string(*messages_of(body)[i]["content"].as_string());
    }

    // What the turn passes to the check: the agent's prompt parts without tool notes.
    std::size_t prompt_bytes(records::StoreSession const& of) const
    {
        return engine::agent_prompt_parts(*engine, agent, of, {}).size();
    }

    fakes::FakeHttpServer server;
    TempDir dir;
    config::DataPaths paths {dir.path(), dir.path()};
    engine::SharedEngine engine;
    agents::AgentEntry agent;
    records::StoreSession chat;
    std::vector<std::string> ids;
};

TEST_F(Compaction, ManualFoldsAllButTheNewestFour)
{
    server.on("POST", "/v1/chat/completions")
        .stream(200, {reply_stream({"  Ann wants ", "a kitchen.  "})})
        .stream(200, {reply_stream({"Second."})});
    say(5);
    EXPECT_EQ(QLM_MUST(compact_chat(*engine, chat.id, true)), std::nullopt);
    say(1);
    auto summary = QLM_MUST(compact_chat(*engine, chat.id, true));
    ASSERT_TRUE(summary);
    EXPECT_EQ(summary->content, "Ann wants a kitchen.");
    EXPECT_EQ(summary->kind, "summary");
    EXPECT_EQ(summary->role, records::Role::system);
    EXPECT_EQ(summary->model, std::nullopt);
    ASSERT_TRUE(summary->data);
    auto data = json::to_string(*summary->data);
    EXPECT_TRUE(data.starts_with(R"({"covers":")" + ids[1] + R"(","folded":2,"made":")")) << data;
    EXPECT_TRUE(data.ends_with(R"(","model":"fake/m"})")) << data;

    auto first = request(0);
    EXPECT_EQ(first["model"], json::Value("m"));
    EXPECT_EQ(first["max_tokens"], json::Value(2048));
    EXPECT_EQ(sent(0, 0), SUMMARY_SYSTEM_PROMPT);
    EXPECT_EQ(sent(0, 1), "Conversation to summarise:\n\nPerson: words0\n\nAgent: words1\n\n");
    EXPECT_EQ(messages_of(first).size(), 2U);

    // The next compaction folds the earlier summary's text in and covers the newly folded ones only.
    say(2);
    auto second = QLM_MUST(compact_chat(*engine, chat.id, true));
    ASSERT_TRUE(second);
    EXPECT_EQ(sent(1, 1),
        "An earlier summary of this conversation, to be folded into the new one:\n\nAnn wants a "
        "kitchen.\n\nConversation to summarise:\n\nPerson: words2\n\nAgent: words3\n\n");
    EXPECT_TRUE(json::to_string(*second->data).starts_with(R"({"covers":")" + ids[3] + R"(","folded":2,)"));
}

TEST_F(Compaction, Failures)
{
    server.on("POST", "/v1/chat/completions")
        .stream(200, {reply_stream({" \n "})})
        .stream(200, {"data: {\"error\":{\"message\":\"overloaded\"}}\n\n"})
        .reply(401, R"({"error":{"message":"bad key"}})");
    say(6);
    EXPECT_EQ(compact_chat(*engine, chat.id, true).error().full_text(), "The model returned no summary.");
    auto streamed_error = compact_chat(*engine, chat.id, true);
    ASSERT_FALSE(streamed_error);
    EXPECT_NE(streamed_error.error().full_text().find("overloaded"), std::string::npos);
    EXPECT_FALSE(compact_chat(*engine, chat.id, true));
    EXPECT_EQ(compact_chat(*engine, "no-such-chat", true).error().full_text(), "That chat was not found.");

    auto elsewhere
        = QLM_MUST(store::create_session(engine->store, "maya", std::nullopt, "Chat", {"gone", "m"}));
    // Messages under four bytes count no tokens, so with no budget they all stay live.
    for (int i = 0; i < 6; ++i)
        ASSERT_TRUE(store::append_text(engine->store, elsewhere.id, records::Role::user, "x", std::nullopt));
    EXPECT_EQ(QLM_MUST(compact_chat(*engine, elsewhere.id, true)), std::nullopt);
    ASSERT_TRUE(store::append_text(engine->store, elsewhere.id, records::Role::user, "four", std::nullopt));
    EXPECT_EQ(
        compact_chat(*engine, elsewhere.id, true).error().full_text(), "provider 'gone' is not enabled");
    // Nothing was stored by any of them.
    EXPECT_EQ(QLM_MUST(store::list_messages(engine->store, chat.id)).size(), 6U);
}

TEST_F(Compaction, AutomaticKeepsTheBudget)
{
    server.on("POST", "/v1/chat/completions").stream(200, {reply_stream({"Summary."})});
    // 8000 tokens of budget in a 32000-token window: each message is 3000 tokens, so the newest four
    // stay and every older one is folded.
    say(7, std::string(12000, 'w'));
    auto summary = QLM_MUST(compact_chat(*engine, chat.id, false));
    ASSERT_TRUE(summary);
    EXPECT_TRUE(json::to_string(*summary->data).starts_with(R"({"covers":")" + ids[2] + R"(","folded":3,)"));
    // Each folded message puts its first 6000 characters into the transcript.
    auto head = std::string(6000, 'w');
    EXPECT_EQ(sent(0, 1),
        "Conversation to summarise:\n\nPerson: " + head + "\n\nAgent: " + head + "\n\nPerson: " + head
            + "\n\n");
}

TEST_F(Compaction, LocalOnlyAgentKeepsItsWordsLocal)
{
    server.on("POST", "/v1/chat/completions").stream(200, {reply_stream({"Summary."})});
    auto spec = agent.spec;
    spec.locality = config::Locality::local;
    ASSERT_TRUE(agents::save_spec(paths, "maya", spec));
    say(6);
    auto refused = compact_chat(*engine, chat.id, true);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().full_text(), "agent 'Maya' is marked local-only; fake/m runs in the cloud");
    // In a turn the turn's own checked model writes it; that model's provider is missing here.
    auto turn
        = compact_chat(*engine, chat.id, true, TurnModel {.agent = "maya", .model = {"ollama", "llama3"}});
    ASSERT_FALSE(turn);
    EXPECT_EQ(turn.error().full_text(), "provider 'ollama' is not enabled");
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(Compaction, TurnCheck)
{
    server.on("POST", "/v1/chat/completions").stream(200, {reply_stream({"Summary."})});
    say(6, std::string(12000, 'w'));
    // History 18001 tokens, prompt 1: a text of 7597 tokens stays just below 80% of the 32000-token
    // window, one of 7598 reaches it.
    auto history = QLM_MUST(
        check_history(*engine, chat, agent, {"fake", "m"}, std::string(30391, 'x'), prompt_bytes(chat)));
    EXPECT_EQ(history.messages.size(), 6U);
    EXPECT_EQ(history.summary, std::nullopt);
    EXPECT_TRUE(server.requests().empty());
    history = QLM_MUST(
        check_history(*engine, chat, agent, {"fake", "m"}, std::string(30392, 'x'), prompt_bytes(chat)));
    EXPECT_EQ(history.summary, "Summary.");
    EXPECT_EQ(history.messages.size(), 7U);
    EXPECT_EQ(history.covered, 2U);

    // Another computer's model has no known window and never compacts.
    auto other = QLM_MUST(check_history(
        *engine, chat, agent, {"pc-node", "x/y"}, std::string(500000, 'x'), prompt_bytes(chat)));
    EXPECT_EQ(server.requests().size(), 1U);
    EXPECT_EQ(other.messages.size(), 7U);

    // A compaction that fails costs the turn nothing but a warning.
    auto elsewhere
        = QLM_MUST(store::create_session(engine->store, "maya", std::nullopt, "Chat", {"gone", "m"}));
    for (int i = 0; i < 6; ++i)
        ASSERT_TRUE(
            store::append_text(engine->store, elsewhere.id, records::Role::user, "four", std::nullopt));
    auto failed = check_history(
        *engine, elsewhere, agent, {"fake", "m"}, std::string(200000, 'x'), prompt_bytes(elsewhere));
    ASSERT_TRUE(failed) << failed.error().full_text();
    EXPECT_EQ(failed->messages.size(), 6U);
    EXPECT_EQ(failed->summary, std::nullopt);
}

} // namespace
} // namespace qlm::compact
