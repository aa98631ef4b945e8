/*
 * Checks the MCP endpoint by handing built requests straight to its handler and comparing the
 * JSON-RPC replies. The fixture writes keys and agents into an account folder and points the
 * engine's one provider at a fake HTTP server, so a test decides what the model streams. Requests
 * go through a chain of helpers: post adds the key, call wraps a tools/call envelope around the
 * arguments, and text_of takes the first text out of the result. For the list and read tools that
 * text is itself JSON and is parsed a second time. Tests that concern keys or agents change the
 * files between requests, while the chat tests fill the store first and then read it through the
 * tools. The last test needs no engine and calls the entry builders on records made by hand.
 */
#include "server/routes/mcp_server.hpp"

#include "core/config/watch_queue.hpp"
#include "core/store/store.hpp"
#include "tests/fakes/fake_http_server.hpp"
#include "tests/support/settled.hpp"
#include "tests/unit/server_routes/fixture.hpp"
#include "tests/unit/server_routes/route_fixture.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace qlm::api::test {
namespace {

using namespace std::chrono_literals;

// Compared byte for byte, so the member order and the lack of blanks count too. The id is null
// even when the refused request carried one, as in the table rows that send id 1.
constexpr char KEY_REQUIRED_BODY[]
    = R"({"error":{"code":-32001,"message":"A key is required. Make one for this app under Settings › )"
      R"(Tools and servers › Connect an app."},"id":null,"jsonrpc":"2.0"})";

// Builds one server-sent event holding a piece of reply text. The text goes into the JSON as it
// stands, so it must hold no quote, backslash or control character. Doubled braces are fmt's
// escape for single ones, and the blank line at the end closes the event.
std::string sse_text(std::string_view text)
{
    return fmt::format("data: {{\"choices\":[{{\"delta\":{{\"content\":\"{}\"}}}}]}}\n\n", text);
}

// An Engine whose default model is the fake provider's "m", with the agents maya and ada and the
// access keys Desk and Phone.
class McpServer : public RouteTest {
protected:
    // Runs before each test on a fresh fixture. The engine is started first, then the keys and
    // agents are written, so the tests also rely on the endpoint picking up files that change
    // after the start.
    void SetUp() override
    {
        // The base URL comes from the fake server, which as a member already exists when SetUp
        // runs. The default model is named as provider, slash, model: "fake/m" is model "m" of the
        // section providers.fake.
        start(fmt::format("[providers.fake]\nkind = \"openai_compat\"\nbase_url = \"{}\"\nlocality = "
                          "\"cloud\"\nmodels = [\"m\"]\n",
                  provider.url("/v1")),
            "default_model = \"fake/m\"\n");
        // Each entry serves a row of the tests below. Desk is the plain case, and Phone repeats
        // the prefix and must still be labelled just "Phone". In Side the prefix does not stand at
        // the start of the name, so its value opens nothing. Blank stores an empty value, which
        // must not match an empty key.
        put(paths.account_dir / "secrets.toml",
            "api_key_Desk = \"desk-key\"\napi_key_api_key_Phone = \"phone-key\"\nfake_api_key = \"x\"\n"
            "xapi_key_Side = \"side-key\"\napi_key_Blank = \"\"\n");
        // maya is saved before ada while the listing expects ada first, so a listing in order of
        // creation would fail.
        for (auto [slug, name] : {std::pair {"maya", "Maya"}, {"ada", "Ada"}}) {
            config::AgentSpec spec;
            spec.name = name;
            spec.role = "Helper";
            QLM_MUST(agents::save_spec(paths, slug, spec));
        }
    }

    // Calls the handler without admit_post before it, so the handler has to find the caller from
    // the header itself. Passing nullopt leaves the Authorization header out altogether, which
    // differs from sending an empty one. By default the caller is Desk.
    server::http::Response post(
        std::string body, std::optional<std::string> authorization = "Bearer desk-key")
    {
        auto request_ = request("POST", std::move(body));
        if (authorization)
            request_.headers.add("Authorization", *authorization);
        return mcp_server::handle_post(engine, request_);
    }

    // The result of one tools/call as the endpoint answers it.
    json::Value call(std::string_view name, std::string const& arguments)
    {
        // The arguments are pasted in as raw JSON, not as a string, so a test can send values of
        // the wrong shape such as 7 or [1,2]. Text that is not valid JSON would break the whole
        // request and give a parse error instead of a tool result.
        auto answer = post(fmt::format(
            R"({{"jsonrpc":"2.0","id":1,"method":"tools/call","params":{{"name":"{}","arguments":{}}}}})",
            name, arguments));
        // A tool that fails still answers 200; the failure shows only as isError inside the
        // result.
        EXPECT_EQ(answer.status, 200);
        return json_of(answer)["result"];
    }

