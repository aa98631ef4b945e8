// A tool server that speaks MCP over its standard input and output, for the client's tests.
//
//   fake_mcp_stdio [--pages N] [--fail-page N] [--exit-at-once] [--not-mcp] [--silent]
//                  [--count-starts FILE]
//
// --silent reads every request and answers none.
//
// Its tools: echo (text: "echo: " and the message), two_texts, image, structured, empty, is_error,
// rpc_error (a JSON-RPC error), sample (asks the client for `method`, sampling/createMessage
// unless given, and answers with the client's error, or its result when there is no error), hang (never
// answers), env (the value of the variable named by `name`), args (the command-line arguments). With --pages
// the listing is cut into N pages.
#include "core/json/json.hpp"

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

namespace json = qlm::json;

namespace {

// The arguments without the program name, filled by main before it reads any request; the args
// tool answers with them.
std::vector<std::string> g_args;

// Messages are framed by line ends. The flush is needed because output to a pipe is buffered, and
// the client would otherwise wait for a reply that has not left the process.
void send(json::Value const& message)
{
    std::cout << json::to_string(message) << '\n' << std::flush;
}

json::Value text_block(std::string text)
{
    return json::Object {{"type", "text"}, {"text", std::move(text)}};
}

json::Value result_of(json::Array content)
{
    return json::Object {{"content", std::move(content)}};
}

// The order is fixed, since the pages of tools/list are cut from it by index.
std::vector<json::Value> all_tools()
{
    std::vector<json::Value> tools;
    // Every tool shows this same schema, also those that read other arguments, such as `method`
    // for sample and `name` for env.
    auto schema = json::Object {
        {"type", "object"}, {"properties", json::Object {{"message", json::Object {{"type", "string"}}}}}};
    for (char const* name : {"echo", "two_texts", "image", "structured", "empty", "is_error", "rpc_error",
             "sample", "hang", "env", "args"}) {
        json::Object tool {{"name", name}, {"inputSchema", schema}};
        // One tool is listed without a description, so that a client meets that case too.
        if (std::string(name) != "empty")
            tool.insert_or_assign("description", std::string("The ") + name + " tool.");
        tools.push_back(std::move(tool));
    }
    return tools;
}

// Reads lines until the response with this id arrives.
json::Value wait_for_response(std::string const& id)
{
    // Whatever else arrives meanwhile is dropped unanswered, requests included. An id that is a
    // number never matches, as only strings are compared. When the input ends first, the whole
    // process exits with 0.
    std::string line;
    while (std::getline(std::cin, line)) {
        auto message = json::parse(line);
        if (message && (*message)["id"].as_string() == id)
            return *message;
    }
    std::exit(0);
}

// Gives the result object of a tools/call, or null for a name without a branch here, which main
// turns into a JSON-RPC error.
json::Value call(json::Value const& params)
{
    std::string name(params["name"].as_string().value_or(""));
    auto const& arguments = params["arguments"];
    if (name == "echo") {
        // A call without a `message` string gets the placeholder: {"message":"hi"} gives "echo:
        // hi", while {} gives "echo: (no arguments)".
        std::string message(arguments["message"].as_string().value_or("(no arguments)"));
        if (!arguments.is_object())
            message = "(no arguments)";
        return result_of({text_block("echo: " + message)});
    }
    // The outer spaces and line ends are sent as they are, so a test can see what the client makes
    // of them.
    if (name == "two_texts")
        return result_of({text_block("  a"), text_block("b\n\n")});
    if (name == "image")
        return result_of({text_block("look"),
            json::Object {{"type", "image"}, {"data", "iVBORw0KGgo="}, {"mimeType", "image/png"}}});
    if (name == "structured")
        return json::Object {{"content", json::Array {}}, {"structuredContent", json::Object {{"sum", 5}}}};
    if (name == "empty")
        return json::Object {{"content", json::Array {}}};
    // The failure is reported inside a normal result, unlike rpc_error, whose reply has `error` in
    // place of `result`.
    if (name == "is_error")
        return json::Object {{"content", json::Array {text_block("it went wrong")}}, {"isError", true}};
    if (name == "sample") {
        std::string method(arguments["method"].as_string().value_or("sampling/createMessage"));
        // This request goes out while the client still waits for its own tools/call. The fixed id
        // is enough because the wait blocks, so there is never a second one open.
        send(json::Object {{"jsonrpc", "2.0"}, {"id", "s1"}, {"method", method},
            {"params", json::Object {{"messages", json::Array {}}, {"maxTokens", 10}}}});
        auto answer = wait_for_response("s1");
        auto const* error = answer.find("error");
        // An error wins over a result, and its whole JSON goes into the text.
        std::string text = json::to_string(error ? *error : answer["result"]);
        return result_of({text_block("client said " + text)});
    }
    if (name == "env") {
        std::string variable(arguments["name"].as_string().value_or(""));
        char const* value = std::getenv(variable.c_str());
        // The prefix keeps a variable that is set but empty ("set:") apart from one that is
        // missing ("unset").
        return result_of({text_block(value ? std::string("set:") + value : std::string("unset"))});
    }
    if (name == "args") {
        std::string joined;
        for (auto const& arg : g_args)
            joined += (joined.empty() ? "" : " ") + arg;
        return result_of({text_block(joined)});
    }
    // rpc_error ends here, as do unknown names.
    return json::Value();
}

} // namespace

