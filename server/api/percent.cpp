#include "server/api/percent.hpp"

#include "core/base/text.hpp"

#include <optional>

namespace qlm::api {

namespace {

std::optional<unsigned> hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return static_cast<unsigned>(c - '0');
    if (c >= 'a' && c <= 'f')
        return static_cast<unsigned>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F')
        return static_cast<unsigned>(c - 'A' + 10);
    return std::nullopt;
}

std::string decode(std::string_view text, bool plus_is_blank)
{
    std::string bytes;
    bytes.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char const c = text[i];
        if (c == '%' && text.size() - i >= 3) {
            auto const high = hex_digit(text[i + 1]);
            auto const low = hex_digit(text[i + 2]);
            if (high && low) {
                bytes += static_cast<char>(*high * 16 + *low);
                i += 2;
                continue;
            }
        }
        bytes += plus_is_blank && c == '+' ? ' ' : c;
    }
    if (text::is_valid_utf8(bytes))
        return bytes;
    return text::to_valid_utf8(bytes);
}

} // namespace

std::string percent_decode(std::string_view text)
{
    return decode(text, false);
}

std::string form_decode(std::string_view text)
{
    return decode(text, true);
}

} // namespace qlm::api
