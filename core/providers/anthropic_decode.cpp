/*
 * Turns the server-sent events of a reply into turn events: text, tool calls, the end with its
 * token counts, or an error. Text deltas take a quick path, and whatever that refuses is parsed in
 * full and sorted by its type. An AnthropicDecoder carries state between events, above all the
 * tool calls whose arguments are still arriving. One decoder therefore belongs to one reply, gets
 * its events in order, and is closed with finish_anthropic_stream.
 */
#include "core/base/text.hpp"
#include "core/json/json.hpp"
#include "core/providers/anthropic.hpp"
#include "core/providers/token_count.hpp"

namespace qlm::providers {

namespace {

std::string text_or_empty(json::Value const& value)
{
    return std::string(value.as_string().value_or(""));
}

// Blank arguments, as for a tool that takes none, become {}. Text that does not parse, such as
// {"path": cut short, is kept whole by raw_arguments() so that arguments_not_json() can recognise
// it later.
json::Value tool_input(std::string const& partial_json)
{
    if (text::trim(partial_json).empty())
        return json::Object {};
    auto parsed = parse_event(partial_json);
    if (!parsed)
        return raw_arguments(partial_json);
    return std::move(*parsed);
}

// Most events of a reply are text deltas. They are read key by key without building the value
// tree; any other shape (another type, a member of an unexpected kind, bad JSON) goes the general
// way, which gives the same answer for everything this one accepts.
bool read_text_delta(std::string_view data, std::vector<records::TurnEvent>& out)
{
    // Nothing is added to out until the whole document was accepted, so a false return leaves
    // nothing to undo before the general way runs.
    json::Reader reader(data);
    if (!reader.begin_map("an object"))
        return false;
    bool first = true;
    bool is_delta = false;
    std::optional<std::string> text;
    std::string_view key;
    int more = 0;
    while ((more = reader.next_key(first, key)) == 1) {
        if (!reader.parse_colon())
            return false;
        if (key == "type") {
            // Looked at where it stands: the type's name is too long to be copied without a heap block.
            std::string_view type;
            if (reader.peek_ws() != '"')
                return false;
            reader.bump();
            if (!reader.parse_str(type))
                return false;
            is_delta = type == "content_block_delta";
        } else if (key == "delta") {
            if (!reader.begin_map("an object"))
                return false;
            bool inner_first = true;
            // If "delta" comes twice the later one counts, so text from the earlier one is
            // dropped.
            text.reset();
            int inner = 0;
            while ((inner = reader.next_key(inner_first, key)) == 1) {
                if (!reader.parse_colon())
                    return false;
                if (key == "text") {
                    std::string value;
                    if (!reader.read_string(value))
                        return false;
                    text = std::move(value);
                } else if (key == "partial_json") {
                    // Tool arguments need the decoder's pending calls, which this function does
                    // not have.
                    return false;
                } else if (!reader.skip_value()) {
                    return false;
                }
            }
            if (inner < 0 || !reader.end_map(true))
                return false;
        } else if (!reader.skip_value()) {
            return false;
        }
    }
    // The keys may come in any order, so type and text are judged together only here, after the
    // last one.
    if (more < 0 || !reader.end_map(true) || !reader.end_document() || !is_delta || !text)
        return false;
    out.push_back(records::TextEvent {std::move(*text)});
    return true;
}

} // namespace

void decode_anthropic_event(
    AnthropicDecoder& decoder, StreamItem const& item, std::vector<records::TurnEvent>& out)
{
    if (decoder.stopped)
        return;
    // A broken transport arrives as an error item. Marking the decoder failed keeps
    // finish_anthropic_stream from adding a second error.
    if (!item) {
        decoder.failed = true;
        out.push_back(records::ErrorEvent {item.error().message()});
        return;
    }
    if (read_text_delta(*item, out))
        return;
    auto parsed = parse_event(*item);
    // An event that cannot be read or is not an object is passed over, and the reply goes on.
    if (!parsed || !parsed->is_object())
        return;
    auto const& event = *parsed;
    auto type = event["type"].as_string();
    if (!type)
        return;
    // An event without a usable index is filed under 0, so the start, deltas and stop of such a
    // block still meet.
    std::uint64_t const index = count_of(event["index"]).value_or(0);

    if (*type == "content_block_delta") {
        auto const& delta = event["delta"];
        if (auto text = delta["text"].as_string()) {
            out.push_back(records::TextEvent {std::string(*text)});
        } else if (auto piece = delta["partial_json"].as_string()) {
            if (auto found = decoder.pending.find(index); found != decoder.pending.end()) {
                // Checked before appending, so the collected text stays within
                // MAX_TOOL_ARGUMENT_BYTES; reaching it exactly is allowed. The error is built
                // before clear(), which destroys the name it reads.
                if (found->second.partial_json.size() + piece->size() > MAX_TOOL_ARGUMENT_BYTES) {
                    out.push_back(tool_call_too_large(found->second.name));
                    decoder.pending.clear();
                    decoder.failed = decoder.stopped = true;
                    return;
                }
                found->second.partial_json.append(*piece);
            }
        }
    } else if (*type == "content_block_start") {
        auto const& block = event["content_block"];
        // Calls are kept by block index, so the pieces of several open calls do not mix. With
        // index 1, the pieces {"a": and 1} are joined and leave as the input {"a":1} at
        // content_block_stop.
        if (block["type"].as_string() == "tool_use")
            decoder.pending.insert_or_assign(
                index, PendingToolUse {text_or_empty(block["id"]), text_or_empty(block["name"]), {}});
    } else if (*type == "content_block_stop") {
        if (auto found = decoder.pending.find(index); found != decoder.pending.end()) {
            // Moved out first, because erase() destroys the entry.
            auto call = std::move(found->second);
            decoder.pending.erase(found);
            out.push_back(records::ToolCallEvent {
                std::move(call.id), std::move(call.name), tool_input(call.partial_json)});
        }
    } else if (*type == "message_start") {
        // The input count comes at the start of the reply and waits in the decoder for the
        // DoneEvent that message_delta produces.
        decoder.input_tokens = count_of(event["message"]["usage"]["input_tokens"]);
    } else if (*type == "message_stop") {
        decoder.done = true;
    } else if (*type == "message_delta") {
        decoder.done = true;
        out.push_back(records::DoneEvent {decoder.input_tokens, count_of(event["usage"]["output_tokens"])});
    } else if (*type == "error") {
        decoder.failed = true;
        auto message = event["error"]["message"].as_string();
        out.push_back(records::ErrorEvent {message ? std::string(*message) : std::string("provider error")});
    }
}

std::vector<records::TurnEvent> decode_anthropic_event(AnthropicDecoder& decoder, StreamItem const& item)
{
    std::vector<records::TurnEvent> out;
    decode_anthropic_event(decoder, item, out);
    return out;
}

void finish_anthropic_stream(AnthropicDecoder& decoder, std::vector<records::TurnEvent>& out)
{
    if (decoder.done || decoder.failed)
        return;
    // Setting done makes a second call add nothing. Calls still pending are dropped without a
    // ToolCallEvent, as their arguments may be incomplete.
    decoder.done = true;
    decoder.pending.clear();
    out.push_back(records::ErrorEvent {ENDED_EARLY});
}

} // namespace qlm::providers
