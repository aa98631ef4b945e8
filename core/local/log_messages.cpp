#include "core/local/local.hpp"

#include "core/base/text.hpp"

#include <string_view>

namespace qlm::local {

namespace {

// "0.05.231.517 E message" gives "message"; a line of another form is its own message.
std::string_view message_of(std::string_view line)
{
    auto first = line.find(' ');
    if (first == 0 || first == std::string_view::npos)
        return line;
    for (char c : line.substr(0, first))
        if (!(c >= '0' && c <= '9') && c != '.')
            return line;
    // Exactly one byte, the level letter, between the two blanks.
    std::size_t second = first + 2;
    if (second >= line.size() || line[second] != ' ')
        return line;
    return text::trim(line.substr(second + 1));
}

} // namespace

std::optional<std::string> next_unseen_log_message(
    std::span<std::string const> lines, std::size_t& position, std::set<std::string>& seen)
{
    while (position < lines.size()) {
        auto message = message_of(text::trim(lines[position]));
        ++position;
        if (seen.emplace(message).second)
            return std::string(message);
    }
    return std::nullopt;
}

} // namespace qlm::local