    // Needs a result whose content array has a first entry with a text member, since both are
    // dereferenced unchecked. A text that is not a string comes back as an empty string.
    static std::string text_of(json::Value const& result)
    {
        return std::string(result["content"].as_array()->begin()->find("text")->as_string().value_or(""));
    }

    // Puts an empty chat into the store directly, past the endpoint, and returns its id. The title
    // "Chat" differs from the title ask_agent gives a new chat, so a test can tell whether an
    // existing title was kept.
    std::string add_chat(std::string const& agent)
    {
        return QLM_MUST(store::create_session(engine->store, agent, std::nullopt, "Chat", {"fake", "m"})).id;
    }

    // GoogleTest builds a new fixture for each test, so scripted replies and recorded requests do
    // not carry over from one test to another.
    fakes::FakeHttpServer provider;
};

// Pins status, body and headers together. Bodies are compared as exact text, so a change in member
// order or spacing in the JSON writer fails here as well.
TEST_F(McpServer, FramesEveryAnswerAsTheTableSays)
{
    struct Case {
        char const* name;
        std::optional<std::string> authorization;
        std::string body;
        int status;
        std::string answer;
    };
    // The first rows vary the key by one detail each: scheme in lower case, a second blank, one
    // letter's case, a trailing blank. In the mixed batch four items give three replies: the
    // notification gives none, the ping an empty result, the number 5 an error with a null id, and
    // method x an error with its own id 3. A batch with nothing to answer gives 202 and no body,
    // not an empty array.
    Case const cases[] = {
        {"no key", std::nullopt, R"({"id":1,"method":"ping"})", 401, KEY_REQUIRED_BODY},
        {"lower-case scheme", "bearer desk-key", R"({"id":1,"method":"ping"})", 401, KEY_REQUIRED_BODY},
        {"two blanks", "Bearer  desk-key", R"({"id":1,"method":"ping"})", 401, KEY_REQUIRED_BODY},
        {"wrong key", "Bearer desk-keY", R"({"id":1,"method":"ping"})", 401, KEY_REQUIRED_BODY},
        {"longer key", "Bearer desk-key ", R"({"id":1,"method":"ping"})", 401, KEY_REQUIRED_BODY},
        {"empty key against an empty stored key", "Bearer ", R"({"id":1,"method":"ping"})", 401,
            KEY_REQUIRED_BODY},
        {"prefix further on", "Bearer side-key", R"({"id":1,"method":"ping"})", 401, KEY_REQUIRED_BODY},
        {"not visible ASCII", "Bearer desk-key\x01", R"({"id":1,"method":"ping"})", 401, KEY_REQUIRED_BODY},
        {"the body is not read without a key", std::nullopt, "not json", 401, KEY_REQUIRED_BODY},
        {"ping", "Bearer desk-key", R"({"jsonrpc":"2.0","id":7,"method":"ping"})", 200,
            R"({"id":7,"jsonrpc":"2.0","result":{}})"},
        {"a repeated prefix", "Bearer phone-key", R"({"id":"a","method":"ping","params":5})", 200,
            R"({"id":"a","jsonrpc":"2.0","result":{}})"},
        {"ping without id", "Bearer desk-key", R"({"method":"ping"})", 200,
            R"({"id":null,"jsonrpc":"2.0","result":{}})"},
        {"trailing whitespace", "Bearer desk-key", "{\"id\":[1],\"method\":\"ping\"} \r\n\t", 200,
            R"({"id":[1],"jsonrpc":"2.0","result":{}})"},
        {"notification", "Bearer desk-key", R"({"jsonrpc":"2.0","method":"notifications/initialized"})", 202,
            ""},
        {"notification with an id", "Bearer desk-key", R"({"id":3,"method":"notifications/cancelled"})", 202,
            ""},
        {"empty batch", "Bearer desk-key", "[]", 202, ""},
        {"notifications only", "Bearer desk-key",
            R"([{"method":"notifications/a"},{"method":"notifications/b"}])", 202, ""},
        {"mixed batch", "Bearer desk-key",
            R"([{"method":"notifications/a"},{"id":2,"method":"ping"},5,{"id":3,"method":"x"}])", 200,
            R"([{"id":2,"jsonrpc":"2.0","result":{}},)"
            R"({"error":{"code":-32601,"message":"Method not found: "},"id":null,"jsonrpc":"2.0"},)"
            R"({"error":{"code":-32601,"message":"Method not found: x"},"id":3,"jsonrpc":"2.0"}])"},
        {"a number", "Bearer desk-key", "5", 200,
            R"({"error":{"code":-32601,"message":"Method not found: "},"id":null,"jsonrpc":"2.0"})"},
        {"an empty object", "Bearer desk-key", "{}", 200,
            R"({"error":{"code":-32601,"message":"Method not found: "},"id":null,"jsonrpc":"2.0"})"},
        {"a method that is no text", "Bearer desk-key", R"({"id":1,"method":7})", 200,
            R"({"error":{"code":-32601,"message":"Method not found: "},"id":1,"jsonrpc":"2.0"})"},
        {"unknown method", "Bearer desk-key", R"({"id":4,"method":"resources/list"})", 200,
            R"({"error":{"code":-32601,"message":"Method not found: resources/list"},"id":4,"jsonrpc":"2.0"})"},
        {"tools/call without params", "Bearer desk-key", R"({"id":5,"method":"tools/call"})", 200,
            R"({"error":{"code":-32602,"message":"Unknown tool: "},"id":5,"jsonrpc":"2.0"})"},
        {"unknown tool", "Bearer desk-key",
            R"({"id":6,"method":"tools/call","params":{"name":"delete_everything"}})", 200,
            R"({"error":{"code":-32602,"message":"Unknown tool: delete_everything"},"id":6,"jsonrpc":"2.0"})"},
    };
    for (auto const& c : cases) {
        // Adds the row's name to any failure inside the loop, since the line number is the same
        // for all rows.
        SCOPED_TRACE(c.name);
        auto answer = post(c.body, c.authorization);
        EXPECT_EQ(answer.status, c.status);
        EXPECT_EQ(answer.body, c.answer);
        if (c.status == 401) {
            EXPECT_EQ(answer.headers.get("www-authenticate"), "Bearer");
        }
        // A 202 has no body to describe, so it must carry no headers at all. Every other row, the
        // 401 ones included, must be marked as JSON.
        if (c.status == 202)
            EXPECT_TRUE(answer.headers.empty());
        else
            EXPECT_EQ(answer.headers.get("content-type"), "application/json");
    }
}

