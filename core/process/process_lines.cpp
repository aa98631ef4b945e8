#include "core/process/process.hpp"

#include "core/base/text.hpp"

namespace qlm {

namespace {

// Where to cut a piece of at most `max` bytes off `line` (longer than `max`): before a UTF-8
// sequence that would straddle the cut, else at `max`.
std::size_t cut_point(std::string_view line, std::size_t max)
{
    for (std::size_t back = 1; back <= 3 && back <= max; ++back) {
        auto c = static_cast<unsigned char>(line[max - back]);
        if ((c & 0xC0) == 0x80)
            continue;
        std::size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
        if (length > back && back < max)
            return max - back;
        return max;
    }
    return max;
}

} // namespace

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
                std::size_t kept = 0;
                std::string_view rest = m_pending;
                while (rest.size() > m_max + 1) {
                    std::size_t cut = cut_point(rest, m_max);
                    emit(OutputLine {text::to_valid_utf8(rest.substr(0, cut)), true});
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
    if (complete && !line.empty() && line.back() == '\r')
        line.remove_suffix(1);
    while (line.size() > m_max) {
        std::size_t cut = cut_point(line, m_max);
        emit(OutputLine {text::to_valid_utf8(line.substr(0, cut)), true});
        line.remove_prefix(cut);
    }
    emit(OutputLine {text::to_valid_utf8(line), false});
}

} // namespace qlm
