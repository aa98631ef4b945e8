// A stand-in for llama.cpp's llama-server, installed by tests as runtime/llama/llama-server and
// scripted through fake-llama.json in its working folder (the runtime folder):
//
//     {"runs": [{"lines": ["0.01.000.000 E out of memory"], "exit": 1}, {"health": [503, 200]}],
//      "chat": [{"pieces": ["Hel", "lo"]}, {"status": 500, "message": "Jinja Exception: ..."}]}
//
// Each start takes the next run (the last one repeats): "lines" go to standard error first, then
// the program ends with "exit" when it is given; otherwise, after "delay_ms", it serves /health
// with the statuses of "health" in turn (the last repeats; 200 when none; 503 while the file
// "health_gate" names is missing) and
// /v1/chat/completions with the answers of "chat" in turn: text pieces as an event stream when the
// request asks for one, else as one JSON completion, or an error status with llama-server's error
// body; an answer with "first_after_ms" comes that long after the request, as a model's first
// token comes once it has read the prompt. Until /health has answered 200 once, the model is still
// loading and a chat is answered 503, as llama-server answers it. Every start appends its
// arguments and process id to fake-llama-starts.jsonl and every chat request its body to
// fake-llama-requests.jsonl, writing llama-server's lines for a request. A taken port ends it as
// llama-server ends. --version and --list-devices answer at once. It ends when its parent has
// ended.
#include "core/json/json.hpp"
#include "tests/fakes/fake_http_server.hpp"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

