/*
 * Checks the exact JSON text written for turn events, where type comes first and the members
 * follow in a fixed order. The comparison is on text and not on parsed values, so key order,
 * escaping and explicit nulls all count.
 */
#include "core/records/turn_event.hpp"

#include "core/json/json.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace qlm::records {
namespace {

// Takes the value without checking for a failure, so the text must be valid JSON.
json::Value parsed(char const* text)
{
    return json::parse(text).value();
}

TEST(TurnEventTest, EachKindWritesTypeFirstThenItsMembers)
{
    struct Case {
        char const* name;
        TurnEvent event;
        char const* json;
    };
    // Event members keep their fixed order, but an input value is written with its keys sorted:
    // {"b":1,"a":2} comes out as {"a":2,"b":1}. Missing token counts are written as null instead
    // of being left out, and the largest u64 keeps all its digits.
    Case const cases[] = {
        {"text with a line feed and quotes", TextEvent {"a \"b\"\nc"},
            R"({"type":"text","text":"a \"b\"\nc"})"},
        {"tool call, input in key order", ToolCallEvent {"c1", "read", parsed(R"({"b":1,"a":2})")},
            R"({"type":"tool_call","id":"c1","name":"read","input":{"a":2,"b":1}})"},
        {"tool result ok", ToolResultEvent {"c1", "read", "done", false},
            R"({"type":"tool_result","id":"c1","name":"read","output":"done","is_error":false})"},
        {"tool result failed", ToolResultEvent {"c1", "read", "no", true},
            R"({"type":"tool_result","id":"c1","name":"read","output":"no","is_error":true})"},
        {"done without counts", DoneEvent {}, R"({"type":"done","input_tokens":null,"output_tokens":null})"},
        {"done with counts", DoneEvent {12, 18446744073709551615u},
            R"({"type":"done","input_tokens":12,"output_tokens":18446744073709551615})"},
        {"error", ErrorEvent {"stopped after 30 tool rounds"},
            R"({"type":"error","message":"stopped after 30 tool rounds"})"},
        {"approval", ApprovalEvent {"ap1", "c1", "write", parsed(R"({"path":"x"})")},
            R"({"type":"approval","id":"ap1","tool_id":"c1","name":"write","input":{"path":"x"}})"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Fresh for each case, because the function writes into the caller's string.
        std::string out;
        turn_event_to_json(out, c.event);
        EXPECT_EQ(out, c.json);
    }
}

} // namespace
} // namespace qlm::records
