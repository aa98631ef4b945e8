/*
 * Drives the MCP client against a fake child program, whose flags and tools choose its behaviour,
 * and against an in-process HTTP server scripted by each test. A test fills a hub with server
 * settings, goes in through connect_server, server_tools or call_tool, and compares the text that
 * comes back. Connections are kept in hub->connections->by_server: a working one is shared by
 * later calls, a failed one is removed, and several tests check just that. The HTTP tests also
 * read the recorded requests to check keys, session ids and resumptions.
 */
#include "core/mcp/mcp.hpp"

#include "core/json/json.hpp"
#include "tests/fakes/fake_http_server.hpp"
#include "tests/support/scratch.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

namespace qlm::mcp {
namespace {

using namespace std::chrono_literals;

// The args go to the fake program and pick its behaviour, such as "--exit-at-once" or "--pages 3".
config::McpServerConfig fake_stdio(std::vector<std::string> args = {})
{
    config::McpServerConfig server;
    server.kind = config::McpKind::stdio;
    server.command = QLM_FAKE_MCP_STDIO;
    server.args = std::move(args);
    return server;
}

std::unique_ptr<McpHub> hub_with(std::map<std::string, config::McpServerConfig> servers)
{
    auto hub = std::make_unique<McpHub>();
    hub->servers = std::move(servers);
    // With a data folder that does not exist there are no runtime folders to put in front of PATH.
    // A test that needs them sets data_root after this call.
    hub->data_root = "/nonexistent-qlm-data";
    return hub;
}

std::string error_text(Result<std::shared_ptr<Connection>> const& result)
{
    // An unexpected success becomes a text too, so it shows up as a plain mismatch and error() is
    // not read from a result that holds none.
    return result ? std::string("(connected)") : result.error().message();
}

// The method of a message posted to a fake streamable-HTTP server.
std::string method_of(fakes::RecordedRequest const& request)
{
    // A body that does not parse is read as a null value and a missing method as "", so the
    // handlers take such a request for neither initialize nor a tool request.
    auto message = json::parse(request.body).value_or(json::Value());
    return std::string(message["method"].as_string().value_or(""));
}

// The fake server's answer to initialize, which opens the session "sess-1".
fakes::FakeReply initialize_reply()
{
    // The JSON-RPC id is fixed at 1, which fits a client whose first request is initialize. The
    // scripted answers to the request after it use id 2 for the same reason.
    return fakes::FakeReply {200,
        R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2025-06-18","capabilities":{}}})",
        {{"content-type", "application/json"}, {"mcp-session-id", "sess-1"}}};
}

TEST(McpConnect, RefusalsNameTheServer)
{
    config::McpServerConfig disabled = fake_stdio();
    disabled.enabled = false;
    // The kind is left at its default, which must be stdio: the expected refusal is about the
    // command, not the url.
    config::McpServerConfig no_command;
    config::McpServerConfig no_url;
    no_url.kind = config::McpKind::http;
    config::McpServerConfig npx;
    // The last part of the path picks the runtime. Neither this folder nor /nowhere exists, yet
    // the texts name Node.js for npx and Python for uvx.
    npx.command = "npx-but-not-really/npx";
    config::McpServerConfig uvx;
    uvx.command = "/nowhere/uvx";
    auto hub = hub_with({{"off", disabled}, {"nocmd", no_command}, {"nourl", no_url}, {"npx", npx},
        {"uvx", uvx}, {"gone", fake_stdio({"--exit-at-once"})}, {"junk", fake_stdio({"--not-mcp"})}});
    test_support::ScopedEnv path("PATH", "/nowhere-at-all");

    struct Case {
        std::string id;
        std::string text;
    } cases[] = {
        {"missing", "no MCP server 'missing' in config"},
        {"", "no MCP server '' in config"},
        {"off", "MCP server 'off' is disabled"},
        {"nocmd", "MCP server 'nocmd': command missing"},
        {"nourl", "MCP server 'nourl': url missing"},
        {"npx",
            "MCP server 'npx' needs the Node.js runtime, which is not installed yet. Open Settings › "
            "Tools & servers and it installs itself."},
        {"uvx",
            "MCP server 'uvx' needs the Python runtime, which is not installed yet. Open Settings › "
            "Tools & servers and it installs itself."},
        {"gone", "MCP 'gone' start failed: the server closed the connection"},
        {"junk", "MCP 'junk' start failed: the server closed the connection"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(error_text(connect_server(*hub, c.id)), c.text);
    }
    // Neither a refusal nor a start that failed halfway may leave an entry behind, or a later call
    // would pick up a dead connection.
    EXPECT_TRUE(hub->connections->by_server.empty());
}

TEST(McpConnect, ProgramThatCannotStartGivesTheSystemsText)
{
    config::McpServerConfig server;
    server.command = "/no/such/program";
    auto hub = hub_with({{"x", server}});
    auto text = error_text(connect_server(*hub, "x"));
    // A program that never ran gives the system's error without the "MCP 'x' start failed"
    // wrapping, unlike one that starts and then closes the connection.
    EXPECT_EQ(text.find("MCP 'x'"), std::string::npos) << text;
    EXPECT_NE(text.find("/no/such/program"), std::string::npos) << text;
}

TEST(McpConnect, CachedClientIsSharedUntilACallFails)
{
    test_support::TempDir dir;
    // The fake program adds a line "start" to this file at each launch, so the file tells how many
    // processes were really started.
    auto starts = dir.path() / "starts";
    auto hub = hub_with({{"fake", fake_stdio({"--count-starts", starts.string()})}});
    auto first = connect_server(*hub, "fake");
    ASSERT_TRUE(first) << first.error().full_text();
    auto second = connect_server(*hub, "fake");
    ASSERT_TRUE(second);
    // Both results point to the same object: the second connect found the first one's entry in
    // by_server.
    EXPECT_EQ(first->get(), second->get());

    auto ok = call_tool(*hub, "fake", "echo", json::Object {{"message", "hi"}});
    EXPECT_EQ(ok.text, "echo: hi");
    EXPECT_FALSE(ok.is_error);
    EXPECT_EQ(hub->connections->by_server.size(), 1u);

    // A JSON-RPC error counts as a failed call: the connection goes, the next call starts anew.
    auto bad = call_tool(*hub, "fake", "nonexistent", json::Object {});
    EXPECT_EQ(bad.text, "tool call failed: MCP error -32602: Invalid arguments for tool nonexistent");
    EXPECT_TRUE(bad.is_error);
    EXPECT_TRUE(hub->connections->by_server.empty());
    // These are the test's own shares in the old connection. The hub has already dropped its
    // entry, so the call below has to start a new program.
    first->reset();
    second->reset();
    EXPECT_EQ(call_tool(*hub, "fake", "echo", json::Object {{"message", "again"}}).text, "echo: again");
    std::ifstream in(starts);
    std::string content((std::istreambuf_iterator<char>(in)), {});
    // The first start served both connects and the first two calls; the second came with the call
    // after the failure.
    EXPECT_EQ(content, "start\nstart\n");
}

TEST(McpCall, ResultsBecomeTexts)
{
    auto hub = hub_with({{"fake", fake_stdio()}});
    // Input that is not an object, here an array and null, reaches the tool as a call without
    // arguments. Several texts are joined with a newline, and an image comes out as JSON with its
    // keys in order. An error reported by the tool itself keeps its own text, without "tool call
    // failed". The sample tool sends the client a request of the given method and reports the
    // client's reply; a method the client does not serve gets code -32601.
    struct Case {
        std::string tool;
        json::Value input;
        std::string text;
        bool is_error;
    } cases[] = {
        {"echo", json::Object {{"message", "x"}}, "echo: x", false},
        {"echo", json::Array {1, 2}, "echo: (no arguments)", false},
        {"echo", json::Value(), "echo: (no arguments)", false},
        {"two_texts", json::Object {}, "  a\nb", false},
        {"image", json::Object {},
            "look\n{\"data\":\"iVBORw0KGgo=\",\"mimeType\":\"image/png\",\"type\":\"image\"}", false},
        {"structured", json::Object {}, "{\"sum\":5}", false},
        {"empty", json::Object {}, "", false},
        {"is_error", json::Object {}, "it went wrong", true},
        {"sample", json::Object {}, "client said {\"code\":-32601,\"message\":\"sampling/createMessage\"}",
            false},
        // The node asks the person nothing on a server's behalf: a question is declined at once.
        {"sample", json::Object {{"method", "elicitation/create"}}, "client said {\"action\":\"decline\"}",
            false},
        {"sample", json::Object {{"method", "roots/list"}}, "client said {\"roots\":[]}", false},
        {"sample", json::Object {{"method", "ping"}}, "client said {}", false},
        {"sample", json::Object {{"method", "tasks/get"}},
            "client said {\"code\":-32601,\"message\":\"tasks/get\"}", false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.tool);
        auto outcome = call_tool(*hub, "fake", c.tool, c.input);
        EXPECT_EQ(outcome.text, c.text);
        EXPECT_EQ(outcome.is_error, c.is_error);
    }
    // call_tool has no separate error result: a failure to connect also arrives as an outcome,
    // with is_error set and the reason in its text.
    auto unavailable = call_tool(*hub, "nope", "echo", json::Object {});
    EXPECT_EQ(unavailable.text, "MCP server 'nope' unavailable: no MCP server 'nope' in config");
    EXPECT_TRUE(unavailable.is_error);
}

TEST(McpCall, CallWithoutAnswerEndsAtTheTimeLimit)
{
    auto hub = hub_with({{"fake", fake_stdio()}});
    // The limit also appears in the error text, in a fitting unit: 300 ms here, 20 s in the
    // resumption test.
    hub->limits.call = 300ms;
    auto outcome = call_tool(*hub, "fake", "hang", json::Object {});
    EXPECT_EQ(outcome.text, "tool call failed: tools/call had no answer within 300 ms");
    EXPECT_TRUE(outcome.is_error);
    // Running out of time counts as a failed call, so the connection is given up as well.
    EXPECT_TRUE(hub->connections->by_server.empty());
}

TEST(McpList, PagesAreJoinedInOrderAndAFailedPageFailsAll)
{
    auto one = hub_with({{"fake", fake_stdio()}});
    auto paged = hub_with({{"fake", fake_stdio({"--pages", "3"})}});
    auto broken = hub_with({{"fake", fake_stdio({"--pages", "3", "--fail-page", "3"})}});
    auto whole = server_tools(*one, "fake");
    ASSERT_TRUE(whole) << whole.error().full_text();
    auto pages = server_tools(*paged, "fake");
    ASSERT_TRUE(pages) << pages.error().full_text();
    // The same tools come in one page from one server and in three from the other, so equal lists
    // mean that no page was lost, doubled or put out of order.
    EXPECT_EQ(*whole, *pages);
    ASSERT_EQ(whole->size(), 11u);
    EXPECT_EQ((*whole)[0], (McpToolEntry {"fake", "echo", "The echo tool."}));
    // A tool without a description gets an empty one and stays in the list.
    EXPECT_EQ((*whole)[4], (McpToolEntry {"fake", "empty", ""}));

    auto failed = server_tools(*broken, "fake");
    ASSERT_FALSE(failed);
    // The first two pages arrived, yet their tools are not returned: a partial list would look
    // like a complete one. The connection goes too, as after a failed call.
    EXPECT_EQ(failed.error().message(), "MCP 'fake' list tools: MCP error -32000: page broke");
    EXPECT_TRUE(broken->connections->by_server.empty());
    EXPECT_EQ(server_tools(*one, "other").error().message(), "no MCP server 'other' in config");

    auto defs = server_tool_defs(*one, "fake");
    ASSERT_TRUE(defs);
    // The name is built from "mcp", the server's id and the tool's name, joined by double
    // underscores, so tools of the same name on two servers stay apart.
    EXPECT_EQ((*defs)[0].name, "mcp__fake__echo");
    EXPECT_EQ((*defs)[0].description, "The echo tool.");
    EXPECT_EQ(json::to_string((*defs)[0].input_schema),
        R"({"properties":{"message":{"type":"string"}},"type":"object"})");
    EXPECT_EQ((*defs)[4].description, "");
}

TEST(McpConnect, EnvironmentAndSecrets)
{
    auto server = fake_stdio({"a b", "--x"});
    // Only a value that starts with exactly "secret:" is looked up. "secret:token" becomes s3cret,
    // while "Secret:token" and plain "secret" are passed on as they stand. A name that is not
    // stored gives a variable that is set but empty, not one that is absent.
    server.env = {{"STORED", "secret:token"}, {"UNSTORED", "secret:missing"}, {"PLAIN", "Secret:token"},
        {"SHORT", "secret"}};
    auto hub = hub_with({{"fake", server}});
    hub->secrets = {{"token", "s3cret"}};
    struct Case {
        std::string name;
        std::string text;
    } cases[] = {
        {"STORED", "set:s3cret"},
        {"UNSTORED", "set:"},
        {"PLAIN", "set:Secret:token"},
        {"SHORT", "set:secret"},
        {"QLM_NEVER_SET", "unset"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(call_tool(*hub, "fake", "env", json::Object {{"name", c.name}}).text, c.text);
    }
    EXPECT_EQ(call_tool(*hub, "fake", "args", json::Object {}).text, "a b --x");
}

TEST(McpConnect, RuntimeFoldersGoInFrontOfPath)
{
    test_support::TempDir data;
    // Only the uv folder is made, and only that one turns up in PATH: runtime folders that do not
    // exist are left out.
    std::filesystem::create_directories(data.path() / "runtime" / "uv");
    auto hub = hub_with({{"fake", fake_stdio()}});
    hub->data_root = data.path();
    // PATH is changed after the hub was filled. It still counts, because the program is started by
    // the call below.
    test_support::ScopedEnv path("PATH", "/usr/bin:/bin");
    EXPECT_EQ(call_tool(*hub, "fake", "env", json::Object {{"name", "PATH"}}).text,
        "set:" + (data.path() / "runtime" / "uv").string() + ":/usr/bin:/bin");

    auto server = fake_stdio();
    // A PATH in the server's own settings replaces the whole value, and no runtime folder is put
    // in front of it.
    server.env = {{"PATH", "/only/this"}};
    auto overridden = hub_with({{"fake", server}});
    overridden->data_root = data.path();
    EXPECT_EQ(call_tool(*overridden, "fake", "env", json::Object {{"name", "PATH"}}).text, "set:/only/this");
}

TEST(McpHttp, BearerHeaderAndConnectFailure)
{
    fakes::FakeHttpServer server;
    server.on("POST", "/mcp").handle([](fakes::RecordedRequest const& request) {
        auto method = method_of(request);
        if (method == "initialize")
            return initialize_reply();
        // The answer comes as two events. The first is a notification, which the client has to
        // pass over before it finds the result with id 2.
        if (method == "tools/list")
            return fakes::FakeReply {200,
                "event: message\ndata: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/message\"}\n\n"
                "data: {\"jsonrpc\":\"2.0\",\"id\":2,\"result\":{\"tools\":[{\"name\":\"t\","
                "\"inputSchema\":{}}]}}\n\n",
                {{"content-type", "text/event-stream"}}};
        return fakes::FakeReply {202, "", {}};
    });
    server.on("DELETE", "/mcp").reply(200);
    config::McpServerConfig http;
    http.kind = config::McpKind::http;
    http.url = server.url("/mcp");
    http.auth = "secret:key";
    // The kind decides: with http, a command in the settings has no effect.
    http.command = "/ignored";
    auto no_key = http;
    no_key.auth = "secret:absent";
    // The account's token is the node's own: the server's settings cannot have it sent away.
    auto own = http;
    own.auth = "secret:account_token";
    auto hub = hub_with({{"h", http}, {"nokey", no_key}, {"own", own}});
    hub->secrets = {{"key", "abc"}, {"account_token", "acct-token"}};
    auto tools = server_tools(*hub, "h");
    ASSERT_TRUE(tools) << tools.error().full_text();
    ASSERT_EQ(tools->size(), 1u);
    EXPECT_EQ((*tools)[0].name, "t");
    auto requests = server.requests();
    // requests[0] is initialize, sent before there is a session. By requests[2] the handshake has
    // been answered, so the session id and protocol version from that answer must be sent along.
    ASSERT_GE(requests.size(), 3u);
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer abc");
    EXPECT_FALSE(requests[0].header("Mcp-Session-Id"));
    EXPECT_EQ(requests[2].header("Mcp-Session-Id"), "sess-1");
    EXPECT_EQ(requests[2].header("MCP-Protocol-Version"), "2025-06-18");

    // Requests of "h" carry the key, so its connection is dropped first; one arriving late would
    // count against the two servers checked below.
    hub->connections->by_server.clear();
    for (auto const* id : {"nokey", "own"}) {
        auto const before = server.requests().size();
        // A key that is missing or withheld does not stop the connection: the requests just go out
        // without the header.
        ASSERT_TRUE(connect_server(*hub, id)) << id;
        auto last = server.requests();
        // Without a new request the loop below would check nothing and still pass.
        ASSERT_GT(last.size(), before) << id;
        for (auto i = before; i < last.size(); ++i)
            EXPECT_FALSE(last[i].header("Authorization")) << id;
    }

    // Nothing listens on a port that was just freed.
    unsigned short port = 0;
    {
        fakes::FakeHttpServer gone;
        port = gone.port();
    }
    config::McpServerConfig closed;
    closed.kind = config::McpKind::http;
    closed.url = fmt::format("http://127.0.0.1:{}/mcp", port);
    auto refused = hub_with({{"c", closed}});
    auto text = error_text(connect_server(*refused, "c"));
    // Only the start is compared, as the rest is the system's own wording.
    EXPECT_TRUE(text.starts_with("MCP 'c' connect failed: ")) << text;
}

TEST(McpHttp, ARefusalQuotesTheServersBody)
{
    struct Case {
        char const* name;
        std::string body;
        std::string text;
    };
    std::string const invalid_token
        = R"({"error":"invalid_token","error_description":"Missing Authorization header"})";
    // The body is quoted as it came, even when it is JSON, after three changes. Blanks around it
    // are cut off, a byte that is not UTF-8 becomes U+FFFD (EF BF BD), and the text ends after 200
    // characters, so 300 x's give 200. If nothing is left, the colon goes as well.
    Case const cases[] = {
        {"a token refused", invalid_token, "MCP 'h' connect failed: HTTP status 401: " + invalid_token},
        {"blanks around it", "\n  " + invalid_token + " \r\n",
            "MCP 'h' connect failed: HTTP status 401: " + invalid_token},
        {"bytes that are not UTF-8", "no\xff key given to this server, which is not amused",
            "MCP 'h' connect failed: HTTP status 401: no\xEF\xBF\xBD key given to this server, which is not "
            "amused"},
        {"a long one", std::string(300, 'x'),
            "MCP 'h' connect failed: HTTP status 401: " + std::string(200, 'x')},
        {"nothing said", " \n", "MCP 'h' connect failed: HTTP status 401"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        fakes::FakeHttpServer server;
        server.on("POST", "/mcp").reply(401, c.body, {{"content-type", "application/json"}});
        config::McpServerConfig http;
        http.kind = config::McpKind::http;
        http.url = server.url("/mcp");
        auto hub = hub_with({{"h", http}});
        // The 401 already answers initialize, so the text says "connect failed" although it was
        // the tools that were asked for.
        auto tools = server_tools(*hub, "h");
        ASSERT_FALSE(tools);
        EXPECT_EQ(tools.error().message(), c.text);
    }
}

// A streamable-HTTP server whose tools/call answer comes as an event stream scripted by the case,
// and whose GET streams (the resumptions) are scripted in turn.
struct ScriptedStreams {
    // The whole body of the answer to tools/call. The stream ends after it, with or without a
    // result inside.
    std::string call_stream;
    // Replies to the GETs that carry a Last-Event-ID, in order; the last one is repeated.
    std::vector<fakes::FakeReply> resumed;
};

using fakes::FakeHeaders;

std::string answer_event(std::string_view id, std::string_view text)
{
    // The doubled braces are fmt's way to write a single one. The first id is the event's, used
    // for resuming; the 2 is the JSON-RPC id of tools/call. The text goes in unescaped, so it must
    // not contain quotes or backslashes.
    return fmt::format("id: {}\ndata: {{\"jsonrpc\":\"2.0\",\"id\":2,\"result\":{{\"content\":[{{\"type\":"
                       "\"text\",\"text\":\"{}\"}}]}}}}\n\n",
        id, text);
}

fakes::FakeReply event_stream(std::string body)
{
    return fakes::FakeReply {200, std::move(body), {{"content-type", "text/event-stream"}}};
}

void serve_scripted(fakes::FakeHttpServer& server, ScriptedStreams const& script)
{
    server.on("POST", "/mcp")
        .handle([call_stream = script.call_stream](fakes::RecordedRequest const& request) {
            auto method = method_of(request);
            if (method == "initialize")
                return initialize_reply();
            if (method == "tools/call")
                return event_stream(call_stream);
            return fakes::FakeReply {202, "", {}};
        });
    // The client's GET without Last-Event-ID asks for the server's own stream, which this one has not.
    server.on("GET", "/mcp")
        .handle([resumed = script.resumed, next = std::make_shared<std::size_t>(0)](
                    fakes::RecordedRequest const& request) {
            if (!request.header("Last-Event-ID"))
                return fakes::FakeReply {405, "", {}};
            // With one entry, the first, second and third resumption all get entry 0. For an empty
            // list size() - 1 wraps round and at(0) throws, so a case without entries must be one
            // in which the client does not resume.
            auto const& reply = resumed.at(std::min(*next, resumed.size() - 1));
            // The count sits behind a shared pointer: the lambda is not mutable, and copies of the
            // handler go on counting together.
            ++*next;
            return reply;
        });
    server.on("DELETE", "/mcp").reply(200);
}

TEST(McpHttp, AnEndedEventStreamIsResumedFromItsLastId)
{
    // An event with an id but no message, after which the stream ends. It gives the client a place
    // to resume from, e1, and a delay of 10 ms that keeps the test short.
    auto const priming = std::string("id: e1\nretry: 10\ndata: \n\n");
    struct Case {
        char const* name;
        ScriptedStreams script;
        std::string text;
        std::vector<std::string> resumed_from; // the Last-Event-ID of each GET, in order
    };
    // An event with an id moves the resume point: after e2 the next GET asks from e2. A refusal or
    // a stream without events leaves it at e1, and after three such attempts the call fails, with
    // the HTTP status if there was one. Without any id there is nothing to resume from. A delay of
    // 600000 ms is past the 20 s limit, so the call fails without a GET.
    Case const cases[] = {
        {"the answer on the resumed stream", {priming, {event_stream(answer_event("e2", "resumed"))}},
            "resumed", {"e1"}},
        {"each resumption from the latest id",
            {priming, {event_stream("id: e2\ndata: \n\n"), event_stream(answer_event("e3", "late"))}}, "late",
            {"e1", "e2"}},
        {"a refused resumption is tried again",
            {priming, {fakes::FakeReply {503, "busy", {}}, event_stream(answer_event("e2", "after all"))}},
            "after all", {"e1", "e1"}},
        {"the answer before the end needs no resumption", {priming + answer_event("e2", "at once"), {}},
            "at once", {}},
        {"a stream without ids is not resumed", {"data: \n\n", {event_stream(answer_event("e2", "never"))}},
            "tool call failed: the server ended its event stream without an answer", {}},
        {"a few resumptions without an event, then the call fails",
            {priming, {event_stream(": nothing\n\n")}},
            "tool call failed: the server's event stream could not be resumed", {"e1", "e1", "e1"}},
        {"a server that cannot resume", {priming, {fakes::FakeReply {405, "", {}}}},
            "tool call failed: HTTP status 405", {"e1", "e1", "e1"}},
        {"a retry delay past the time limit is not waited for",
            {"id: e1\nretry: 600000\ndata: \n\n", {event_stream(answer_event("e2", "never"))}},
            "tool call failed: tools/call had no answer within 20 s", {}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        fakes::FakeHttpServer server;
        serve_scripted(server, c.script);
        config::McpServerConfig http;
        http.kind = config::McpKind::http;
        http.url = server.url("/mcp");
        auto hub = hub_with({{"h", http}});
        hub->limits.call = 20s;
        auto outcome = call_tool(*hub, "h", "t", json::Object {});
        EXPECT_EQ(outcome.text, c.text);
        std::vector<std::string> resumed_from;
        for (auto const& request : server.requests()) {
            // Skips the POSTs and the GET for the server's own stream, which has no Last-Event-ID.
            if (request.method != "GET" || !request.header("Last-Event-ID"))
                continue;
            resumed_from.push_back(*request.header("Last-Event-ID"));
            EXPECT_EQ(request.header("Accept"), "text/event-stream");
            EXPECT_EQ(request.header("Mcp-Session-Id"), "sess-1");
        }
        EXPECT_EQ(resumed_from, c.resumed_from);
    }
}

TEST(McpHttp, AQuestionOnTheServersOwnStreamIsDeclined)
{
    fakes::FakeHttpServer server;
    // The two signals fix the order. The question is held back until tools/call has arrived, and
    // the call's answer until the decline is posted. If the client did not read both streams at
    // once, the call would run into its time limit.
    auto call_arrived = std::make_shared<fakes::Signal>();
    auto declined = std::make_shared<fakes::Signal>();
    FakeHeaders const events {{"content-type", "text/event-stream"}};
    // The tool call's answer waits for the decline, which only the server's own stream can bring.
    server.on("POST", "/mcp")
        .handle([](fakes::RecordedRequest const&) { return initialize_reply(); })
        .reply(202)
        .stream(
            200,
            [call_arrived, declined, sent = false](
                std::stop_token const& stop) mutable -> std::optional<std::string> {
                // The POST answers are used in turn: initialize, 202 for the client's
                // notification, this stream for tools/call, then the handler that sees the
                // decline. The function is asked again after each piece, and nullopt ends the
                // stream.
                if (sent)
                    return std::nullopt;
                sent = true;
                call_arrived->notify();
                // A false result means the server is stopping, so the stream ends without an
                // answer and the thread does not hang.
                if (!declined->wait(stop))
                    return std::nullopt;
                return answer_event("e1", "declined");
            },
            events)
        .handle([declined](fakes::RecordedRequest const& request) {
            auto message = json::parse(request.body).value_or(json::Value());
            // Only a decline that repeats the question's id counts. Any other message is accepted
            // with 202 but does not release the answer.
            if (message["id"].as_string() == "q1" && message["result"]["action"].as_string() == "decline")
                declined->notify();
            return fakes::FakeReply {202, "", {}};
        });
    server.on("GET", "/mcp")
        .stream(
            200,
            [call_arrived, sent = false](std::stop_token const& stop) mutable -> std::optional<std::string> {
                if (!sent && call_arrived->wait(stop)) {
                    sent = true;
                    return std::string(
                        "data: {\"jsonrpc\":\"2.0\",\"id\":\"q1\",\"method\":\"elicitation/create\","
                        "\"params\":{}}\n\n");
                }
                // The stream stays open until the client goes.
                fakes::Signal().wait(stop, std::chrono::hours(1));
                return std::nullopt;
            },
            events);
    server.on("DELETE", "/mcp").reply(200);
    config::McpServerConfig http;
    http.kind = config::McpKind::http;
    http.url = server.url("/mcp");
    auto hub = hub_with({{"h", http}});
    hub->limits.call = 20s;
    EXPECT_EQ(call_tool(*hub, "h", "t", json::Object {}).text, "declined");
}

TEST(McpHttp, AQuestionOnTheEventStreamIsDeclined)
{
    fakes::FakeHttpServer server;
    // The question comes ahead of the answer in the same stream, so the client has to reply by a
    // separate POST and keep reading. No resumption is scripted, because the answer arrives before
    // the stream ends.
    serve_scripted(server,
        {"data: {\"jsonrpc\":\"2.0\",\"id\":\"q1\",\"method\":\"elicitation/create\",\"params\":{}}\n\n"
                + answer_event("e2", "asked"),
            {}});
    config::McpServerConfig http;
    http.kind = config::McpKind::http;
    http.url = server.url("/mcp");
    auto hub = hub_with({{"h", http}});
    EXPECT_EQ(call_tool(*hub, "h", "t", json::Object {}).text, "asked");
    std::vector<std::string> answers;
    for (auto const& request : server.requests()) {
        // A GET or DELETE has no JSON body. It is read as null and does not match the id.
        auto message = json::parse(request.body).value_or(json::Value());
        if (message["id"].as_string() == "q1")
            answers.push_back(json::to_string(message));
    }
    // Exactly one decline is expected. The list is read right after the call returned, so the
    // client must have posted it by then.
    EXPECT_EQ(
        answers, std::vector<std::string> {R"({"id":"q1","jsonrpc":"2.0","result":{"action":"decline"}})"});
}

} // namespace
} // namespace qlm::mcp

namespace qlm::mcp {
namespace {

TEST(McpConnect, HandshakeWithoutAnswerEndsAtTheTimeLimit)
{
    auto hub = std::make_unique<McpHub>();
    config::McpServerConfig server;
    server.command = QLM_FAKE_MCP_STDIO;
    server.args = {"--silent"};
    hub->servers = {{"quiet", server}};
    // The handshake has a limit of its own, apart from limits.call. The error names initialize,
    // the request that got no answer.
    hub->limits.handshake = std::chrono::milliseconds(300);
    auto connected = connect_server(*hub, "quiet");
    ASSERT_FALSE(connected);
    EXPECT_EQ(
        connected.error().message(), "MCP 'quiet' start failed: initialize had no answer within 300 ms");
    EXPECT_TRUE(hub->connections->by_server.empty());
}

TEST(McpCall, ConcurrentCallsShareOneConnection)
{
    auto hub = std::make_unique<McpHub>();
    config::McpServerConfig server;
    server.command = QLM_FAKE_MCP_STDIO;
    hub->servers = {{"fake", server}};
    // Connecting first means the threads find a ready connection and do not compete to start one.
    ASSERT_TRUE(connect_server(*hub, "fake"));
    std::vector<std::thread> threads;
    // Mismatches are only counted in the threads; the check itself is made after all of them are
    // joined.
    std::atomic<int> wrong {0};
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 20; ++i) {
                // Each text is unique, such as "3-17", so an answer handed to the wrong caller
                // among the 160 calls would be noticed.
                auto message = fmt::format("{}-{}", t, i);
                if (call_tool(*hub, "fake", "echo", json::Object {{"message", message}}).text
                    != "echo: " + message)
                    ++wrong;
            }
        });
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(wrong, 0);
    // A failed call would have removed the entry, so this also shows that the shared connection
    // lasted to the end.
    EXPECT_EQ(hub->connections->by_server.size(), 1u);
}

} // namespace
} // namespace qlm::mcp
