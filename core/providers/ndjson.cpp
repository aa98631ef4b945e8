/*
 * Cuts a streamed body into lines and hands them out one at a time, trimmed and as valid UTF-8.
 * next() first looks for a complete line in the buffer and pulls another piece from the body only
 * when there is none. m_start marks where the current line begins and m_scan where the search for
 * its end goes on, so bytes already searched are not searched again.
 */
#include "core/base/text.hpp"
#include "core/json/json_reader.hpp"
#include "core/providers/sse.hpp"

#include <cstring>

namespace qlm::providers {

namespace {

std::string clean_line(std::string_view bytes)
{
    if (text::is_valid_utf8(bytes))
        return std::string(text::trim(bytes));
    auto decoded = text::to_valid_utf8(bytes);
    return std::string(text::trim(decoded));
}

} // namespace

NdjsonReader::NdjsonReader(ByteSource body)
    : m_body(std::move(body))
{
}

NdjsonReader ndjson_lines(ByteSource body)
{
    return NdjsonReader(std::move(body));
}

std::optional<StreamItem> NdjsonReader::next()
{
    while (true) {
        while (m_scan < m_buffer.size()) {
            char const* base = m_buffer.data();
            auto const* lf
                = static_cast<char const*>(std::memchr(base + m_scan, '\n', m_buffer.size() - m_scan));
            if (!lf) {
                m_scan = m_buffer.size();
                break;
            }
            auto const at = static_cast<std::size_t>(lf - base);
            // Cleaned only once the line is whole, so a character split between two pieces is not
            // taken for invalid UTF-8.
            auto line = clean_line(std::string_view(base + m_start, at - m_start));
            m_start = m_scan = at + 1;
            if (!line.empty())
                return line;
        }
        if (m_buffer.size() - m_start > MAX_EVENT_BYTES) {
            // With m_finished set and the buffer emptied, the call after this error reports the
            // end.
            m_finished = true;
            m_buffer.clear();
            m_start = m_scan = 0;
            return StreamItem(std::unexpect, detail::too_large_error("a line"));
        }
        if (m_finished) {
            // The last line may come without its newline.
            auto rest = std::string_view(m_buffer).substr(m_start);
            auto line = clean_line(rest);
            m_buffer.clear();
            m_start = m_scan = 0;
            if (!line.empty())
                return line;
            return std::nullopt;
        }
        if (auto error = detail::pull_piece(m_body, m_buffer, m_start, m_scan, m_finished))
            return error;
    }
}

} // namespace qlm::providers
