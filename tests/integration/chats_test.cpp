// A chat through the running node and a fake model service on 127.0.0.1: agents made and edited,
// a message sent and its reply read frame by frame while a second client polls the live text, the
// chat renamed, moved, given participants and compacted, and a tool approval answered.

#include "core/json/json.hpp"
#include "tests/fakes/fake_http_server.hpp"
#include "tests/integration/running_node.hpp"
#include "tests/support/scratch.hpp"
#include "tests/support/sqlite_raw.hpp"
#include "tests/support/wait_until.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <deque>
#include <future>
#include <optional>
#include <string>

namespace chats_test {

namespace {

using namespace qlm;
using test_support::put;
using test_support::RunningNode;
using test_support::TempDir;

std::string chunk(json::Object delta, std::optional<std::string> finish = std::nullopt)
{
    json::Object choice {{"delta", std::move(delta)}};
    if (finish)
        choice.insert_or_assign("finish_reason", *finish);
    return "data: " + json::to_string(json::Object {{"choices", json::Array {std::move(choice)}}}) + "\n\n";
}

std::string text_piece(std::string const& text)
{
    return chunk(json::Object {{"content", text}});
}

std::string tool_reply(std::string const& id, std::string const& name, json::Value const& input)
{
    json::Object call {{"function", json::Object {{"arguments", json::to_string(input)}, {"name", name}}},
        {"id", id}, {"index", 0}, {"type", "function"}};
    return chunk(json::Object {{"tool_calls", json::Array {std::move(call)}}})
        + chunk(json::Object {}, "tool_calls") + "data: [DONE]\n\n";
}

json::Value parsed(http::Response const& response)
{
    auto value = json::parse(response.body);
    EXPECT_TRUE(value) << response.body;
    return value ? *value : json::Value();
}

http::Headers json_headers()
{
    http::Headers headers;
    headers.add("content-type", "application/json");
    return headers;
}

// The event-stream frames of a streamed answer, one at a time as they arrive.
class Frames {
public:
    explicit Frames(http::Stream stream)
        : m_stream(std::move(stream))
    {
    }

    // The next frame's JSON; none at the end of the body.
    std::optional<json::Value> next()
    {
        while (true) {
            if (auto end = m_buffer.find("\n\n"); end != std::string::npos) {
                auto frame = m_buffer.substr(0, end);
                m_buffer.erase(0, end + 2);
                EXPECT_TRUE(frame.starts_with("data: ")) << frame;
                return QLM_MUST(json::parse(frame.substr(6)));
            }
            auto piece = m_stream.next_chunk();
            EXPECT_TRUE(piece) << piece.error().full_text();
            if (!piece || !*piece)
                return std::nullopt;
            m_buffer += **piece;
        }
    }

    // Frames up to and including the first of this type.
    std::optional<json::Value> until(std::string_view type)
    {
        while (auto frame = next()) {
            if ((*frame)["type"] == json::Value(type))
                return frame;
        }
        return std::nullopt;
    }

private:
    http::Stream m_stream;
    std::string m_buffer;
};

class ChatsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        put(m_dir.path() / "data" / "accounts" / "guest" / "config.toml",
            "[node]\nid = \"node-test\"\nname = \"Test node\"\n[server]\nbind = \"127.0.0.1\"\nport = 0\n"
            "require_auth = false\n[media]\ndefaults_fixed = true\n[providers.fake]\nkind = "
            "\"openai_compat\"\n"
            "base_url = \""
                + m_provider.url("/v1") + "\"\nlocality = \"cloud\"\nmodels = [\"m\"]\n");
        m_node.emplace(m_dir.path() / "data");
        ASSERT_TRUE(m_node->wait_listening()) << m_node->log();
    }

    http::Response call(std::string method, std::string_view path, std::string body = {})
    {
        return m_node->request(
            std::move(method), path, body.empty() ? http::Headers {} : json_headers(), body);
    }