TEST_F(McpServer, BodiesThatAreNotOneJsonValueGetTheParseError)
{
    // The bodies are empty input, a whole value followed by more text, an array cut short, a
    // string with a byte that is not valid UTF-8, and two values in a row. The second and the last
    // begin with a valid value, so a parser that stops after the first value would wrongly accept
    // them.
    for (std::string body : {"", "{\"id\":1,\"method\":\"ping\"} x", "[1,", "\"\xff\"", "{} {}"}) {
        SCOPED_TRACE(body);
        auto answer = post(body);
        EXPECT_EQ(answer.status, 200);
        auto reply = json_of(answer);
        // A default Value is null. The second body does contain id 1, but a body that fails to
        // parse gives up no id.
        EXPECT_EQ(reply["id"], json::Value());
        EXPECT_EQ(reply["error"]["code"], json::Value(-32700));
        auto message = std::string(reply["error"]["message"].as_string().value_or(""));
        EXPECT_TRUE(message.starts_with("The request is not JSON: ")) << message;
        // Something must follow the fixed opening, so the parser's own reason reaches the caller.
        EXPECT_GT(message.size(), std::string_view("The request is not JSON: ").size());
    }
}

TEST_F(McpServer, ABodyOverTheLimitIsRefusedAsTheServerRefusesIt)
{
    // The second key is unknown and would get 401 on a normal body. Both get 413, so the size is
    // judged before the key.
    for (auto authorization : {"Bearer desk-key", "Bearer nobody"}) {
        SCOPED_TRACE(authorization);
        auto request_ = request("POST");
        // Only the flag is set; no large body is built, and the handler has to go by the flag.
        request_.body_over_limit = true;
        request_.headers.add("Authorization", authorization);
        EXPECT_EQ(mcp_server::handle_post(engine, request_).status, 413);
    }
}

TEST_F(McpServer, KeysCountFromTheNextRequest)
{
    EXPECT_EQ(post(R"({"method":"ping"})", "Bearer new-key").status, 401);
    // put replaces the whole file, so this adds Laptop and removes Desk in one step. The two
    // requests that follow check one half each.
    put(paths.account_dir / "secrets.toml", "api_key_Laptop = \"new-key\"\n");
    EXPECT_EQ(post(R"({"method":"ping"})", "Bearer new-key").status, 200);
    EXPECT_EQ(post(R"({"method":"ping"})").status, 401);
    // A secrets file that does not read refuses every key.
    put(paths.account_dir / "secrets.toml", "api_key_Laptop = [\n");
    // The key worked a moment ago, so a 401 here shows that the last readable set of keys is not
    // kept in use.
    EXPECT_EQ(post(R"({"method":"ping"})", "Bearer new-key").status, 401);
}

