#pragma once

#include "core/json/json.hpp"
#include "tests/fakes/fake_http_server.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

// An OpenAI-compatible chat service on 127.0.0.1 that answers each model from a script of its own,
// so that every agent of a test (each with its own model) gets its own replies in order, however
// the turns of several agents interleave:
//
//     ScriptedOpenAi service;
//     service.script("boss", {openai_calls({{"t1", "builtin__team__delegate", input}}),
//     openai_text("Done")}); service.script("helper", {openai_text("420")});
//     ... base_url = service.url() ...
//     service.requests("boss")   // the request bodies the boss's model got, in order
//
// A model with no reply left answers 500, which fails the turn that asked. A held model answers
// only once the test opens it: `open_once_asked` waits until the model is asked, then lets it
// answer, so that what the asking route writes next meets what the test does at once.
// Needs qlm_json.
namespace qlm::fakes {

struct OpenAiCall {
    std::string id;
    std::string name;
    json::Value input;
};

inline std::string openai_chunk(json::Value delta, std::optional<std::string> finish = {})
{
    json::Object choice {{"delta", std::move(delta)}, {"index", 0}};
    if (finish)
        choice.insert_or_assign("finish_reason", *finish);
    return "data: "
        + json::to_string(json::Value(json::Object {{"choices", json::Array {std::move(choice)}}})) + "\n\n";
}

// A streamed reply of text only.
inline std::string openai_text(std::string const& text)
{
    return openai_chunk(json::Object {{"content", text}}) + openai_chunk(json::Object {}, "stop")
        + "data: [DONE]\n\n";
}

// A streamed reply with some text (none when empty) and these tool calls.
inline std::string openai_calls(std::vector<OpenAiCall> const& calls, std::string const& text = {})
{
    std::string body;
    if (!text.empty())
        body += openai_chunk(json::Object {{"content", text}});
    json::Array deltas;
    for (std::size_t i = 0; i < calls.size(); ++i)
        deltas.push_back(json::Object {
            {"function",
                json::Object {{"arguments", json::to_string(calls[i].input)}, {"name", calls[i].name}}},
            {"id", calls[i].id}, {"index", static_cast<std::uint64_t>(i)}, {"type", "function"}});
    body += openai_chunk(json::Object {{"tool_calls", std::move(deltas)}});
    return body + openai_chunk(json::Object {}, "tool_calls") + "data: [DONE]\n\n";
}

// A reply that sends some text and then the service's error in the stream.
inline std::string openai_error(std::string const& text, std::string const& message)
{
    return openai_chunk(json::Object {{"content", text}}) + "data: "
        + json::to_string(json::Value(json::Object {{"error", json::Object {{"message", message}}}}))
        + "\n\n";
}

class ScriptedOpenAi {
public:
    ScriptedOpenAi()
    {
        m_server.on("POST", "/v1/chat/completions").handle([state = m_state](RecordedRequest const& request) {
            return state->answer(request);
        });
    }

    // "http://127.0.0.1:PORT/v1", the base_url of an openai_compat provider.
    std::string url() const { return m_server.url("/v1"); }

    // Adds replies to the model's script.
    void script(std::string const& model, std::vector<std::string> replies)
    {
        std::lock_guard lock(m_state->mutex);
        auto& script = m_state->scripts[model];
        script.insert(script.end(), replies.begin(), replies.end());
    }

    // The model's replies wait until it is opened.
    void hold(std::string const& model)
    {
        std::lock_guard lock(m_state->mutex);
        m_state->gates.try_emplace(model, Gate {std::make_shared<Signal>(), std::make_shared<Signal>()});
    }
    // Waits until a held model has been asked, then lets it answer.
    void open_once_asked(std::string const& model)
    {
        auto const gate = m_state->gate(model);
        ASSERT_TRUE(gate) << "model " << model << " is not held";
        EXPECT_TRUE(gate->asked->wait()) << "model " << model << " was never asked";
        gate->open->notify();
    }

    // The request bodies this model was sent, in order.
    std::vector<json::Value> requests(std::string const& model) const
    {
        std::lock_guard lock(m_state->mutex);
        auto found = m_state->requests.find(model);
        return found == m_state->requests.end() ? std::vector<json::Value> {} : found->second;
    }

    // Replies scripted but not asked for yet, over all models.
    std::size_t unused() const
    {
        std::lock_guard lock(m_state->mutex);
        std::size_t count = 0;
        for (auto const& [model, script] : m_state->scripts)
            count += script.size();
        return count;
    }

private:
    struct Gate {
        std::shared_ptr<Signal> asked;
        std::shared_ptr<Signal> open;
    };

    struct State {
        std::mutex mutex;
        std::map<std::string, std::deque<std::string>> scripts;
        std::map<std::string, std::vector<json::Value>> requests;
        std::map<std::string, Gate> gates;

        std::optional<Gate> gate(std::string const& model)
        {
            std::lock_guard lock(mutex);
            auto const found = gates.find(model);
            return found == gates.end() ? std::nullopt : std::optional(found->second);
        }

        FakeReply answer(RecordedRequest const& request)
        {
            auto body = json::parse(request.body);
            EXPECT_TRUE(body) << request.body;
            std::string model(body ? (*body)["model"].as_string().value_or("") : "");
            if (auto const held = gate(model)) {
                held->asked->notify();
                EXPECT_TRUE(held->open->wait()) << "model " << model << " was never opened";
            }
            std::lock_guard lock(mutex);
            if (body)
                requests[model].push_back(*body);
            auto& script = scripts[model];
            if (script.empty()) {
                ADD_FAILURE() << "no reply left for model " << model;
                return {500, R"({"error":{"message":"no reply scripted"}})",
                    {{"content-type", "application/json"}}};
            }
            auto reply = std::move(script.front());
            script.pop_front();
            return {200, std::move(reply), {{"content-type", "text/event-stream"}}};
        }
    };

    std::shared_ptr<State> m_state = std::make_shared<State>();
    FakeHttpServer m_server;
};

} // namespace qlm::fakes