    Frames send(std::string const& id, std::string const& text, http::Headers headers = json_headers(),
        json::Object body = {})
    {
        body.insert_or_assign("text", text);
        http::Request request {.method = "POST",
            .url = m_node->url("/api/sessions/" + id + "/send"),
            .headers = std::move(headers),
            .body = json::to_string(body)};
        request.options
            = {.connect_timeout = std::chrono::seconds(10), .idle_timeout = std::chrono::seconds(60)};
        auto stream = http::open(request);
        EXPECT_TRUE(stream) << stream.error().full_text();
        EXPECT_EQ(stream->status(), 200);
        EXPECT_EQ(stream->headers().get("content-type"), "text/event-stream");
        EXPECT_EQ(stream->headers().get("cache-control"), "no-cache");
        EXPECT_EQ(stream->headers().get("x-accel-buffering"), "no");
        return Frames(std::move(*stream));
    }

    std::uint64_t stamp() { return *parsed(call("GET", "/api/changes"))["stamp"].as_u64(); }

    // A chat of the agent maya, made first with the model fake/m.
    std::string new_chat()
    {
        EXPECT_EQ(
            call("POST", "/api/agents", R"({"slug":"maya","spec":{"name":"Maya","default_model":"fake/m"}})")
                .status,
            200);
        return std::string(
            parsed(call("POST", "/api/sessions", R"({"agent":"maya"})"))["id"].as_string().value_or(""));
    }

    // The rows of a table of the node's database, as the file holds them.
    std::string rows_of(char const* table) const
    {
        test_support::RawDb raw(m_dir.path() / "data" / "accounts" / "guest" / "koltrane.db");
        return raw.text(std::string("SELECT count(*) FROM ") + table);
    }

    fakes::FakeHttpServer m_provider;
    TempDir m_dir;
    std::optional<RunningNode> m_node;
};