namespace {

using namespace qlm;

constexpr char SCRIPT[] = "fake-llama.json";
constexpr char STARTS[] = "fake-llama-starts.jsonl";
constexpr char REQUESTS[] = "fake-llama-requests.jsonl";
constexpr unsigned short DEFAULT_PORT = 7791;

std::string read_text(char const* path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::size_t count_lines(char const* path)
{
    auto const text = read_text(path);
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

void append_line(char const* path, std::string const& line)
{
    std::ofstream out(path, std::ios::binary | std::ios::app);
    out << line << '\n';
}

// The entry at `index` of a list, the last one past its end; none for an empty or missing list.
json::Value const* nth(json::Value const& value, std::string_view key, std::size_t index)
{
    auto const* list = value.is_object() ? value.find(key) : nullptr;
    auto const* array = list ? list->as_array() : nullptr;
    if (!array || array->empty())
        return nullptr;
    return &(*array)[std::min(index, array->size() - 1)];
}

std::string chunk(json::Object delta, std::optional<std::string> finish = std::nullopt)
{
    json::Object choice {{"delta", std::move(delta)}, {"index", 0}};
    choice.insert_or_assign("finish_reason", finish ? json::Value(*finish) : json::Value());
    return "data: " + json::to_string(json::Object {{"choices", json::Array {std::move(choice)}}}) + "\n\n";
}

fakes::FakeReply chat_answer(json::Value const* script, json::Value const& request)
{
    auto const status = script && script->find("status") ? script->find("status")->as_u64().value_or(200) : 200;
    if (status != 200) {
        auto const* message = script->find("message");
        json::Object error {{"code", status}, {"message", message ? *message : json::Value("")},
            {"type", status == 400 ? "exceed_context_size_error" : "server_error"}};
        return {static_cast<int>(status), json::to_string(json::Object {{"error", std::move(error)}}),
            {{"content-type", "application/json"}}};
    }
    std::vector<std::string> pieces;
    if (auto const* list = script ? script->find("pieces") : nullptr; list && list->as_array()) {
        for (auto const& piece : *list->as_array())
            pieces.emplace_back(piece.as_string().value_or(""));
    } else {
        pieces = {"Hello"};
    }
    // As llama-server: only a request that asks for a stream gets one.
    auto const* stream = request.is_object() ? request.find("stream") : nullptr;
    if (!stream || *stream != json::Value(true)) {
        std::string whole;
        for (auto const& piece : pieces)
            whole += piece;
        json::Object message {{"content", whole}, {"role", "assistant"}};
        json::Object choice {{"finish_reason", "stop"}, {"index", 0}, {"message", std::move(message)}};
        return {200,
            json::to_string(json::Object {{"choices", json::Array {std::move(choice)}}, {"object", "chat.completion"}}),
            {{"content-type", "application/json"}}};
    }
    std::string body;
    for (auto const& piece : pieces)
        body += chunk(json::Object {{"content", piece}});
    body += chunk(json::Object {}, "stop");
    body += "data: [DONE]\n\n";
    return {200, std::move(body), {{"content-type", "text/event-stream"}}};
}

} // namespace

int main(int argc, char** argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    for (auto const& arg : args) {
        if (arg == "--version") {
            std::cout << "version: 1 (fake)" << std::endl;
            return 0;
        }
        if (arg == "--list-devices") {
            std::cout << "Available devices:" << std::endl;
            return 0;
        }
    }
    unsigned short port = DEFAULT_PORT;
    for (std::size_t i = 0; i + 1 < args.size(); ++i) {
        if (args[i] == "--port")
            port = static_cast<unsigned short>(std::stoi(args[i + 1]));
    }

    auto const script = json::parse(read_text(SCRIPT)).value_or(json::Value(json::Object {}));
    auto const start = count_lines(STARTS);
    json::Array logged;
    for (auto const& arg : args)
        logged.push_back(json::Value(arg));
    append_line(STARTS, json::to_string(json::Object {{"args", std::move(logged)}, {"pid", ::getpid()}}));
    json::Value const run = nth(script, "runs", start) ? *nth(script, "runs", start) : json::Value(json::Object {});

    if (auto const* lines = run.find("lines"); lines && lines->as_array()) {
        for (auto const& line : *lines->as_array())
            std::cerr << line.as_string().value_or("") << '\n';
        std::cerr.flush();
    }
    if (auto const* code = run.find("exit"))
        return static_cast<int>(code->as_u64().value_or(1));
    if (auto const* delay = run.find("delay_ms"))
        std::this_thread::sleep_for(std::chrono::milliseconds(delay->as_u64().value_or(0)));

    fakes::FakeHttpServer server(port);
    if (server.port() == 0) {
        std::cerr << "0.00.000.000 E couldn't bind HTTP server socket, hostname: 127.0.0.1, port: " << port
                  << std::endl;
        return 1;
    }
    auto loaded = std::make_shared<std::atomic<bool>>(false);
    auto chats = std::make_shared<std::atomic<std::size_t>>(0);
    auto record = std::make_shared<std::mutex>();
    // Shared, not copied: the fake server copies a handler for every request it answers.
    auto chat_script = std::make_shared<json::Value const>(script);
    server.on("POST", "/v1/chat/completions").handle([chat_script, chats, record, loaded](fakes::RecordedRequest const& request) {
        if (!loaded->load())
            return fakes::FakeReply {503, R"({"error":{"code":503,"message":"Loading model","type":"unavailable_error"}})",
                {{"content-type", "application/json"}}};
        {
            std::lock_guard lock(*record);
            append_line(REQUESTS, request.body);
            // What llama-server writes for every request, so the runner's log fills as it does.
            std::cerr << "srv  params_from_: Chat format: Content-only\n"
                         "slot launch_slot_: id  0 | task 0 | processing task\n"
                         "slot      release: id  0 | task 0 | stop processing: n_tokens = 12, truncated = 0\n"
                         "srv  log_server_r: request: POST /v1/chat/completions 127.0.0.1 200"
                      << std::endl;
        }
        auto body = json::parse(request.body).value_or(json::Value());
        auto const* answer = nth(*chat_script, "chat", chats->fetch_add(1));
        if (auto const* after = answer ? answer->find("first_after_ms") : nullptr)
            std::this_thread::sleep_for(std::chrono::milliseconds(after->as_u64().value_or(0)));
        return chat_answer(answer, body);
    });
    // The server already listens: /health is served last, so that once it answers 200 the chat is
    // served too, however late this thread runs.
    auto health_polls = std::make_shared<std::atomic<std::size_t>>(0);
    server.on("GET", "/health").handle([run, health_polls, loaded](fakes::RecordedRequest const&) {
        // Still loading until the test lets it finish.
        if (auto const* gate = run.find("health_gate"); gate && !std::ifstream(std::string(gate->as_string().value_or(""))))
            return fakes::FakeReply {503, R"({"error":"Loading model"})", {{"content-type", "application/json"}}};
        auto const* status = nth(run, "health", health_polls->fetch_add(1));
        int const code = status ? static_cast<int>(status->as_u64().value_or(200)) : 200;
        if (code == 200)
            loaded->store(true);
        return fakes::FakeReply {code, code == 200 ? R"({"status":"ok"})" : R"({"error":"Loading model"})",
            {{"content-type", "application/json"}}};
    });
    std::cerr << "0.00.100.000 I main: server is listening on http://127.0.0.1:" << port << std::endl;
    // A node that ends without stopping its runners must not leave the fixed port taken for the
    // next test: the fake ends once it has been handed to another parent.
    auto const parent = ::getppid();
    while (::getppid() == parent)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return 0;
}
