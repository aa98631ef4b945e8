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

TEST(Estimates, TheStoresSizeIsMessageBytes)
{
    TempDir dir;
    auto store = QLM_MUST(store::open(dir.path() / "koltrane.db", "me"));
    auto chat = QLM_MUST(store::create_session(store, "maya", std::nullopt, "Chat", {"fake", "m"}));
    auto const& id = chat.id;
    records::ToolEvent call {.id = "c1",
        .name = "read_file",
        .input = json::Object {{"path", "Notes/\u00e9t\u00e9.txt"}},
        .output = "Caf\u00e9 \U0001F600\n\"quoted\"\t\x01",
        .is_error = false};
    ASSERT_TRUE(store::append_text(store, id, records::Role::user, "plain", std::nullopt));
    ASSERT_TRUE(store::append_text(store, id, records::Role::assistant, "\u00e9\u4e2d\U0001F600", "m"));
    ASSERT_TRUE(
        store::append_text(store, id, records::Role::user, std::string("nul\0inside", 10), std::nullopt));
    ASSERT_TRUE(store::append_text(store, id, records::Role::user, "", std::nullopt));
    ASSERT_TRUE(store::append_tool_result(store, id, "result text", call));
    ASSERT_TRUE(store::append_user(store, id, "see attached",
        json::Object {{"attachments",
            json::Array {
                json::Object {{"mime", "image/png"}, {"name", "\u00fcber.png"}, {"size", 123456}}}}}));
    // Data just under, at and over the cap.
    for (std::size_t size : {3990U, 3992U, 3993U, 9000U})
        ASSERT_TRUE(store::append_assistant(
            store, id, "long", "m", json::Object {{"k", std::string(size - 8, 'y')}}));
    ASSERT_TRUE(store::append_assistant(store, id, "numbers", "m",
        json::Object {{"a", 1.5}, {"b", -0.0}, {"c", 1e300}, {"d", std::int64_t(-42)}, {"e", nullptr}}));
    ASSERT_TRUE(store::append_summary(store, id, "a summary never counts", json::Object {{"covers", "x"}}));
    // Rows from another computer keep their text as it came: spaced out, escaped, or no JSON at all.
    auto later = store::time_text(time::now() + std::chrono::hours(1));
    std::vector<records::MessageRow> peer;
    for (auto const& data :
        {std::optional<std::string>(R"( { "b" : [ 1 , 2.50 , 1E2 ] , "a" : "\u00e9\/" } )"),
            std::optional<std::string>("{not json"), std::optional<std::string>("\"text\""),
            std::optional<std::string>()})
        peer.push_back({.id = "peer" + std::to_string(peer.size()),
            .session_id = id,
            .role = "assistant",
            .content = "from a peer \u00e9",
            .model = std::nullopt,
            .kind = "text",
            .data = data,
            .created_at = later,
            .origin_node = "other"});
    ASSERT_TRUE(store::apply_sync_batch(store, {}, peer, {}));

    auto messages = QLM_MUST(store::list_messages(store, id));
    ASSERT_EQ(messages.size(), 16U);
    // From every place in the chat (and from none), the sum in SQL and the sum of message_bytes agree.
    for (std::size_t from = 0; from <= messages.size(); ++from) {
        std::string after = from == 0 ? "no such id" : messages[from - 1].id;
        std::uint64_t expected = 0;
        for (std::size_t i = from; i < messages.size(); ++i)
            if (messages[i].kind != "summary")
                expected += message_bytes(messages[i]);
        EXPECT_EQ(QLM_MUST(store::messages_size_after(store, id, after, "summary", DATA_BYTES_CAP)), expected)
            << "after message " << from;
        auto listed = QLM_MUST(store::list_messages_after(store, id, after));
        ASSERT_EQ(listed.size(), messages.size() - from);
        for (std::size_t i = 0; i < listed.size(); ++i)
            EXPECT_EQ(listed[i].id, messages[from + i].id);
    }
    // Over the whole chat it is the estimate's own sum.
    EXPECT_EQ(QLM_MUST(store::messages_size_after(store, id, "", "summary", DATA_BYTES_CAP)) / 4,
        estimate_tokens(messages));
    EXPECT_EQ(QLM_MUST(store::newest_summary(store, id))->content, "a summary never counts");
    // The sizes kept with a chat in use sum to what SQL sums after the newest summary.
    auto summary = QLM_MUST(store::newest_summary(store, id));
    EXPECT_EQ(live_bytes(*QLM_MUST(store::live_history(store, id))),
        QLM_MUST(store::messages_size_after(
            store, id, store::covered_up_to(*summary), "summary", DATA_BYTES_CAP)));
    EXPECT_EQ(QLM_MUST(store::messages_size_after(store, "no-such-chat", "", "summary", DATA_BYTES_CAP)), 0U);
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

TEST_F(Compaction, AChatCompactedBeforeIsNotReadAgainWhole)
{
    server.on("POST", "/v1/chat/completions").stream(200, {reply_stream({"So far."})});
    auto short_chat
        = QLM_MUST(store::create_session(engine->store, "maya", std::nullopt, "Short", {"fake", "m"}));
    auto add = [&](std::string const& id, std::size_t count) {
        for (std::size_t i = 0; i < count; ++i)
            QLM_MUST(store::append_text(engine->store, id,
                i % 2 ? records::Role::assistant : records::Role::user, "words", std::nullopt));
    };
    add(chat.id, 600);
    add(short_chat.id, 10);
    // The work of a compaction after six more messages: the earlier summary leaves the newest four
    // and these six live, in the long chat as in the short one.
    auto work_of_compaction = [&](std::string const& id) {
        add(id, 6);
        auto before = store::work_done(engine->store);
        EXPECT_TRUE(QLM_MUST(compact_chat(*engine, id, true)));
        auto after = store::work_done(engine->store);
        return store::Work {.statements = after.statements - before.statements,
            .rows = after.rows - before.rows,
            .steps = after.steps - before.steps};
    };
    ASSERT_TRUE(QLM_MUST(compact_chat(*engine, chat.id, true)));
    ASSERT_TRUE(QLM_MUST(compact_chat(*engine, short_chat.id, true)));
    auto long_work = work_of_compaction(chat.id);
    auto short_work = work_of_compaction(short_chat.id);
    EXPECT_EQ(long_work.statements, short_work.statements);
    EXPECT_EQ(long_work.rows, short_work.rows);
    // Messages stored within the same millisecond as the one covered are passed over on the way to
    // the live ones, a few either way; the long chat's 600 older ones would be thousands of steps.
    EXPECT_LT(long_work.steps, short_work.steps + 100);
    // Six of the ten live were folded, with the earlier summary.
    auto newest = QLM_MUST(store::newest_summary(engine->store, chat.id));
    EXPECT_TRUE(json::to_string(*newest->data).find(R"("folded":6,)") != std::string::npos)
        << json::to_string(*newest->data);
    EXPECT_TRUE(sent(2, 1).starts_with("An earlier summary of this conversation")) << sent(2, 1);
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
    server.on("POST", "/v1/chat/completions")
        .stream(200, {reply_stream({"Summary."})})
        .stream(200, {reply_stream({"Second."})});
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
    // The two folded messages stay out; the four kept and the summary itself follow them.
    ASSERT_EQ(history.messages.size(), 5U);
    EXPECT_EQ(history.messages.front().id, ids[2]);
    EXPECT_EQ(history.messages.back().kind, "summary");
    EXPECT_EQ(server.requests().size(), 1U);

    // Only the live part counts from now on: the four kept (48004 bytes) and two short ones (12
    // bytes) make 12004 tokens, so text and prompt of 13595 tokens stay below the limit and 13596
    // reach it, whatever the folded messages held.
    say(2);
    auto prompt = prompt_bytes(chat) / 4;
    auto text_of = [&](std::size_t tokens) { return std::string(4 * (tokens - prompt), 'x'); };
    history
        = QLM_MUST(check_history(*engine, chat, agent, {"fake", "m"}, text_of(13595), prompt_bytes(chat)));
    EXPECT_EQ(server.requests().size(), 1U);
    EXPECT_EQ(history.messages.size(), 7U);
    history
        = QLM_MUST(check_history(*engine, chat, agent, {"fake", "m"}, text_of(13596), prompt_bytes(chat)));
    EXPECT_EQ(server.requests().size(), 2U);
    // The second summary covers two more: what is left starts after them.
    ASSERT_EQ(history.messages.size(), 6U);
    EXPECT_EQ(history.messages.front().id, ids[4]);
    EXPECT_EQ(history.summary, "Second.");

    // Another computer's model has no known window and never compacts.
    auto other = QLM_MUST(check_history(
        *engine, chat, agent, {"pc-node", "x/y"}, std::string(500000, 'x'), prompt_bytes(chat)));
    EXPECT_EQ(server.requests().size(), 2U);
    EXPECT_EQ(other.messages.size(), 6U);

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
