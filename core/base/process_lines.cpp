/*
 * Cuts a byte stream that arrives in arbitrary chunks into lines and hands each to a callback as
 * valid UTF-8. An unfinished line waits in m_pending until a later feed brings its newline or
 * finish gives it out at the end of the stream. A line over the limit goes out in pieces, flagged
 * true on each piece but the last. Cutting works on the raw bytes and conversion follows, so the
 * pieces don't depend on how the input was chunked.
 */
#include "core/base/process.hpp"

namespace qlm {

namespace {

    constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";

    // Where to cut a piece of at most `max` bytes off `line` (longer than `max`): before a UTF-8
    // sequence that would straddle the cut, else at `max`.
    std::size_t cut_point(std::string_view line, std::size_t max)
    {
        // Looks back for the lead byte of the last sequence before the cut. With max 4 and "abc"
        // followed by a two-byte character, back is 1 and the length 2 reaches past the cut, so
        // the cut moves to 3.
        for (std::size_t back = 1; back <= 3 && back <= max; ++back) {
            auto c = static_cast<unsigned char>(line[max - back]);
            if ((c & 0xC0) == 0x80)
                continue;
            std::size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
            // The test back < max keeps the cut above 0; a cut of 0 would take nothing off and the
            // callers' loops would not end.
            if (length > back && back < max)
                return max - back;
            return max;
        }
        return max;
    }

} // namespace

namespace detail {

    std::string utf8_lossy(std::string_view bytes)
    {
        std::string out;
        out.reserve(bytes.size());
        std::size_t i = 0;
        std::size_t const n = bytes.size();
        while (i < n) {
            auto c = static_cast<unsigned char>(bytes[i]);
            if (c < 0x80) {
                std::size_t end = i + 1;
                while (end < n && static_cast<unsigned char>(bytes[end]) < 0x80)
                    ++end;
                out.append(bytes.substr(i, end - i));
                i = end;
                continue;
            }
            // The well-formed sequences: the lead byte gives the length and the range allowed for
            // the second byte (which excludes overlong forms, surrogates and values past U+10FFFF).
            std::size_t length = 0;
            unsigned char low = 0x80;
            unsigned char high = 0xBF;
            if (c >= 0xC2 && c <= 0xDF) {
                length = 2;
            } else if (c == 0xE0) {
                length = 3;
                low = 0xA0;
            } else if (c == 0xED) {
                length = 3;
                high = 0x9F;
            } else if (c >= 0xE1 && c <= 0xEF) {
                length = 3;
            } else if (c == 0xF0) {
                length = 4;
                low = 0x90;
            } else if (c >= 0xF1 && c <= 0xF3) {
                length = 4;
            } else if (c == 0xF4) {
                length = 4;
                high = 0x8F;
            }
            if (length == 0) {
                out += REPLACEMENT;
                ++i;
                continue;
            }
            // A broken sequence costs one replacement for its whole well-formed beginning: E2 82
            // 41 gives one replacement, then "A", because the byte that failed is read afresh.
            std::size_t good = 1;
            while (good < length && i + good < n) {
                auto next = static_cast<unsigned char>(bytes[i + good]);
                unsigned char lo = good == 1 ? low : 0x80;
                unsigned char hi = good == 1 ? high : 0xBF;
                if (next < lo || next > hi)
                    break;
                ++good;
            }
            if (good == length)
                out.append(bytes.substr(i, length));
            else
                out += REPLACEMENT;
            i += good;
        }
        return out;
    }

} // namespace detail

// A limit of 0 becomes 1, since cut_point would answer 0 for it and the cutting would never
// advance.
LineSplitter::LineSplitter(std::size_t max_line_bytes)
    : m_max(max_line_bytes == 0 ? 1 : max_line_bytes)
{
}

void LineSplitter::feed(std::string_view bytes, std::function<void(OutputLine)> const& emit)
{
    while (!bytes.empty()) {
        auto newline = bytes.find('\n');
        if (newline == std::string_view::npos) {
            m_pending.append(bytes);
            // One byte more than the limit is kept back: it may be the "\r" of a "\r\n", and
            // cutting before knowing would make the pieces depend on the chunking.
            if (m_pending.size() > m_max + 1) {
                // With m_max 4, "abcdef" sends out "abcd" and keeps "ef", while "abcde" is kept
                // whole. The erase waits until after the loop because rest views m_pending.
                std::size_t kept = 0;
                std::string_view rest = m_pending;
                while (rest.size() > m_max + 1) {
                    std::size_t cut = cut_point(rest, m_max);
                    emit(OutputLine {detail::utf8_lossy(rest.substr(0, cut)), true});
                    rest.remove_prefix(cut);
                    kept += cut;
                }
                m_pending.erase(0, kept);
            }
            return;
        }
        std::string_view line = bytes.substr(0, newline);
        bytes.remove_prefix(newline + 1);
        if (m_pending.empty()) {
            emit_pieces(line, true, emit);
        } else {
            m_pending.append(line);
            emit_pieces(m_pending, true, emit);
            m_pending.clear();
        }
    }
}

void LineSplitter::finish(std::function<void(OutputLine)> const& emit)
{
    if (m_pending.empty())
        return;
    emit_pieces(m_pending, false, emit);
    m_pending.clear();
}

void LineSplitter::emit_pieces(
    std::string_view line, bool complete, std::function<void(OutputLine)> const& emit)
{
    // Dropped before the length is tested, so a line of exactly m_max bytes ending in "\r\n" stays
    // in one piece. At the end of the stream a last "\r" has no newline after it and stays in the
    // text.
    if (complete && !line.empty() && line.back() == '\r')
        line.remove_suffix(1);
    while (line.size() > m_max) {
        std::size_t cut = cut_point(line, m_max);
        emit(OutputLine {detail::utf8_lossy(line.substr(0, cut)), true});
        line.remove_prefix(cut);
    }
    emit(OutputLine {detail::utf8_lossy(line), false});
}

} // namespace qlm
