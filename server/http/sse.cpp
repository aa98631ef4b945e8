#include "server/http/sse.hpp"

#include "core/base/text.hpp"
#include "core/json/json_writer.hpp"

namespace qlm::server::http {

std::string sse_frame(std::string_view payload)
{
    std::string frame;
    frame.reserve(payload.size() + 8);
    append_sse_frame(frame, payload);
    return frame;
}

void append_sse_frame(std::string& frames, std::string_view payload)
{
    frames += "data: ";
    frames += payload;
    frames += "\n\n";
}

Response event_stream(BodyProducer frames)
{
    return Response::streamed(
        200, {{"content-type", "text/event-stream"}, {"cache-control", "no-cache"}}, std::move(frames));
}

} // namespace qlm::server::http

namespace qlm::api {

server::http::Response sse_response(ChannelReceiver<json::Value> progress)
{
    // Progress comes seldom: each value stays a piece of its own.
    return server::http::event_stream(server::http::detail::channel_body(
        std::move(progress), [](ChannelReceiver<json::Value>& from) -> std::optional<std::string> {
            auto value = from.recv();
            if (!value)
                return std::nullopt;
            std::string payload;
            json::write_compact(payload, *value);
            return server::http::sse_frame(payload);
        }));
}

std::string pull_chunk_frames(std::string_view piece)
{
    std::string const text = text::to_valid_utf8(piece);
    std::string frames;
    std::string_view rest = text;
    while (!rest.empty()) {
        auto const feed = rest.find('\n');
        std::string_view line = rest.substr(0, feed);
        rest = feed == std::string_view::npos ? std::string_view() : rest.substr(feed + 1);
        if (feed != std::string_view::npos && line.ends_with('\r'))
            line.remove_suffix(1);
        if (text::trim(line).empty())
            continue;
        frames += "data: ";
        frames += line;
        frames += "\n\n";
    }
    return frames;
}

std::string pull_error_frame(std::string_view error_text)
{
    std::string frame = "data: {\"error\": ";
    json::append_string(frame, error_text);
    frame += " }\n\n";
    return frame;
}

} // namespace qlm::api