// The head check reads the keys; the handler takes the caller it found and reads none again, so a
// key removed while the body comes no longer matters to the request it admitted.
TEST_F(McpServer, TheCallerFoundOnTheHeadIsTheHandlers)
{
    auto request_ = request("POST", R"({"jsonrpc":"2.0","id":0,"method":"initialize"})");
    request_.headers.add("Authorization", "Bearer phone-key");
    // An empty optional means the caller was admitted; a filled one holds the refusal to send. On
    // admission the label found is written into the request, where the handler later picks it up.
    EXPECT_FALSE(mcp_server::admit_post(engine, request_).has_value());
    EXPECT_EQ(request_.key_label, "Phone");
    // With the file emptied, a handler that looked the key up again would answer 401 instead of
    // 200.
    put(paths.account_dir / "secrets.toml", "");
    auto answer = mcp_server::handle_post(engine, request_);
    EXPECT_EQ(answer.status, 200);
    EXPECT_NE(answer.body.find("This is Phone's connection"), std::string::npos) << answer.body;
    // Refused on its head, a caller is given no label.
    auto refused = request("POST", R"({"method":"ping"})");
    // The same key that was admitted above is refused now, because a new request reads the emptied
    // file.
    refused.headers.add("Authorization", "Bearer phone-key");
    EXPECT_EQ(mcp_server::admit_post(engine, refused)->status, 401);
    EXPECT_EQ(refused.key_label, std::nullopt);
}

// The client asks for a protocol version the server does not speak and is offered the server's own
// instead of an error. The id 0 must come back as 0 and not be taken for a missing one.
TEST_F(McpServer, InitializeNamesTheCallerWhateverVersionItAsks)
{
    auto answer
        = post(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"1999-01-01",)"
               R"("capabilities":{"sampling":{}}}})",
            "Bearer phone-key");
    EXPECT_EQ(answer.body,
        R"({"id":0,"jsonrpc":"2.0","result":{"capabilities":{"tools":{}},"instructions":"This is Phone's )"
        R"(connection to Quillmere. The tools reach the person's agents: list them, ask one a question (it )"
        R"(answers with its own instructions, tools and memory), and read chats.","protocolVersion":)"
        R"("2025-06-18","serverInfo":{"name":"Quillmere","version":"1.0.0"}}})");
}

TEST_F(McpServer, ListsTheFourToolsInOrder)
{
    auto answer = post(R"({"id":1,"method":"tools/list"})");
    // The tools are checked by position, so the order is part of what clients can rely on here.
    auto tools = json_of(answer)["result"]["tools"];
    std::vector<std::string> names;
    for (auto const& tool : *tools.as_array())
        names.emplace_back(tool["name"].as_string().value_or(""));
    EXPECT_EQ(names, (std::vector<std::string> {"list_agents", "ask_agent", "list_chats", "read_chat"}));
    EXPECT_EQ(json::to_string(at(tools, 0)),
        R"({"description":"The person's agents: name, slug, role and what each is for. Use the slug with )"
        R"(ask_agent.","inputSchema":{"properties":{},"type":"object"},"name":"list_agents"})");
    // Only agent and message are required; chat_id is optional, which lets one tool both start a
    // chat and continue one.
    EXPECT_EQ(json::to_string(at(tools, 1)["inputSchema"]),
        R"({"properties":{"agent":{"description":"The agent's slug, from list_agents.","type":"string"},)"
        R"("chat_id":{"description":"A chat to continue, from an earlier reply or list_chats.","type":)"
        R"("string"},"message":{"type":"string"}},"required":["agent","message"],"type":"object"})");
    // The default of 20 in this schema, and of 40 in the next, are the values the tools fall back
    // to in the limit and last tests below. A change to either has to be made in both places.
    EXPECT_EQ(json::to_string(at(tools, 2)),
        R"({"description":"The chats with an agent (or all agents): id, title, when last used.","inputSchema":)"
        R"({"properties":{"agent":{"type":"string"},"limit":{"default":20,"type":"integer"}},"type":)"
        R"("object"},"name":"list_chats"})");
    EXPECT_EQ(json::to_string(at(tools, 3)),
        R"({"description":"The messages of one chat, newest last.","inputSchema":{"properties":{"chat_id":)"
        R"({"type":"string"},"last":{"default":40,"description":"Only the last N messages.","type":)"
        R"("integer"}},"required":["chat_id"],"type":"object"},"name":"read_chat"})");
    // Only the opening words are checked, so the rest of this description can be reworded without
    // touching the test.
    EXPECT_TRUE(at(tools, 1)["description"].as_string()->starts_with("Send a message to one agent"));
}

TEST_F(McpServer, ListAgentsGivesIndentedEntries)
{
    // The arguments are the number 7, not an object; the tool takes none, so it must ignore them.
    // The expected text is JSON within a JSON string, which is why its quotes and line breaks
    // appear escaped.
    auto result = call("list_agents", "7");
    EXPECT_EQ(json::to_string(result),
        R"({"content":[{"text":"[\n  {\n    \"name\": \"Ada\",\n    \"role\": \"Helper\",\n    \"slug\": )"
        R"(\"ada\"\n  },\n  {\n    \"name\": \"Maya\",\n    \"role\": \"Helper\",\n    \"slug\": \"maya\"\n  )"
        R"(}\n]","type":"text"}],"isError":false})");
}

