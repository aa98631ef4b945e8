/*
 * Appends one turn event to a string as a JSON object. turn_event_to_json opens the object and
 * writes the type name found through the variant's index, then std::visit picks the MemberWriter
 * overload that adds the other members before the object is closed. They share one writer by
 * reference, so members land in the order of the calls.
 */
#include "core/records/turn_event.hpp"

#include "core/json/json_writer.hpp"

#include <iterator>

namespace qlm::records {
namespace {

// Writes the key in both cases, so a reader can tell an unknown count (null) from a count of 0.
void write_count(json::CompactWriter& writer, std::string_view key, std::optional<std::uint64_t> count)
{
    writer.key(key);
    if (count)
        writer.u64(*count);
    else
        writer.null();
}

// A new alternative in TurnEvent needs an overload here, or the std::visit below does not compile.
struct MemberWriter {
    json::CompactWriter& writer;

    void text(std::string_view key, std::string_view value)
    {
        writer.key(key);
        writer.string(value);
    }

    void operator()(TextEvent const& event) { text("text", event.text); }
    void operator()(ToolCallEvent const& event)
    {
        text("id", event.id);
        text("name", event.name);
        writer.key("input");
        writer.value(event.input);
    }
    void operator()(ToolResultEvent const& event)
    {
        text("id", event.id);
        text("name", event.name);
        text("output", event.output);
        writer.key("is_error");
        writer.boolean(event.is_error);
    }
    void operator()(DoneEvent const& event)
    {
        write_count(writer, "input_tokens", event.input_tokens);
        write_count(writer, "output_tokens", event.output_tokens);
    }
    void operator()(ErrorEvent const& event) { text("message", event.message); }
    void operator()(ApprovalEvent const& event)
    {
        text("id", event.id);
        text("tool_id", event.tool_id);
        text("name", event.name);
        writer.key("input");
        writer.value(event.input);
    }
};

} // namespace

std::string_view turn_event_type(TurnEvent const& event)
{
    static constexpr std::string_view TYPES[]
        = {"text", "tool_call", "tool_result", "done", "error", "approval"};
    // Catches a changed number of alternatives but not a changed order: the names must follow the
    // variant, as index 3 is DoneEvent and "done".
    static_assert(std::size(TYPES) == std::variant_size_v<TurnEvent>);
    return TYPES[event.index()];
}

void turn_event_to_json(std::string& out, TurnEvent const& event)
{
    json::CompactWriter writer(out);
    writer.begin_object();
    writer.key("type");
    writer.string(turn_event_type(event));
    std::visit(MemberWriter {writer}, event);
    writer.end_object();
}

} // namespace qlm::records
