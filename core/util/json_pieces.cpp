/*
 * Takes texts and integers out of JSON values whose shape is not certain. Each reader tests the
 * kind first and turns a mismatch into an empty result or leaves the item out, so callers need no
 * error handling. The functions keep no state; the integer list relies on json_as_i64 for its
 * rule.
 */
#include "core/util/json_pieces.hpp"

#include "core/base/text.hpp"
#include "core/json/json.hpp"

namespace qlm::util {

std::string json_text_field(json::Value const& value, std::string_view key)
{
    auto const* member = value.find(key);
    // Missing, not a string and present but empty all give the same empty text, so a caller cannot
    // tell them apart.
    if (member == nullptr || !member->is_string())
        return {};
    return std::string(member->string());
}

std::optional<std::string> json_trimmed_field(json::Value const& value, std::string_view key)
{
    auto const* member = value.find(key);
    if (member == nullptr || !member->is_string())
        return std::nullopt;
    // Trimming comes before the emptiness test, so "  " gives none and " a " gives "a".
    auto trimmed = text::trim(member->string());
    if (trimmed.empty())
        return std::nullopt;
    return std::string(trimmed);
}

std::optional<json::Value> parse_json_text(std::optional<std::string> text)
{
    if (!text)
        return std::nullopt;
    // The parser's reason is dropped: malformed text and absent text look alike to the caller.
    auto value = json::parse(*text);
    if (!value)
        return std::nullopt;
    return std::move(*value);
}

std::optional<std::int64_t> json_as_i64(json::Value const* value)
{
    // Taking a pointer lets the result of a find be passed on directly, null standing for a
    // missing member.
    if (value == nullptr)
        return std::nullopt;
    return value->as_i64();
}

std::vector<std::string> json_string_list(std::span<json::Value const> items)
{
    std::vector<std::string> texts;
    for (auto const& item : items) {
        // Skipped items leave no gap, so positions may shift: ["a", 1, "b"] gives "a" and "b".
        if (auto text = item.as_string())
            texts.emplace_back(*text);
    }
    return texts;
}

std::vector<std::int64_t> json_i64_list(std::span<json::Value const> items)
{
    std::vector<std::int64_t> numbers;
    for (auto const& item : items) {
        // [1, 2.5, 3] gives 1 and 3.
        if (auto number = json_as_i64(&item))
            numbers.push_back(*number);
    }
    return numbers;
}

} // namespace qlm::util

namespace qlm::office {

std::vector<std::string> capitalized_texts(json::Value const& array)
{
    std::vector<std::string> texts;
    auto const* items = array.as_array();
    // A value that is not an array gives an empty list, the same as an array without strings.
    if (items == nullptr)
        return texts;
    for (auto const& item : *items) {
        if (auto text = item.as_string())
            texts.push_back(text::upper_first(*text));
    }
    return texts;
}

} // namespace qlm::office