TEST_F(McpServer, ASecondAgentListReadsNoFileAgain)
{
    // SetUp has only just written these files. The waits come before the first call, so that what
    // it reads can be kept for the calls after it.
    test_support::wait_until_settled(paths.account_dir / "secrets.toml");
    test_support::wait_until_settled(paths.account_dir / "agents" / "maya" / "agent.toml");
    auto const first = call("list_agents", "{}");
    // The counters are read after the first call, which may read files, and compared as
    // differences, since they are not tied to this fixture and other tests in the process may have
    // raised them.
    auto const agents_before = agents::load_counts();
    auto const secrets_before = config::secrets_parsed();
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(call("list_agents", "{}"), first);
    EXPECT_EQ(agents::load_counts().looked_at, agents_before.looked_at);
    EXPECT_EQ(agents::load_counts().parsed, agents_before.parsed);
    EXPECT_EQ(config::secrets_parsed(), secrets_before);
}

// A key and the agents as the request finds them, however another program changed them just
// before: the call is served as the server serves it (its head admitted, then the handler), and one
// with nothing changed looks at the account folder's watch once for both.
TEST_F(McpServer, AKeyOrAnAgentChangedCountsFromTheVeryNextCall)
{
    auto const secrets = paths.account_dir / "secrets.toml";
    // The assertion returns only from this lambda, so a failed command is reported but the test
    // goes on with its next line. Going through the shell makes the change come from another
    // process.
    auto const shell
        = [](std::string const& command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; };
    // Single quotes keep blanks and other special characters in the path from the shell; the path
    // itself must hold no single quote.
    auto const quoted = [](std::filesystem::path const& path) { return "'" + path.string() + "'"; };
    // change runs just before the request. slugs is compared only when status is 200, and
    // unchanged marks the steps in which the number of looks is checked.
    struct Step {
        char const* name;
        std::function<void()> change;
        int status;
        std::vector<std::string> slugs;
        bool unchanged;
    };
    // The steps build on one another and cannot be reordered: each starts from the files the one
    // before left. For instance Desk is lost when the file is overwritten with only Phone, stays
    // refused, and returns with the rename, and only then can the agent steps expect 200.
    Step const steps[] = {
        {"first call", [] {}, 200, {"ada", "maya"}, false},
        {"nothing changed", [] {}, 200, {"ada", "maya"}, true},
        {"the key revoked in place by another program",
            [&] { shell("printf 'api_key_Phone = \"phone-key\"\\n' > " + quoted(secrets)); }, 401, {}, false},
        {"refused again", [] {}, 401, {}, true},
        {"given again by another program's rename",
            [&] {
                // The new file is written next to the old one and moved over it, so the name then
                // points to a different file. The earlier step wrote into the existing file, and
                // both kinds of change must be noticed.
                auto const next = paths.account_dir / "secrets.next";
                shell("printf 'api_key_Desk = \"desk-key\"\\n' > " + quoted(next) + " && mv " + quoted(next)
                    + " " + quoted(secrets));
            },
            200, {"ada", "maya"}, false},
        {"an agent added",
            [&] {
                config::AgentSpec spec;
                spec.name = "Noor";
                spec.role = "Helper";
                QLM_MUST(agents::save_spec(paths, "noor", spec));
            },
            200, {"ada", "maya", "noor"}, false},
        {"an agent removed by another program",
            [&] { shell("rm -r " + quoted(paths.account_dir / "agents" / "maya")); }, 200, {"ada", "noor"},
            false},
        {"still as it is", [] {}, 200, {"ada", "noor"}, true},
        {"the key revoked through the node",
            [&] {
                // The function edits the stored secrets in place and returns success. This takes
                // the node's own path for changing keys instead of an outside program.
                QLM_MUST(config::update_secrets(paths.account_dir, [](config::Secrets& kept) -> Result<> {
                    kept.erase("api_key_Desk");
                    return {};
                }));
            },
            401, {}, false},
    };
    for (auto const& step : steps) {
        SCOPED_TRACE(step.name);
        step.change();
        // Read after the change, so that looks made by the change itself are not counted.
        auto const looks_before = config::WatchQueue::looks();
        auto request_ = request(
            "POST", R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"list_agents"}})");
        request_.headers.add("Authorization", "Bearer desk-key");
        auto refused = mcp_server::admit_post(engine, request_);
        // A refusal from the head check is the final answer; the handler runs only when there is
        // none.
        auto answer = refused ? std::move(*refused) : mcp_server::handle_post(engine, request_);
        auto const looks = config::WatchQueue::looks() - looks_before;
        ASSERT_EQ(answer.status, step.status) << answer.body;
        if (step.unchanged) {
            // One look must cover both the key and the agents. It also holds for the step that is
            // refused again, where the request ends at the key.
            EXPECT_EQ(looks, 1u);
        }
        // A refused request has no tool result to parse.
        if (step.status != 200)
            continue;
        std::vector<std::string> slugs;
        // The tool's text is a JSON list inside the JSON reply, so it has to be parsed on its own.
        auto const listed = json::parse(text_of(json_of(answer)["result"]));
        ASSERT_TRUE(listed);
        for (auto const& agent : *listed->as_array())
            slugs.emplace_back(agent["slug"].as_string().value_or(""));
        EXPECT_EQ(slugs, step.slugs);
    }
}