// Reads the options, then answers requests one at a time, in the order they come, until the input
// ends.
int main(int argc, char** argv)
{
    int pages = 1;
    // Counted from 1, so 0 fails no page.
    int fail_page = 0;
    bool silent = false;
    // Options act in the order given: --count-starts records the start only when it comes before
    // --exit-at-once or --not-mcp, which return immediately. The value after an option is not
    // skipped, so it is also kept in g_args and looked at as an argument itself.
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        g_args.push_back(arg);
        if (arg == "--pages" && i + 1 < argc)
            pages = std::atoi(argv[i + 1]);
        else if (arg == "--fail-page" && i + 1 < argc)
            fail_page = std::atoi(argv[i + 1]);
        else if (arg == "--silent")
            silent = true;
        else if (arg == "--exit-at-once")
            return 0;
        else if (arg == "--not-mcp") {
            std::cout << "hello, I am not a tool server\n" << std::flush;
            return 0;
        } else if (arg == "--count-starts" && i + 1 < argc)
            std::ofstream(argv[i + 1], std::ios::app) << "start\n";
    }
    auto tools = all_tools();

    std::string line;
    while (std::getline(std::cin, line)) {
        auto message = json::parse(line);
        // A message without an id is a notification and one without a method is a response;
        // neither may be answered. With --silent the lines are still read, so the process keeps
        // running until its input closes.
        if (silent || !message || !message->find("id") || !message->find("method"))
            continue;
        // Sent back just as it came, number or string, so that the client can match the reply.
        auto id = (*message)["id"];
        std::string method((*message)["method"].as_string().value_or(""));
        json::Object reply {{"jsonrpc", "2.0"}, {"id", id}};
        if (method == "initialize") {
            reply.insert_or_assign("result",
                json::Object {{"protocolVersion", "2025-06-18"},
                    {"capabilities", json::Object {{"tools", json::Object {}}}},
                    {"serverInfo", json::Object {{"name", "fake"}, {"version", "1"}}}});
        } else if (method == "tools/list") {
            // The cursor is the page's index from 0 as decimal text, and a request without one
            // gets the first page.
            int page = 0;
            if (auto cursor = (*message)["params"]["cursor"].as_string())
                page = std::atoi(std::string(*cursor).c_str());
            // With --fail-page 2 the request with cursor "1" fails, after the first page was
            // listed normally.
            if (page + 1 == fail_page) {
                reply.insert_or_assign("error", json::Object {{"code", -32000}, {"message", "page broke"}});
                send(reply);
                continue;
            }
            // Rounds up so that no tool is left over: 11 tools in 3 pages give 13 / 3 = 4 per
            // page, listed as 4, 4 and 3. With 5 pages it is 3 per page, and the last page is
            // empty.
            std::size_t per = (tools.size() + pages - 1) / pages;
            json::Array listed;
            for (std::size_t i = page * per; i < tools.size() && i < (page + 1) * per; ++i)
                listed.push_back(tools[i]);
            json::Object result {{"tools", std::move(listed)}};
            // The last page carries no cursor, which ends the listing: of 3 pages, the first names
            // "1", the second "2", the third none.
            if (page + 1 < pages)
                result.insert_or_assign("nextCursor", std::to_string(page + 1));
            reply.insert_or_assign("result", std::move(result));
        } else if (method == "tools/call") {
            std::string name((*message)["params"]["name"].as_string().value_or(""));
            // Only this call stays unanswered; the loop reads on and serves later requests.
            if (name == "hang")
                continue;
            // For sample this reads further lines from standard input itself before it returns.
            auto result = call((*message)["params"]);
            if (result.is_null())
                reply.insert_or_assign("error",
                    json::Object {{"code", -32602}, {"message", "Invalid arguments for tool " + name}});
            else
                reply.insert_or_assign("result", std::move(result));
        } else {
            reply.insert_or_assign("error", json::Object {{"code", -32601}, {"message", "Method not found"}});
        }
        send(reply);
    }
    return 0;
}
