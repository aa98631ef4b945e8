/*
 * Gives turn tests a working engine on scratch folders, with a local HTTP server playing the model
 * service. The free functions build streamed reply bodies in the service's wire format, for a test
 * to have the server send. Setting up writes the config, creates the engine from it, then saves an
 * agent and opens a chat for that agent. After a turn, a test can look at the events it sent, the
 * messages in the store and the request bodies the server received.
 */
#pragma once

#include "core/engine/turn/turn.hpp"
#include "core/json/json.hpp"
#include "core/store/store.hpp"
#include "tests/fakes/fake_http_server.hpp"
#include "tests/support/last_holder.hpp"
#include "tests/support/scratch.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace qlm::engine::test {

// One OpenAI-compatible chunk of a streamed reply.
inline std::string chunk(json::Value delta, std::optional<std::string> finish = {})
{
    // finish_reason is left out altogether unless given, so a chunk in the middle of a reply does
    // not look like its end.
    json::Object choice {{"delta", std::move(delta)}, {"index", 0}};
    if (finish)
        choice.insert_or_assign("finish_reason", *finish);
    // The blank line ends the server-sent event. A delta of {"content":"Hi"} becomes data:
    // {"choices":[{"delta":{"content":"Hi"},"index":0}]} followed by two newlines.
    return "data: "
        + json::to_string(json::Value(json::Object {{"choices", json::Array {std::move(choice)}}})) + "\n\n";
}

// One event per piece, then an empty delta with the reason "stop" and the [DONE] line. Two pieces
// make four events; an empty list still makes a complete reply with no text.
inline std::string text_reply(std::vector<std::string> const& pieces)
{
    std::string body;
    for (auto const& piece : pieces)
        body += chunk(json::Object {{"content", piece}});
    return body + chunk(json::Object {}, "stop") + "data: [DONE]\n\n";
}

// A reply with some text and one tool call.
inline std::string tool_reply(
    std::string const& text, std::string const& id, std::string const& name, json::Value const& input)
{
    std::string body;
    if (!text.empty())
        body += chunk(json::Object {{"content", text}});
    // The arguments travel as JSON text inside a JSON string, as this protocol has it, so the
    // input is serialised here and once more, escaped, within the chunk.
    json::Object call {{"function", json::Object {{"arguments", json::to_string(input)}, {"name", name}}},
        {"id", id}, {"index", 0}, {"type", "function"}};
    body += chunk(json::Object {{"tool_calls", json::Array {std::move(call)}}});
    return body + chunk(json::Object {}, "tool_calls") + "data: [DONE]\n\n";
}

// An Engine whose provider "fake" is an OpenAI-compatible service on 127.0.0.1 and whose provider
// "down" is one that refuses connections; the agent maya may use the files of shared/.
class TurnFixture : public testing::Test {
protected:
    // The order matters: the config must be on disk before the engine is created from these paths,
    // and the agent is saved before a chat is opened under its id.
    void SetUp() override
    {
        std::filesystem::create_directories(shared());
        // The folder's path is pasted into a quoted TOML string, so it must not contain a quote or
        // a backslash. The server's address is read here, so the server must already be up; it is
        // a member and so built before SetUp runs.
        test_support::put(dir.path() / "config.toml",
            "[node]\nid = \"me\"\nname = \"Desk\"\n[media]\ndefaults_fixed = true\n[tools]\nroots = [\""
                + shared().string() + "\"]\n[providers.fake]\nkind = \"openai_compat\"\nbase_url = \""
                + server.url("/v1")
                + "\"\nlocality = \"cloud\"\nmodels = [\"m\"]\n[providers.down]\nkind = "
                  "\"openai_compat\"\nbase_url = \"http://127.0.0.1:1/v1\"\nlocality = \"cloud\"\nmodels = "
                  "[\"m\"]\n");
        engine = QLM_MUST(engine::create(paths));
        config::AgentSpec spec;
        spec.name = "Maya";
        spec.tools = {"builtin:files"};
        agent = QLM_MUST(agents::save_spec(paths, "maya", spec, "You plan kitchens."));
        chat
            = QLM_MUST(store::create_session(engine->store, "maya", std::nullopt, "New chat", {"fake", "m"}));
    }

    // Outside the data root, which no tool reaches.
    std::filesystem::path shared() const { return elsewhere.path() / "shared"; }

    // Every event up to the end of the turn; approvals are answered with `allow`.
    std::vector<records::TurnEvent> drain(TurnEvents events, bool allow = true)
    {
        std::vector<records::TurnEvent> all;
        while (auto event = events.recv()) {
            // The pointer looks into the event, so the approval is answered before the event is
            // moved into the list. The turn waits for that answer, and without it the loop would
            // not get to the end.
            if (auto const* approval = std::get_if<records::ApprovalEvent>(&*event)) {
                auto slot = take_approval(*engine, approval->id);
                EXPECT_TRUE(slot.has_value());
                if (slot)
                    // A turn that stopped waiting fails its own checks.
                    (void)slot->send(allow);
            }
            all.push_back(std::move(*event));
        }
        return all;
    }

    std::vector<std::string> types(std::vector<records::TurnEvent> const& events) const
    {
        std::vector<std::string> out;
        for (auto const& event : events)
            out.emplace_back(records::turn_event_type(event));
        return out;
    }

    // Reads the chat back from the store, so it shows what was saved, not what was sent as events.
    std::vector<records::StoreMessage> messages() const
    {
        return QLM_MUST(store::list_messages(engine->store, chat.id));
    }

    // Counts from zero in order of arrival; at() throws if the server got fewer requests than
    // that.
    json::Value request(std::size_t n) const { return QLM_MUST(json::parse(server.requests().at(n).body)); }

    // The order of the members matters. The paths are built from dir, so dir comes first, and the
    // engine is declared after the server and the folders so that it is destroyed before them.
    fakes::FakeHttpServer server;
    test_support::TempDir dir;
    test_support::TempDir elsewhere;
    config::DataPaths paths {dir.path(), dir.path()};
    test_support::LastHolder<engine::Engine> engine;
    agents::AgentEntry agent;
    records::StoreSession chat;
};

} // namespace qlm::engine::test