TEST_F(McpServer, ListChatsTakesItsLimitLeniently)
{
    // 23 chats here and one more below make 24, which is above the default limit of 20, so a
    // defaulted limit can be told from a large one.
    for (int i = 0; i < 23; ++i)
        add_chat("maya");
    // Added last, so it must come first when the newest chat is asked for.
    auto const ada_chat = add_chat("ada");
    struct Case {
        char const* arguments;
        std::size_t count;
    };
    // Only a non-negative integer counts as a limit: -1, 2.5, 5.0 and "5" all fall back to 20,
    // while 0 is taken at its word. The largest unsigned 64-bit value must not wrap to a negative
    // one, and gives all 24. An agent that is not text is ignored, so 7 lists everybody's chats,
    // but an unknown slug filters everything out without an error.
    Case const cases[] = {
        {"{}", 20},
        {R"({"limit":0})", 0},
        {R"({"limit":3})", 3},
        {R"({"limit":-1})", 20},
        {R"({"limit":2.5})", 20},
        {R"({"limit":5.0})", 20},
        {R"({"limit":"5"})", 20},
        {R"({"limit":100})", 24},
        {R"({"limit":18446744073709551615})", 24},
        {R"({"agent":"ada"})", 1},
        {R"({"agent":7,"limit":100})", 24},
        {R"({"agent":"ghost"})", 0},
        {"[1,2]", 20},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.arguments);
        auto result = call("list_chats", c.arguments);
        EXPECT_EQ(result["isError"], json::Value(false));
        auto entries = QLM_MUST(json::parse(text_of(result)));
        EXPECT_EQ(entries.as_array()->size(), c.count);
    }
    auto newest = at(QLM_MUST(json::parse(text_of(call("list_chats", R"({"limit":1})")))), 0);
    EXPECT_EQ(newest["chat_id"], json::Value(ada_chat));
    EXPECT_EQ(newest["agent"], json::Value("ada"));
    EXPECT_EQ(newest["title"], json::Value("Chat"));
    // The time comes from the clock, so only its form can be checked.
    EXPECT_TRUE(time::parse_rfc3339(newest["updated_at"].as_string().value_or("")));
    EXPECT_EQ(text_of(call("list_chats", R"({"limit":0})")), "[]");
}

// The chat holds 50 messages: 10 early texts, 10 tool results and 30 late texts. Tool results use
// up places in the count but give no entry, so fewer entries than asked for can come back.
TEST_F(McpServer, ReadChatCountsLastOverEveryMessage)
{
    auto const chat = add_chat("maya");
    for (int i = 0; i < 10; ++i)
        QLM_MUST(
            store::append_text(engine->store, chat, records::Role::user, fmt::format("early {}", i), {}));
    for (int i = 0; i < 10; ++i) {
        records::ToolEvent event {.id = fmt::format("t{}", i),
            .name = "builtin__time__now",
            .input = {},
            .output = "noon",
            .is_error = false};
        QLM_MUST(store::append_tool_result(engine->store, chat, "noon", event));
    }
    for (int i = 0; i < 30; ++i) {
        // Even numbers are the user's and odd ones the assistant's, so the final message, "late
        // 29", is the assistant's.
        auto role = i % 2 ? records::Role::assistant : records::Role::user;
        QLM_MUST(store::append_text(engine->store, chat, role, fmt::format("late {}", i), {}));
    }
    struct Case {
        std::string arguments;
        std::size_t count;
        char const* first;
    };
    // With the default of 40 the window covers the 30 late texts and the 10 tool results, leaving
    // 30 entries from "late 0". With 45 it reaches 5 further back, to "early 5", and leaves 35.
    // With 1000 it takes all 50 and leaves 40. A negative count falls back to the default, and an
    // unknown chat gives an empty list, not an error.
    Case const cases[] = {
        {fmt::format(R"({{"chat_id":"{}"}})", chat), 30, "late 0"},
        {fmt::format(R"({{"chat_id":"{}","last":45}})", chat), 35, "early 5"},
        {fmt::format(R"({{"chat_id":"{}","last":2}})", chat), 2, "late 28"},
        {fmt::format(R"({{"chat_id":"{}","last":-2}})", chat), 30, "late 0"},
        {fmt::format(R"({{"chat_id":"{}","last":1000}})", chat), 40, "early 0"},
        {fmt::format(R"({{"chat_id":"{}","last":0}})", chat), 0, nullptr},
        {R"({"chat_id":"no-such-chat"})", 0, nullptr},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.arguments);
        auto result = call("read_chat", c.arguments);
        EXPECT_EQ(result["isError"], json::Value(false));
        auto entries = QLM_MUST(json::parse(text_of(result)));
        // Stops the test on a wrong size, because the first entry is read next and an empty list
        // has none.
        ASSERT_EQ(entries.as_array()->size(), c.count);
        if (c.first)
            EXPECT_EQ(at(entries, 0)["text"], json::Value(c.first));
        else
            EXPECT_EQ(text_of(result), "[]");
    }
    auto last = QLM_MUST(
        json::parse(text_of(call("read_chat", fmt::format(R"({{"chat_id":"{}","last":1}})", chat)))));
    EXPECT_EQ(at(last, 0)["role"], json::Value("assistant"));
    EXPECT_TRUE(time::parse_rfc3339(at(last, 0)["at"].as_string().value_or("")));
    // Exactly role, at and text: a further member added to the entries fails here.
    EXPECT_EQ(at(last, 0).as_object()->size(), 3U);
}