TEST_F(ChatsTest, ChatRoadThroughTheNode)
{
    // Agents.
    auto made = call("POST", "/api/agents",
        R"({"slug":"Maya","spec":{"name":"Maya","role":"Helper","default_model":"fake/m","tools":["builtin:files"]}})");
    ASSERT_EQ(made.status, 200) << made.body;
    EXPECT_EQ(parsed(made)["slug"], json::Value("maya"));
    ASSERT_EQ(
        call("POST", "/api/agents", R"({"slug":"ada","spec":{"name":"Ada","role":"Writer"}})").status, 200);
    auto taken = call("POST", "/api/agents", R"({"slug":"x","spec":{"name":"maya"}})");
    EXPECT_EQ(taken.status, 409);
    auto edited
        = call("PUT", "/api/agents/ada", R"({"name":"Ada","role":"Editor","tools":["builtin:files"]})");
    EXPECT_EQ(parsed(edited)["spec"]["role"], json::Value("Editor"));

    http::Headers png;
    png.add("content-type", "image/png");
    EXPECT_EQ(m_node->request("POST", "/api/agents/ada/avatar", png, "\x89PNG picture").status, 200);
    auto avatar = call("GET", "/api/agents/ada/avatar");
    EXPECT_EQ(avatar.body, "\x89PNG picture");
    EXPECT_EQ(avatar.headers.get("content-type"), "image/png");
    EXPECT_EQ(parsed(call("GET", "/api/agents/ada"))["has_avatar"], json::Value(true));
    http::Headers text;
    text.add("content-type", "text/plain");
    EXPECT_EQ(m_node->request("POST", "/api/agents/ada/prompt", text, "Edit with care.").status, 200);
    EXPECT_EQ(call("GET", "/api/agents/ada/prompt").body, "Edit with care.");
    EXPECT_EQ(
        m_node->request("POST", "/api/agents/ada/memory", text, "Prefers short words.\n\n").status, 200);
    EXPECT_EQ(call("GET", "/api/agents/ada/memory").body, "Prefers short words.\n");

    // A chat and its first reply, read frame by frame while a second client polls the live text.
    auto chat = parsed(call("POST", "/api/sessions", R"({"agent":"maya"})"));
    auto const id = std::string(*chat["id"].as_string());
    EXPECT_EQ(chat["model"], json::Value(json::Object {{"provider", "fake"}, {"model", "m"}}));
    auto const before = stamp();

    auto go_on = std::make_shared<fakes::Signal>();
    auto pieces = std::make_shared<std::deque<std::string>>(
        std::deque<std::string> {text_piece("Hel"), "", text_piece("lo") + "data: [DONE]\n\n"});
    m_provider.on("POST", "/v1/chat/completions")
        .stream(200,
            [go_on, pieces](std::stop_token const& stop) -> std::optional<std::string> {
                if (pieces->empty())
                    return std::nullopt;
                auto piece = pieces->front();
                pieces->pop_front();
                if (piece.empty()) {
                    // Held back until the test has seen the live text.
                    go_on->wait(stop);
                    piece = pieces->front();
                    pieces->pop_front();
                }
                return piece;
            })
        .stream(200,
            {tool_reply(
                "w1", "builtin__files__write_file", json::Object {{"path", "a.txt"}, {"content", "x"}})})
        .stream(200, {text_piece("Written.") + "data: [DONE]\n\n"})
        .stream(200, {text_piece("Welcome.") + "data: [DONE]\n\n"})
        .stream(200, {text_piece("They talked about tiles.") + "data: [DONE]\n\n"});

    auto frames = send(id, "Hi");
    auto first = frames.until("text");
    ASSERT_TRUE(first);
    EXPECT_EQ((*first)["text"], json::Value("Hel"));
    auto live = parsed(call("GET", "/api/sessions/" + id + "/live"));
    EXPECT_EQ(live["running"], json::Value(true));
    EXPECT_EQ(live["partial"], json::Value("Hel"));
    go_on->notify();
    auto second = frames.next();
    ASSERT_TRUE(second);
    EXPECT_EQ((*second)["text"], json::Value("lo"));
    EXPECT_TRUE(frames.until("done"));
    EXPECT_FALSE(frames.next());
    EXPECT_GT(stamp(), before);
    EXPECT_EQ(parsed(call("GET", "/api/sessions/" + id + "/live"))["running"], json::Value(false));

    auto list = parsed(call("GET", "/api/sessions"));
    ASSERT_EQ(list.as_array()->size(), 1U);
    EXPECT_EQ((*list.as_array())[0]["id"], json::Value(id));
    auto messages = parsed(call("GET", "/api/sessions/" + id + "/messages"));
    ASSERT_EQ(messages.as_array()->size(), 2U);
    EXPECT_EQ((*messages.as_array())[0]["content"], json::Value("Hi"));
    EXPECT_EQ((*messages.as_array())[1]["content"], json::Value("Hello"));

    // Rename, switch model, move to another agent, participants.
    EXPECT_EQ(
        call("POST", "/api/sessions/" + id + "/title", R"({"title":" Tiles "})").body, R"({"ok":true})");
    EXPECT_EQ(call("POST", "/api/sessions/" + id + "/model", R"({"model":"fake/m"})").body, R"({"ok":true})");
    EXPECT_EQ(parsed(call("POST", "/api/sessions/" + id + "/move", R"({"agent":"ada"})"))["agent"],
        json::Value("ada"));
    auto one = parsed(call("GET", "/api/sessions/" + id));
    EXPECT_EQ(one["title"], json::Value("Tiles"));
    EXPECT_EQ(one["agent"], json::Value("ada"));
    EXPECT_EQ(
        call("POST", "/api/sessions/" + id + "/participants", R"({"agents":["ada","maya","maya"]})").body,
        R"({"agents":["maya"],"ok":true})");

    // An empty message is refused.
    auto empty = call("POST", "/api/sessions/" + id + "/send", R"({"text":"  \n"})");
    EXPECT_EQ(empty.status, 400);
    EXPECT_EQ(parsed(empty)["error"], json::Value("empty message"));

    // A message relayed from another computer whose tool call would change files here waits for the
    // person's answer.
    auto relayed = json_headers();
    relayed.add("x-qlm-from", "desk2");
    auto tool_frames = send(id, "Write it", relayed);
    auto approval = tool_frames.until("approval");
    ASSERT_TRUE(approval);
    EXPECT_EQ((*approval)["name"], json::Value("files_elsewhere"));
    auto const approval_id = std::string(*(*approval)["id"].as_string());
    auto const answer_path = "/api/approvals/" + approval_id;
    EXPECT_EQ(call("POST", answer_path, R"({"allow":true})").body, R"({"ok":true})");
    EXPECT_TRUE(tool_frames.until("tool_result"));
    auto written = tool_frames.until("text");
    ASSERT_TRUE(written);
    EXPECT_EQ((*written)["text"], json::Value("Written."));
    EXPECT_TRUE(tool_frames.until("done"));
    auto again = call("POST", answer_path, R"({"allow":true})");
    EXPECT_EQ(again.status, 410);

    // Compaction on request, once the chat is long enough. The empty agent is the chat's own, as the
    // page sends it.
    EXPECT_TRUE(send(id, "Thanks", json_headers(), json::Object {{"agent", ""}}).until("done"));
    auto context = parsed(call("GET", "/api/sessions/" + id + "/context"));
    ASSERT_GE(*context["messages"].as_u64(), 6U) << json::to_string(context);
    auto compacted = call("POST", "/api/sessions/" + id + "/compact");
    ASSERT_EQ(compacted.status, 200) << compacted.body;
    EXPECT_EQ(parsed(compacted)["message"]["content"], json::Value("They talked about tiles."));
    EXPECT_FALSE(parsed(call("GET", "/api/sessions/" + id + "/context"))["summary"].is_null());
}

} // namespace

