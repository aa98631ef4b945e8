/*
 * Cuts a body that arrives in arbitrary pieces into the data of server-sent events. The reader
 * first cuts whole lines from its buffer and pulls another piece only when no event is complete.
 * Lines add to the pending data until a blank line hands it out. The buffer and its two offsets,
 * the first unread byte and the point up to which line ends were searched, are shared with the
 * pulling helper, which moves them together. Once the finished flag is set, no further piece is
 * pulled.
 */
#include "core/providers/sse.hpp"

#include "core/base/text.hpp"
#include "core/json/json_reader.hpp"

#include <charconv>
#include <cstdint>
#include <cstring>
#include <system_error>

namespace qlm::providers {

namespace detail {

// An empty return has two meanings, told apart by `finished`: a piece was added, or the body has
// ended.
std::optional<StreamItem> pull_piece(
    ByteSource& body, std::string& buffer, std::size_t& start, std::size_t& scan, bool& finished)
{
    auto piece = body();
    if (!piece) {
        finished = true;
        return StreamItem(std::unexpect, stream_error(piece.error()));
    }
    if (!*piece) {
        finished = true;
        return std::nullopt;
    }
    // The bytes read already go before the piece comes in, so that only an unfinished line is
    // moved, once a piece; with none, the piece itself becomes the buffer.
    if (start == buffer.size()) {
        buffer = std::move(**piece);
        start = scan = 0;
    } else {
        buffer.erase(0, start);
        // Keeps the search position on the same byte. With start 10 and scan 25, the 15 unread
        // bytes move to the front and scan becomes 15, so they are not searched again. This needs
        // scan >= start, or the subtraction would wrap.
        scan -= start;
        start = 0;
        buffer.append(**piece);
    }
    return std::nullopt;
}

Error stream_error(Error const& cause)
{
    // The kind is carried over, so callers can still tell a timeout from a broken connection.
    return Error(fmt::format("stream error: {}", cause.full_text()), cause.kind());
}

Error too_large_error(std::string_view what)
{
    return Error(
        fmt::format("stream error: {} larger than {} bytes", what, MAX_EVENT_BYTES), ErrorKind::InvalidInput);
}

} // namespace detail

ByteSource body_source(http::Stream stream)
{
    return [stream = std::move(stream)]() mutable { return stream.next_chunk(); };
}

SseReader::SseReader(ByteSource body)
    : m_body(std::move(body))
{
}

SseReader sse_events(ByteSource body)
{
    return SseReader(std::move(body));
}

std::optional<StreamItem> SseReader::next()
{
    while (true) {
        // Cutting comes before pulling because one piece may hold several events, and a pull can
        // block.
        if (auto item = cut_event())
            return item;
        if (m_finished) {
            // The body ended inside an event: what is left is its last line.
            if (m_start < m_buffer.size())
                take_line(std::string_view(m_buffer).substr(m_start));
            m_buffer.clear();
            m_start = m_scan = 0;
            m_event_bytes = 0;
            if (m_has_data)
                return take_data();
            return std::nullopt;
        }
        if (auto error = detail::pull_piece(m_body, m_buffer, m_start, m_scan, m_finished))
            return error;
    }
}

std::optional<StreamItem> SseReader::cut_event()
{
    while (m_start < m_buffer.size()) {
        char const* base = m_buffer.data();
        // The "\n" of a CRLF may arrive in a later piece. Keeping this in a member lets a "\r" end
        // its line at once instead of waiting for the next byte.
        if (m_skip_lf) {
            m_skip_lf = false;
            if (base[m_start] == '\n') {
                ++m_start;
                // If the search position stayed behind, the same "\n" would be found again, in
                // front of the line's start.
                m_scan = std::max(m_scan, m_start);
                continue;
            }
        }
        std::size_t const end = m_buffer.size();
        auto const* lf = static_cast<char const*>(std::memchr(base + m_scan, '\n', end - m_scan));
        std::size_t const lf_at = lf ? static_cast<std::size_t>(lf - base) : end;
        // Searching only up to the "\n" makes the earlier line end win.
        auto const* cr = static_cast<char const*>(std::memchr(base + m_scan, '\r', lf_at - m_scan));
        std::size_t const line_end = cr ? static_cast<std::size_t>(cr - base) : lf_at;
        if (line_end == end) {
            m_scan = end;
            // The unfinished line counts too, so a body without line ends cannot grow the buffer
            // without bound.
            if (m_event_bytes + (end - m_start) > MAX_EVENT_BYTES)
                return too_large();
            return std::nullopt;
        }
        std::string_view line(base + m_start, line_end - m_start);
        m_skip_lf = base[line_end] == '\r';
        // Ignored fields and comments count as well. "data: x" adds 8: seven bytes and one for the
        // line end, even when that is CRLF.
        m_event_bytes += line.size() + 1;
        if (m_event_bytes > MAX_EVENT_BYTES)
            return too_large();
        m_start = m_scan = line_end + 1;
        if (line.empty()) {
            m_event_bytes = 0;
            if (m_has_data)
                return take_data();
            continue;
        }
        take_line(line);
    }
    return std::nullopt;
}

void SseReader::take_line(std::string_view line)
{
    auto const field_value = [&](std::size_t name_size) {
        auto value = line.substr(name_size);
        if (value.starts_with(' '))
            value.remove_prefix(1);
        return value;
    };
    if (line.starts_with("id:")) {
        auto value = field_value(3);
        if (value.find('\0') == std::string_view::npos)
            m_last_event_id.assign(value);
        return;
    }
    if (line.starts_with("retry:")) {
        auto value = field_value(6);
        std::uint64_t millis = 0;
        auto [end, code] = std::from_chars(value.data(), value.data() + value.size(), millis);
        // The whole value must be a number that fits: "3000" is taken, while "3000ms" or an
        // overflow keeps the earlier value.
        if (!value.empty() && code == std::errc() && end == value.data() + value.size())
            m_retry_ms = millis;
        return;
    }
    if (!line.starts_with("data:"))
        return;
    auto value = field_value(5);
    // Tests the flag, not whether the text is empty: "data:" followed by "data: x" gives "\nx".
    if (m_has_data)
        m_data += '\n';
    m_data.append(value);
    m_has_data = true;
}

std::string SseReader::take_data()
{
    m_has_data = false;
    std::string data = std::move(m_data);
    m_data.clear();
    // Checked on the joined event, not on each piece, so a character split between two pieces
    // stays whole.
    if (!text::is_valid_utf8(data))
        data = text::to_valid_utf8(data);
    return data;
}

// Drops the pending data and the buffer, so the next call yields none. After a broken body, by
// contrast, the buffered rest is still handed out.
StreamItem SseReader::too_large()
{
    m_finished = true;
    m_buffer.clear();
    m_start = m_scan = 0;
    m_data.clear();
    m_has_data = false;
    m_event_bytes = 0;
    return StreamItem(std::unexpect, detail::too_large_error("an event"));
}

} // namespace qlm::providers