TEST_F(McpServer, ReadChatWithoutAChatNamesTheMissingArgument)
{
    // A chat exists, so the tool has one it could fall back to, and must still report the missing
    // argument.
    add_chat("maya");
    // Missing, empty, of the wrong type, null, and arguments that are no object all count as no
    // chat_id and get the same message.
    for (auto const* arguments :
        {"{}", R"({"chat_id":""})", R"({"chat_id":7})", R"({"chat_id":null})", "[]"}) {
        SCOPED_TRACE(arguments);
        auto result = call("read_chat", arguments);
        EXPECT_EQ(result["isError"], json::Value(true));
        EXPECT_EQ(text_of(result), "chat_id is needed.");
    }
}

TEST_F(McpServer, AskAgentRefusesWhatItCannotAsk)
{
    struct Case {
        char const* arguments;
        char const* text;
    };
    // The first four rows fail on the arguments themselves, whether a value is empty, of the wrong
    // type or absent. The last two have usable text but name an agent or a chat that does not
    // exist, and get a message about that instead.
    Case const cases[] = {
        {R"({"agent":"maya","message":""})", "agent and message are both needed."},
        {R"({"agent":7,"message":"hi"})", "agent and message are both needed."},
        {R"({"message":"hi"})", "agent and message are both needed."},
        {"[]", "agent and message are both needed."},
        {R"({"agent":"ghost","message":"hi"})", "no such agent: ghost"},
        {R"({"agent":"maya","message":"hi","chat_id":"no-such-chat"})", "no such session"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.arguments);
        auto result = call("ask_agent", c.arguments);
        EXPECT_EQ(result["isError"], json::Value(true));
        EXPECT_EQ(text_of(result), c.text);
        EXPECT_EQ(result.find("structuredContent"), nullptr);
    }
    // No refused call may leave a chat behind, not even the last one, whose agent and message were
    // fine.
    EXPECT_TRUE(QLM_MUST(store::list_sessions(engine->store, std::nullopt)).empty());
}

TEST_F(McpServer, AskAgentStartsAChatTitledByTheKey)
{
    // The reply arrives in two pieces, which must be joined in order into one text, both in the
    // answer and in the stored message.
    provider.on("POST", "/v1/chat/completions")
        .stream(200, {sse_text("Hello "), sse_text("from Maya."), "data: [DONE]\n\n"});
    auto result = call("ask_agent", R"({"agent":"maya","message":"Who are you?"})");
    EXPECT_EQ(result["isError"], json::Value(false));
    EXPECT_EQ(text_of(result), "Hello from Maya.");
    auto const chat_id = std::string(result["structuredContent"]["chat_id"].as_string().value_or(""));
    EXPECT_EQ(result["structuredContent"]["reply"], json::Value("Hello from Maya."));
    // QLM_MUST deals with a failed read; the assertion after it deals with a read that worked but
    // found no chat.
    auto chat = QLM_MUST(store::get_session(engine->store, chat_id));
    ASSERT_TRUE(chat);
    // The title is built from the label of the calling key, here Desk, because call uses post's
    // default key.
    EXPECT_EQ(chat->title, "From Desk");
    EXPECT_EQ(chat->agent, "maya");
    auto messages = QLM_MUST(store::list_messages(engine->store, chat_id));
    ASSERT_EQ(messages.size(), 2U);
    EXPECT_EQ(messages[0].content, "Who are you?");
    EXPECT_EQ(messages[1].content, "Hello from Maya.");
}

