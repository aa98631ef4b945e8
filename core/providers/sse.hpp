#pragma once

#include "core/base/result.hpp"
#include "core/http/http_client.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

// The two framings model services stream in: server-sent events and JSON lines. The readers only
// cut bytes into texts (one per event or line); a broken body becomes one "stream error: {}" item,
// after which only what is already buffered is handed out.
namespace qlm::providers {

// The pieces of an answer body: bytes, none at the end, or the error that broke it.
using ByteSource = std::move_only_function<Result<std::optional<std::string>>()>;
ByteSource body_source(http::Stream stream);

// One event's data or one line, or the stream error.
using StreamItem = Result<std::string>;

// An event or a line larger than this ends the stream with a stream error.
inline constexpr std::size_t MAX_EVENT_BYTES = 32 * 1024 * 1024;

// Server-sent events. An event ends at the first blank line, whatever its line ends (CRLF, LF or
// CR, mixed as they come); its "data:" lines, one leading space dropped, are joined with "\n".
// Events without data lines yield nothing. A body that ends inside an event yields what it has.
// The "id" and "retry" fields are kept for a client that resumes the stream.
class SseReader {
public:
    explicit SseReader(ByteSource body);
    // None once the body has ended and the buffer is used up.
    std::optional<StreamItem> next();

    // The latest "id" field read so far (empty until one comes; an id holding NUL is passed over).
    std::string const& last_event_id() const { return m_last_event_id; }
    // The latest "retry" field of ASCII digits only, in milliseconds.
    std::optional<std::uint64_t> retry_ms() const { return m_retry_ms; }

private:
    // Takes complete lines out of the buffer until an event with data is complete, or an error.
    std::optional<StreamItem> cut_event();
    void take_line(std::string_view line);
    std::string take_data();
    StreamItem too_large();

    ByteSource m_body;
    std::string m_buffer;
    std::size_t m_start = 0; // first byte not yet cut
    std::size_t m_scan = 0; // no line end between m_start and this
    std::string m_data;
    bool m_has_data = false;
    bool m_skip_lf = false; // the last line ended with "\r": a "\n" right after belongs to it
    std::size_t m_event_bytes = 0;
    bool m_finished = false;
    std::string m_last_event_id;
    std::optional<std::uint64_t> m_retry_ms;
};

// JSON lines: each non-empty line, decoded and trimmed of white space.
class NdjsonReader {
public:
    explicit NdjsonReader(ByteSource body);
    std::optional<StreamItem> next();

private:
    ByteSource m_body;
    std::string m_buffer;
    std::size_t m_start = 0;
    std::size_t m_scan = 0; // no "\n" before this
    bool m_finished = false;
};

SseReader sse_events(ByteSource body);
NdjsonReader ndjson_lines(ByteSource body);

namespace detail {
// Pulls the next piece of a body behind the unread bytes of `buffer` (from `start`), which move to
// its front; an error sets `finished` and becomes the stream error item.
std::optional<StreamItem> pull_piece(
    ByteSource& body, std::string& buffer, std::size_t& start, std::size_t& scan, bool& finished);
Error stream_error(Error const& cause);
Error too_large_error(std::string_view what);
} // namespace detail

} // namespace qlm::providers
