#pragma once

#include "core/json/json_value.hpp"
#include "core/threads/channel.hpp"
#include "server/http/response.hpp"

#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

// Event-stream answers: frames of the form "data: {payload}\n\n" and nothing else (no event
// names, ids, retry values, comments or keep-alive frames).
namespace qlm::server::http {

// "data: " + payload + "\n\n". The payload must hold no line feed; compact JSON never does.
std::string sse_frame(std::string_view payload);
// The same frame put at the end of `frames`.
void append_sse_frame(std::string& frames, std::string_view payload);

// Status 200 with, in this order, content-type "text/event-stream" and cache-control "no-cache",
// and a body made by `frames`.
Response event_stream(BodyProducer frames);

namespace detail {

// A body whose pieces `next_piece` takes from the channel; the channel is closed when the client
// goes away or the server stops.
template <typename T, typename NextPiece>
BodyProducer channel_body(ChannelReceiver<T> receiver, NextPiece next_piece)
{
    return [receiver = std::move(receiver), next_piece = std::move(next_piece)](
               std::stop_token const& stop) mutable -> Result<std::optional<std::string>> {
        std::stop_callback close_on_stop(stop, [&receiver] { receiver.close(); });
        return next_piece(receiver);
    };
}

} // namespace detail

// One frame per value received from the channel, `serialise` turning the value into its payload.
// The frames of all the values waiting when the next piece is asked for make that one piece, in
// their order, so that a sender faster than the client costs one write per batch rather than one
// per value; a value that comes alone still goes out at once. The body ends once every sender is
// gone and the channel is drained. When the client goes away (or the server stops) the channel is
// closed, so the senders' next sends fail with ErrorKind::Closed: that is how the work learns that
// nobody listens.
template <typename T, typename Serialise>
BodyProducer channel_frames(ChannelReceiver<T> receiver, Serialise serialise)
{
    return detail::channel_body(std::move(receiver),
        [serialise = std::move(serialise)](ChannelReceiver<T>& from) -> std::optional<std::string> {
            auto values = from.recv_batch();
            if (values.empty())
                return std::nullopt;
            std::string frames;
            for (auto const& value : values)
                append_sse_frame(frames, serialise(value));
            return frames;
        });
}

} // namespace qlm::server::http

namespace qlm::api {

// The event-stream answer of a progress channel: one frame per value, each a body piece of its own,
// the value written as compact JSON (object members in ascending name order).
server::http::Response sse_response(ChannelReceiver<json::Value> progress);

// The frames made from one piece of a model-pull answer, all in one body piece: the piece read as
// UTF-8 (invalid sequences become U+FFFD), cut at line feeds (a carriage return right before one
// goes with it), lines that are empty or only white space skipped, one frame per other line with
// the line unchanged. Nothing is carried over to the next piece; no line gives an empty text.
std::string pull_chunk_frames(std::string_view piece);

// The frame for a failed read of the model-pull answer: "data: {\"error\": " + the error text
// written as a JSON string + " }\n\n", with its two spaces.
std::string pull_error_frame(std::string_view error_text);

} // namespace qlm::api
