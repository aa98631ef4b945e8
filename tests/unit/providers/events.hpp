/*
 * Helpers shared by the provider tests: they turn reply events into JSON text that can be compared
 * directly, and build messages and an HTTP client with test time limits.
 */
#pragma once

#include "core/json/json.hpp"
#include "core/providers/provider.hpp"
#include "core/records/turn_event.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qlm::providers::testing {

inline std::string event_json(records::TurnEvent const& event)
{
    std::string out;
    records::turn_event_to_json(out, event);
    return out;
}

// Every event of a reply, as compact JSON.
inline std::vector<std::string> drain(ReplyStream& stream)
{
    std::vector<std::string> events;
    // next() waits for the stream, so this returns only when the stream ends.
    while (auto event = stream.next())
        events.push_back(event_json(*event));
    return events;
}

inline json::Value parse_json(std::string const& text)
{
    auto parsed = json::parse(text);
    // A parse failure marks the test as failed but does not stop it; the caller goes on with a
    // default value.
    EXPECT_TRUE(parsed.has_value()) << text;
    return parsed ? std::move(*parsed) : json::Value();
}

inline http::SharedHttp quick_client(std::chrono::milliseconds idle = std::chrono::seconds(20))
{
    http::HttpClient client;
    client.options.connect_timeout = std::chrono::seconds(5);
    client.options.idle_timeout = idle;
    return std::make_shared<http::HttpClient const>(std::move(client));
}

inline ChatMessage message(records::Role role, std::vector<ContentPart> parts)
{
    return ChatMessage {std::move(parts), role};
}

} // namespace qlm::providers::testing
