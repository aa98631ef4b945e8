/*
 * Holds the JSON and error helpers that the reply decoders share. parse_event reads one event and,
 * only when that fails, mends broken surrogate escapes and tries once more. raw_arguments and
 * arguments_not_json are a pair: one wraps tool arguments that did not parse, the other recognises
 * the wrapper.
 */
#include "core/providers/provider.hpp"

#include "core/json/json.hpp"

#include <fmt/format.h>

#include <optional>

namespace qlm::providers {

namespace {

// Gives nothing when fewer than four characters are left or one of them is not a hex digit; 16 can
// mark such a character because real digits end at 15.
std::optional<unsigned> hex4(std::string_view text, std::size_t at)
{
    if (at + 4 > text.size())
        return std::nullopt;
    unsigned value = 0;
    for (std::size_t i = at; i < at + 4; ++i) {
        char c = text[i];
        unsigned digit = c >= '0' && c <= '9' ? unsigned(c - '0')
            : c >= 'a' && c <= 'f'            ? unsigned(c - 'a' + 10)
            : c >= 'A' && c <= 'F'            ? unsigned(c - 'A' + 10)
                                              : 16u;
        if (digit == 16)
            return std::nullopt;
        value = value * 16 + digit;
    }
    return value;
}

bool is_high(unsigned unit)
{
    return unit >= 0xD800 && unit <= 0xDBFF;
}

bool is_surrogate(unsigned unit)
{
    return unit >= 0xD800 && unit <= 0xDFFF;
}

// The text with every "\u" escape of a surrogate that has no partner written as "\ufffd". Only
// escapes are looked at: outside strings valid JSON has no backslash.
std::optional<std::string> without_lone_surrogates(std::string_view data)
{
    std::string out;
    bool changed = false;
    std::size_t copied = 0;
    for (std::size_t at = 0; at + 1 < data.size(); ++at) {
        if (data[at] != '\\')
            continue;
        if (data[at + 1] != 'u') {
            ++at; // an escape of one character, "\\" among them
            continue;
        }
        auto unit = hex4(data, at + 2);
        if (!unit || !is_surrogate(*unit)) {
            at += 1;
            continue;
        }
        // hex4 found four digits, so at + 6 is at most the size and substr cannot throw. A full
        // pair takes 12 characters: 11 are added here and one by the loop.
        if (is_high(*unit) && data.substr(at + 6, 2) == "\\u") {
            if (auto low = hex4(data, at + 8); low && *low >= 0xDC00 && *low <= 0xDFFF) {
                at += 11;
                continue;
            }
        }
        out.append(data.substr(copied, at - copied));
        out += "\\ufffd";
        copied = at + 6;
        at += 5;
        changed = true;
    }
    // With nothing to mend, parse_event returns its first error without parsing again.
    if (!changed)
        return std::nullopt;
    out.append(data.substr(copied));
    return out;
}

} // namespace

records::ErrorEvent tool_call_too_large(std::string_view name)
{
    return records::ErrorEvent {
        fmt::format("The model's call of {} grew past {} MB of arguments, so the reply was stopped there.",
            name.empty() ? std::string_view("a tool") : name, MAX_TOOL_ARGUMENT_BYTES / (1024 * 1024))};
}

json::Value raw_arguments(std::string text)
{
    return json::Object {{RAW_ARGUMENTS_KEY, std::move(text)}};
}

bool arguments_not_json(json::Value const& input)
{
    auto const* object = input.as_object();
    return object && object->size() == 1 && input[RAW_ARGUMENTS_KEY].is_string();
}

Result<json::Value> parse_event(std::string_view data)
{
    auto parsed = json::parse(data);
    if (parsed)
        return parsed;
    // Some services cut a text between the two halves of a surrogate pair.
    if (auto repaired = without_lone_surrogates(data))
        return json::parse(*repaired);
    return parsed;
}

} // namespace qlm::providers