// While the model holds the request, the person's message is on disk, but no read shows it: not
// the chat's messages, nor the chat list. A refused request then leaves nothing of it, and neither
// does a node that ends while it holds one.
TEST_F(ChatsTest, AMessageWhoseSendFailsIsNeverRead)
{
    auto const id = new_chat();
    ASSERT_FALSE(id.empty());
    // Shared with the handlers, which may still be waking when the test ends.
    auto const refuse_due = std::make_shared<fakes::Signal>();
    auto const never = std::make_shared<fakes::Signal>();
    m_provider.on("POST", "/v1/chat/completions")
        .handle([refuse_due](fakes::RecordedRequest const&) {
            refuse_due->wait();
            return fakes::FakeReply {
                401, R"({"error":{"message":"bad key"}})", {{"content-type", "application/json"}}};
        })
        .handle([never](fakes::RecordedRequest const&) {
            never->wait();
            return fakes::FakeReply {500};
        });
    auto const path = "/api/sessions/" + id + "/messages";
    auto const chats_before = parsed(call("GET", "/api/sessions"));
    auto const shown = [&] { return parsed(call("GET", path)).as_array()->size(); };
    auto const held_while_asked = [&](std::size_t requests) {
        return test_support::wait_until(
            [&] { return m_provider.requests().size() == requests && rows_of("held_messages") == "1"; });
    };

    auto sent = std::async(std::launch::async,
        [&] { return call("POST", "/api/sessions/" + id + "/send", R"({"text":"Hi"})"); });
    ASSERT_TRUE(held_while_asked(1));
    EXPECT_EQ(shown(), 0U);
    EXPECT_EQ(parsed(call("GET", "/api/sessions")), chats_before);
    refuse_due->notify();
    auto const refused = sent.get();
    EXPECT_EQ(refused.status, 400) << refused.body;
    EXPECT_EQ(shown(), 0U);
    EXPECT_EQ(parsed(call("GET", "/api/sessions")), chats_before);
    EXPECT_EQ(rows_of("held_messages"), "0");
    EXPECT_EQ(rows_of("messages"), "0");

    // The node ends while the model holds the next send, and starts again.
    auto held = std::async(std::launch::async,
        [request = http::Request {.method = "POST",
             .url = m_node->url("/api/sessions/" + id + "/send"),
             .headers = json_headers(),
             .body = R"({"text":"Hi"})"}] {
            // The node ends before it answers.
            return http::send(request).has_value();
        });
    ASSERT_TRUE(held_while_asked(2));
    m_node->signal(SIGKILL);
    ASSERT_TRUE(m_node->wait_exit());
    never->notify();
    // The node was killed before it answered: whether the send got an answer does not matter.
    (void)held.get();
    m_node.emplace(m_dir.path() / "data");
    ASSERT_TRUE(m_node->wait_listening()) << m_node->log();
    EXPECT_EQ(shown(), 0U);
    EXPECT_EQ(rows_of("held_messages"), "0");
    auto const chats_after = parsed(call("GET", "/api/sessions"));
    ASSERT_EQ(chats_after.as_array()->size(), 1U);
    EXPECT_EQ((*chats_after.as_array())[0]["updated_at"], (*chats_before.as_array())[0]["updated_at"]);
}

