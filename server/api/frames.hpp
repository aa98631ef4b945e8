#pragma once

#include <string>

#include "core/base/result.hpp"
#include "core/records/turn_event.hpp"
#include "server/http/sse.hpp"

// The event-stream frames of the two streamed answers: the events of a chat turn and the pieces of
// a model pull.
namespace qlm::api {

// One frame holding the compact JSON of the event.
std::string sse_event_frame(records::TurnEvent const& event);

// The body piece of one item of the pull answer: the frames of a piece, or the frame of the
// client's error (its full text).
std::string pull_stream_frames(Result<std::string> const& item);

} // namespace qlm::api
