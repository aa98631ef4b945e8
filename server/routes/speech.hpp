#pragma once

#include "core/engine/engine.hpp"
#include "server/http/request.hpp"
#include "server/http/response.hpp"

#include <string>
#include <string_view>

// The voice routes: the speech settings with their keys, the speaking service's voices, and
// speaking and transcribing here or on the computer that the settings name.
namespace qlm::api {

using server::http::Request;
using server::http::Response;

// GET /api/speech/config: the speech section and whether hearing and speaking are set up.
Response get_speech_config(engine::SharedEngine const& engine, Request& request);
// POST /api/speech/config: the whole section replaced; keys go into secrets.toml.
Response post_speech_config(engine::SharedEngine const& engine, Request& request);
// GET /api/speech/voices: the voices and models of the chosen speaking service.
Response get_speech_voices(engine::SharedEngine const& engine, Request& request);
// POST /api/speech/speak: audio for a text.
Response post_speech_speak(engine::SharedEngine const& engine, Request& request);
// POST /api/speech/transcribe: the text heard in the recording that is the body.
Response post_speech_transcribe(engine::SharedEngine const& engine, Request& request);

// The text as it is spoken: marks of headings, lists and quotes, "**" and backquotes gone, the
// lines joined by spaces, at most 4,000 characters.
std::string speakable_text(std::string_view text);
// The recording's file extension for its content type.
std::string_view recording_extension(std::string_view content_type);

} // namespace qlm::api
