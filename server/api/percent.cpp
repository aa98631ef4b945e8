/*
 * Decodes percent-encoded text and repairs the result to valid UTF-8; the two public functions
 * differ only in whether "+" is a blank.
 */
#include "server/api/percent.hpp"

#include "core/base/encoding.hpp"
#include "core/base/text.hpp"

namespace qlm::api {

namespace {

std::string decode(std::string_view text, bool plus_is_blank)
{
    auto bytes = encoding::percent_decode(text, plus_is_blank);
    // Checked after decoding, because a character such as "%C3%A9" is complete only as decoded
    // bytes.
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
