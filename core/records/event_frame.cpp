/*
 * Wraps payloads as event-stream frames, either one turn event as JSON or the lines of a model
 * pull. Each item of a pull takes the chunk path or the error path. Nothing is kept between calls.
 */
#include "core/records/event_frame.hpp"

#include "core/base/json_writer.hpp"
#include "core/base/text.hpp"

namespace qlm::records {
namespace {

constexpr std::string_view DATA = "data: ";
constexpr std::string_view END = "\n\n";

bool is_blank(std::string_view line)
{
    for (char32_t c : text::scalars(line))
        if (!text::is_white_space(c))
            return false;
    return true;
}

} // namespace

std::string sse_event_frame(TurnEvent const& event)
{
    std::string json;
    json.reserve(128);
    turn_event_to_json(json, event);
    std::string frame;
    // The JSON is written first so that the frame can be sized exactly.
    frame.reserve(DATA.size() + json.size() + END.size());
    frame.append(DATA).append(json).append(END);
    return frame;
}

std::string pull_chunk_frames(std::string_view chunk)
{
    std::string decoded = text::to_valid_utf8(chunk);
    std::string_view rest = decoded;
    std::string out;
    while (!rest.empty()) {
        std::size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        if (end == std::string_view::npos) {
            rest = {};
        } else {
            rest.remove_prefix(end + 1);
            // Done before the blank test: "a\r\n\r\nb" gives two frames, "a" and "b", as the
            // middle line is empty by then.
            if (line.ends_with('\r'))
                line.remove_suffix(1);
        }
        if (is_blank(line))
            continue;
        out.append(DATA).append(line).append(END);
    }
    return out;
}

std::string pull_error_frame(std::string_view text)
{
    std::string out(DATA);
    out.append("{\"error\": ");
    // Written as a JSON string, line feeds in the text are escaped and cannot end the frame early.
    json::append_string(out, text);
    out.append(" }").append(END);
    return out;
}

std::string pull_stream_frames(Result<std::string> const& item)
{
    if (!item)
        return pull_error_frame(item.error().full_text());
    return pull_chunk_frames(*item);
}

} // namespace qlm::records