// A stop while the model holds its answer's head abandons the request at once: the send answers
// with the error and the node ends as a clean stop does, waiting on no connection.
TEST_F(ChatsTest, AStopWhileTheModelHoldsItsHeadEndsTheNodeAtOnce)
{
    auto const id = new_chat();
    ASSERT_FALSE(id.empty());
    // Shared with the handler, which may still be waking when the test ends.
    auto const never = std::make_shared<fakes::Signal>();
    m_provider.on("POST", "/v1/chat/completions").handle([never](fakes::RecordedRequest const&) {
        never->wait();
        return fakes::FakeReply {500};
    });
    auto sent = std::async(std::launch::async,
        [request = http::Request {.method = "POST",
             .url = m_node->url("/api/sessions/" + id + "/send"),
             .headers = json_headers(),
             .body = R"({"text":"Hi"})",
             .options = {.connect_timeout = std::chrono::seconds(10),
                 .total_timeout = std::chrono::seconds(60)}}] { return http::send(request); });
    ASSERT_TRUE(test_support::wait_until([&] { return m_provider.requests().size() == 1; }));

    m_node->signal(SIGTERM);
    // Well within the grace the server gives a request that does not end.
    auto const ended = m_node->wait_exit(std::chrono::seconds(5));
    never->notify();
    ASSERT_TRUE(ended) << m_node->log();
    EXPECT_EQ(*ended, ExitStatus {.code = 0});
    EXPECT_EQ(m_node->log().find("still busy"), std::string::npos) << m_node->log();
    auto const answer = sent.get();
    ASSERT_TRUE(answer) << answer.error().full_text();
    EXPECT_EQ(answer->status, 400) << answer->body;
    EXPECT_NE(parsed(*answer)["error"].as_string().value_or("").find("stopping"), std::string::npos)
        << answer->body;
    EXPECT_EQ(rows_of("messages"), "0");
}

// The node keeps its connection to a model service between turns, though each send here comes on a
// connection of its own to the node, so on a thread the node has not used before.
TEST_F(ChatsTest, TheSecondTurnToAServiceOpensNoConnection)
{
    auto const id = new_chat();
    ASSERT_FALSE(id.empty());
    m_provider.on("POST", "/v1/chat/completions")
        .stream(200, {text_piece("One.") + "data: [DONE]\n\n"})
        .stream(200, {text_piece("Two.") + "data: [DONE]\n\n"});

    auto turn = [&](std::string const& text, std::string const& reply) {
        auto headers = json_headers();
        headers.add("connection", "close");
        auto frames = send(id, text, headers);
        auto first = frames.until("text");
        ASSERT_TRUE(first);
        EXPECT_EQ((*first)["text"], json::Value(reply));
        EXPECT_TRUE(frames.until("done"));
        EXPECT_FALSE(frames.next());
    };
    turn("First", "One.");
    auto const after_first = m_provider.accepted_connections();
    EXPECT_GE(after_first, 1U);
    turn("Second", "Two.");
    EXPECT_EQ(m_provider.accepted_connections(), after_first);
    auto requests = m_provider.requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.back().path, "/v1/chat/completions");
    EXPECT_EQ(requests.back().connection, requests.front().connection);
}

} // namespace chats_test
