/*
 * Turns the data of server-sent events into turn events, one chunk at a time. Plain text goes out
 * at once by a fast reader, while tool calls arrive in fragments and gather in the ChunkDecoder
 * until a finish reason or "[DONE]" releases them. The done event waits for "[DONE]" or the end of
 * the body, because token counts may still follow the finish reason. Feed one decoder the chunks
 * of a single reply in order, then call finish_openai_stream once.
 */
#include "core/base/ids.hpp"
#include "core/base/text.hpp"
#include "core/json/json.hpp"
#include "core/providers/openai.hpp"
#include "core/providers/token_count.hpp"

#include <algorithm>

namespace qlm::providers {

namespace {

// "call_" and 32 hexadecimal digits, for a call the service sent without an id.
std::string new_call_id()
{
    auto uuid = ids::new_uuid_v4();
    std::erase(uuid, '-');
    return "call_" + uuid;
}

// Sends the gathered calls in ascending index, the order of the map, whatever order their first
// fragments came in. Clearing the map afterwards lets both a finish reason and a later "[DONE]"
// call this without sending a call twice.
void flush_pending(ChunkDecoder& decoder, std::vector<records::TurnEvent>& out)
{
    for (auto& [index, call] : decoder.pending) {
        // No arguments at all is a call without any; arguments that are not JSON are handed on as
        // received, so that the tool is not run on an empty input.
        auto input = text::trim(call.arguments).empty() ? json::Value(json::Object {})
                                                        : parse_event(call.arguments).value_or(json::Value());
        // Null here means the text did not parse, or was the JSON word null itself. A cut-off
        // {"a":1 therefore goes on as raw text.
        if (input.is_null() && !text::trim(call.arguments).empty())
            input = raw_arguments(std::move(call.arguments));
        out.push_back(records::ToolCallEvent {
            call.id.empty() ? new_call_id() : std::move(call.id), std::move(call.name), std::move(input)});
    }
    decoder.pending.clear();
}

// Most chunks carry a piece of text and nothing else. They are read key by key without building
// the value tree; anything else (errors, usage, tool calls, a finish reason, repeated keys, bad
// JSON) goes the general way, which gives the same answer for everything this one accepts.
bool read_text_chunk(std::string_view data, std::vector<records::TurnEvent>& out)
{
    // Nothing is added to out until the whole document has been accepted. A false return thus
    // leaves no trace, and the general way can read the same chunk again without doubling its
    // text.
    json::Reader reader(data);
    std::optional<std::string> content;
    bool seen_choices = false;
    bool ok = json::read_members(reader, [&](std::string_view key) {
        if (key == "error" || key == "usage")
            return false;
        if (key != "choices")
            return reader.skip_value();
        if (seen_choices || !reader.begin_seq("an array"))
            return false;
        seen_choices = true;
        bool first = true;
        int more = 0;
        std::size_t index = 0;
        while ((more = reader.next_element(first)) == 1) {
            // Only the first choice is read, as in the general way; the others are checked for
            // form and passed over.
            if (index++ > 0) {
                if (!reader.skip_value())
                    return false;
                continue;
            }
            bool seen_delta = false;
            bool choice_ok = json::read_members(reader, [&](std::string_view choice_key) {
                if (choice_key == "finish_reason") {
                    // Of the JSON values only null starts with n, so a real finish reason is left
                    // to the general way, which has to release the tool calls.
                    if (reader.peek_ws() != 'n')
                        return false;
                    return reader.skip_value();
                }
                if (choice_key != "delta")
                    return reader.skip_value();
                if (seen_delta)
                    return false;
                seen_delta = true;
                return json::read_members(reader, [&](std::string_view delta_key) {
                    if (delta_key == "tool_calls" || (delta_key == "content" && content))
                        return false;
                    if (delta_key != "content")
                        return reader.skip_value();
                    std::string text;
                    // A null content is not a string and fails here, which sends the chunk the
                    // general way.
                    if (!reader.read_string(text))
                        return false;
                    content = std::move(text);
                    return true;
                });
            });
            // A choice without a delta is not taken as a text chunk.
            if (!choice_ok || !seen_delta)
                return false;
        }
        return more == 0 && index > 0 && reader.end_seq(true);
    });
    if (!ok || !seen_choices || !reader.end_document())
        return false;
    if (content && !content->empty())
        out.push_back(records::TextEvent {std::move(*content)});
    return true;
}

} // namespace

void decode_openai_chunk(ChunkDecoder& decoder, StreamItem const& item, std::vector<records::TurnEvent>& out)
{
    if (decoder.stopped)
        return;
    if (!item) {
        decoder.failed = true;
        out.push_back(records::ErrorEvent {item.error().message()});
        return;
    }
    // Only a short text can be the end marker; trimming every chunk would cost more than reading it.
    if (item->size() < 64 && text::trim(*item) == "[DONE]") {
        // A repeated end marker must not produce a second done event.
        if (decoder.done)
            return;
        decoder.done = true;
        flush_pending(decoder, out);
        out.push_back(records::DoneEvent {decoder.input_tokens, decoder.output_tokens});
        return;
    }
    if (read_text_chunk(*item, out))
        return;
    auto parsed = parse_event(*item);
    // A chunk that is not a JSON object is skipped and the stream goes on.
    if (!parsed || !parsed->is_object())
        return;
    auto const& chunk = *parsed;

    if (auto const* error = chunk.find("error")) {
        decoder.failed = true;
        auto message = (*error)["message"].as_string();
        out.push_back(records::ErrorEvent {message ? std::string(*message) : std::string("provider error")});
    }
    // Read before the choices are looked at, since the chunk with the counts may have an empty
    // choices array and would return early below.
    if (auto const* usage = chunk.find("usage"); usage && !usage->is_null()) {
        decoder.input_tokens = count_of((*usage)["prompt_tokens"]);
        decoder.output_tokens = count_of((*usage)["completion_tokens"]);
    }
    auto const* choices = chunk["choices"].as_array();
    if (!choices || choices->empty())
        return;
    auto const& choice = (*choices)[0];
    auto const& delta = choice["delta"];
    if (auto content = delta["content"].as_string(); content && !content->empty())
        out.push_back(records::TextEvent {std::string(*content)});
    if (auto const* calls = delta["tool_calls"].as_array()) {
        for (auto const& entry : *calls) {
            // Fragments with the same index build one call, and a missing index counts as 0.
            // Arguments {"p": and then 1} for index 0 become {"p":1}.
            auto const index = count_of(entry["index"]).value_or(0);
            auto& pending = decoder.pending[index];
            if (!entry.is_object())
                continue;
            // An id replaces the earlier one, while name and arguments grow by appending.
            if (auto id = entry["id"].as_string())
                pending.id = std::string(*id);
            auto const& function = entry["function"];
            if (auto name = function["name"].as_string())
                pending.name.append(*name);
            if (auto arguments = function["arguments"].as_string()) {
                // Checked before appending, so the kept arguments never exceed the limit; reaching
                // it exactly is allowed.
                if (pending.arguments.size() + arguments->size() > MAX_TOOL_ARGUMENT_BYTES) {
                    // The event has to be made before the map is cleared, because pending refers
                    // to an entry in it.
                    out.push_back(tool_call_too_large(pending.name));
                    decoder.pending.clear();
                    // failed keeps finish_openai_stream from adding a second error, and stopped
                    // makes every later item be ignored.
                    decoder.failed = decoder.stopped = true;
                    return;
                }
                pending.arguments.append(*arguments);
            }
        }
    }
    if (auto reason = choice["finish_reason"].as_string();
        reason && (*reason == "stop" || *reason == "length" || *reason == "tool_calls")) {
        // Other reasons release nothing here: their calls wait for "[DONE]". The done event is not
        // sent yet either, so that later token counts can still be in it.
        decoder.finished = true;
        flush_pending(decoder, out);
    }
}

void finish_openai_stream(ChunkDecoder& decoder, std::vector<records::TurnEvent>& out)
{
    // Either the closing event went out already or an error took its place.
    if (decoder.done || decoder.failed)
        return;
    decoder.done = true;
    if (decoder.finished) {
        out.push_back(records::DoneEvent {decoder.input_tokens, decoder.output_tokens});
        return;
    }
    // Without a finish reason the arguments may be cut short, so the calls are dropped and not
    // handed on to be run.
    decoder.pending.clear();
    out.push_back(records::ErrorEvent {ENDED_EARLY});
}

std::vector<records::TurnEvent> decode_openai_chunk(ChunkDecoder& decoder, StreamItem const& item)
{
    std::vector<records::TurnEvent> out;
    decode_openai_chunk(decoder, item, out);
    return out;
}

} // namespace qlm::providers
