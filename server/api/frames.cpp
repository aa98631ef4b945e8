/*
 * Turns single chat-turn events and model-pull items into event-stream text.
 */
#include "server/api/frames.hpp"

namespace qlm::api {

std::string sse_event_frame(records::TurnEvent const& event)
{
    std::string json;
    json.reserve(128);
    records::turn_event_to_json(json, event);
    return server::http::sse_frame(json);
}

std::string pull_stream_frames(Result<std::string> const& item)
{
    // The failure travels as a frame of the stream, not as an error answer with its own status.
    if (!item)
        return pull_error_frame(item.error().full_text());
    return pull_chunk_frames(*item);
}

} // namespace qlm::api