TEST_F(McpServer, AskAgentWithAChatIsAnsweredByThatChatsAgent)
{
    // The chat belongs to ada while the arguments name maya, so the two disagree and the chat has
    // to win.
    auto const ada_chat = add_chat("ada");
    // Gives ada a phrase of her own. Finding it in the request sent to the provider shows whose
    // instructions were used, which the reply alone could not.
    put(QLM_MUST(config::agent_dir(paths, "ada")) / "prompt.md", "You are Ada, who counts lakes.");
    provider.on("POST", "/v1/chat/completions").stream(200, {sse_text("Seven."), "data: [DONE]\n\n"});
    auto result = call(
        "ask_agent", fmt::format(R"({{"agent":"maya","message":"How many?","chat_id":"{}"}})", ada_chat));
    EXPECT_EQ(text_of(result), "Seven.");
    EXPECT_EQ(result["structuredContent"]["chat_id"], json::Value(ada_chat));
    auto requests = provider.requests();
    // Has to stop the test, since back() on an empty list is undefined.
    ASSERT_FALSE(requests.empty());
    EXPECT_NE(requests.back().body.find("who counts lakes"), std::string::npos);
    // Continuing a chat keeps its title instead of renaming it after the key, and the single
    // session shows that no second chat was started.
    EXPECT_EQ(QLM_MUST(store::get_session(engine->store, ada_chat))->title, "Chat");
    EXPECT_EQ(QLM_MUST(store::list_sessions(engine->store, std::nullopt)).size(), 1U);
}

TEST_F(McpServer, AskAgentKeepsTextThatCameBeforeAFailure)
{
    // The connection drops after one piece and before the closing [DONE]. Text that already
    // arrived counts as a reply, so the call is a success and still carries structuredContent.
    provider.on("POST", "/v1/chat/completions").stream(200, {sse_text("Half an ans")}).then_drop();
    auto result = call("ask_agent", R"({"agent":"maya","message":"Tell me"})");
    EXPECT_EQ(result["isError"], json::Value(false));
    EXPECT_EQ(text_of(result), "Half an ans");
    EXPECT_NE(result.find("structuredContent"), nullptr);
}

TEST_F(McpServer, AskAgentGivesTheErrorOfATurnWithoutText)
{
    // The provider refuses before any text is streamed, so nothing can be passed on as a reply and
    // the call becomes an error.
    provider.on("POST", "/v1/chat/completions")
        .reply(
            400, R"({"error":{"message":"The model is resting."}})", {{"content-type", "application/json"}});
    auto result = call("ask_agent", R"({"agent":"maya","message":"Tell me"})");
    EXPECT_EQ(result["isError"], json::Value(true));
    // Searches for the provider's message within the text, so other words may stand around it.
    EXPECT_NE(text_of(result).find("The model is resting."), std::string::npos) << text_of(result);
    EXPECT_EQ(result.find("structuredContent"), nullptr);
}

// The entries of the two chat tools, from the records alone.
TEST(McpServerEntries, ChatsAndMessagesAsTheToolsListThem)
{
    // Counts from a fixed second that formats as 15:06:40Z, so at(1) is 15:06:41Z and the expected
    // strings do not depend on the clock.
    auto at = [](int seconds) { return time::TimePoint(std::chrono::seconds(1'750'000'000 + seconds)); };
    std::vector<records::StoreSession> chats;
    for (int i = 0; i < 5; ++i) {
        records::StoreSession chat;
        chat.id = fmt::format("c{}", i);
        chat.agent = "maya";
        chat.title = fmt::format("Chat {}", i);
        chat.updated_at = at(i);
        chats.push_back(chat);
    }
    // The chats go in oldest first, and the first two come out in the same order. The function
    // only cuts the list from the front and does not sort, so its caller has to pass the chats in
    // the order wanted.
    EXPECT_EQ(json::to_string(json::Value(mcp_server::chat_list_entries(chats, 2))),
        R"([{"agent":"maya","chat_id":"c0","title":"Chat 0","updated_at":"2025-06-15T15:06:40Z"},)"
        R"({"agent":"maya","chat_id":"c1","title":"Chat 1","updated_at":"2025-06-15T15:06:41Z"}])");
    EXPECT_EQ(mcp_server::chat_list_entries(chats, 0).size(), 0u);
    // A limit beyond the end gives all five entries.
    EXPECT_EQ(mcp_server::chat_list_entries(chats, 99).size(), 5u);

    auto message = [&](records::Role role, std::string kind, std::string content) {
        records::StoreMessage m;
        m.role = role;
        m.kind = std::move(kind);
        m.content = std::move(content);
        m.created_at = at(0);
        return m;
    };
    // Entries are chosen by kind, not by role or content. Of these four messages only the
    // tool_call is dropped; the text from the tool role stays, and so does the user's empty one.
    std::vector<records::StoreMessage> const messages = {
        message(records::Role::system, "text", "Be brief."),
        message(records::Role::assistant, "tool_call", "{}"),
        message(records::Role::tool, "text", "result"),
        message(records::Role::user, "text", ""),
    };
    EXPECT_EQ(json::to_string(json::Value(mcp_server::message_entries(messages))),
        R"([{"at":"2025-06-15T15:06:40Z","role":"system","text":"Be brief."},)"
        R"({"at":"2025-06-15T15:06:40Z","role":"tool","text":"result"},)"
        R"({"at":"2025-06-15T15:06:40Z","role":"user","text":""}])");
}

} // namespace
} // namespace qlm::api::test
