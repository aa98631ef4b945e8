#pragma once

#include <string>
#include <string_view>

#include "core/base/result.hpp"
#include "core/records/turn_event.hpp"

// Server-sent-event frames of the two streamed answers: the events of a chat turn and the progress
// of a model pull. A frame is "data: ", a payload without line feeds, and two line feeds; no other
// event-stream field is ever written.
namespace qlm::records {

// One frame holding the compact JSON of the event.
std::string sse_event_frame(TurnEvent const& event);

// The frames of one chunk of the pull answer: the chunk decoded as UTF-8 (ill-formed bytes become
// U+FFFD), one frame per line that is not blank, each line as received without its line end. A
// chunk is handled by itself: a line cut between two chunks gives two frames.
std::string pull_chunk_frames(std::string_view chunk);

// The frame of a transport error: data: {"error": "<text as a JSON string>" }, with those spaces.
std::string pull_error_frame(std::string_view text);

// The body piece of one item of the pull answer: the frames of a chunk, or the frame of the
// client's error (its full text).
std::string pull_stream_frames(Result<std::string> const& item);

} // namespace qlm::records
