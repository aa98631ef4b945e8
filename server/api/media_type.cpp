/*
 * Decides whether a Content-Type value names JSON, working on views of the text without copying
 * it. The form is checked first, from the allowed characters through type and subtype to the
 * parameters. The names are compared only once the whole value is known to be well formed, so a
 * JSON type with malformed parameters is still refused.
 */
#include "server/api/media_type.hpp"

#include <cstddef>

namespace qlm::api {

namespace {

bool is_token_char(char c)
{
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
        return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Lower-cases only a, so b has to be given in lower case, as the callers' literals are.
bool equals_ignoring_case(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i];
        if (x >= 'A' && x <= 'Z')
            x = static_cast<char>(x - 'A' + 'a');
        if (x != b[i])
            return false;
    }
    return true;
}

// Reads token characters from `at`; how many there were.
std::size_t token_length(std::string_view text, std::size_t at)
{
    std::size_t end = at;
    while (end < text.size() && is_token_char(text[end]))
        ++end;
    return end - at;
}

// The parameters after the ";" that follows the subtype: name=value pairs separated by ";", the
// value a token or a quoted string, blanks allowed before a name and after a quoted value.
bool parameters_well_formed(std::string_view text, std::size_t at)
{
    while (at < text.size()) {
        while (at < text.size() && text[at] == ' ')
            ++at;
        // Blanks after the last ";" are accepted, so "application/json; " is well formed.
        if (at == text.size())
            return true;
        std::size_t const name = token_length(text, at);
        // A name needs at least one character and its "=" directly after it.
        if (name == 0 || at + name >= text.size() || text[at + name] != '=')
            return false;
        at += name + 1;
        if (at < text.size() && text[at] == '"') {
            ++at;
            while (at < text.size() && text[at] != '"') {
                auto const c = static_cast<unsigned char>(text[at]);
                if (c < 0x20 || c == 0x7F)
                    return false;
                ++at;
            }
            if (at == text.size())
                return false;
            ++at;
            while (at < text.size() && text[at] == ' ')
                ++at;
        } else {
            // The token may be empty: "a=" passes with length 0.
            at += token_length(text, at);
        }
        if (at == text.size())
            return true;
        if (text[at] != ';')
            return false;
        ++at;
    }
    return true;
}

} // namespace

bool is_json_media_type(std::string_view value)
{
    for (char c : value) {
        auto const byte = static_cast<unsigned char>(c);
        if (byte != '\t' && (byte < 0x20 || byte > 0x7E))
            return false;
    }
    std::size_t const type_length = token_length(value, 0);
    if (type_length == 0 || type_length == value.size() || value[type_length] != '/')
        return false;
    std::size_t const subtype_at = type_length + 1;
    std::size_t const subtype_length = token_length(value, subtype_at);
    std::size_t const after = subtype_at + subtype_length;
    if (subtype_length == 0)
        return false;
    // With "application/json;x=1", after is 16 and the parameters are read from 17. A blank before
    // the ";" is refused, because the character at after must be the ";" itself.
    if (after < value.size() && (value[after] != ';' || !parameters_well_formed(value, after + 1)))
        return false;

    if (!equals_ignoring_case(value.substr(0, type_length), "application"))
        return false;
    std::string_view const subtype = value.substr(subtype_at, subtype_length);
    if (equals_ignoring_case(subtype, "json"))
        return true;
    // In "vnd.api+json" the last "+" is at 7 and "json" follows it; "json+xml" fails, since only
    // the part after the "+" counts.
    auto const plus = subtype.rfind('+');
    return plus != std::string_view::npos && equals_ignoring_case(subtype.substr(plus + 1), "json");
}

} // namespace qlm::api
