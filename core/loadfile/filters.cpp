/*
 * Decides by name which files a load takes. pattern_filter asks wildcard_match about each pattern
 * until one fits, while the other filters compare bytes directly and hold no state.
 */
#include "core/loadfile/loadfile.hpp"

#include <algorithm>

namespace qlm::loadfile {

bool wildcard_match(std::string_view pattern, std::string_view name)
{
    auto const star = pattern.find('*');
    if (star == std::string_view::npos)
        return pattern == name;
    auto const head = pattern.substr(0, star);
    auto const tail = pattern.substr(star + 1);
    // The size test keeps head and tail from sharing bytes: without it "ab*ba" would take "aba",
    // which begins with "ab" and ends with "ba" but is shorter than the four bytes needed.
    return name.size() >= head.size() + tail.size() && name.starts_with(head) && name.ends_with(tail);
}

NameFilter pattern_filter(std::span<std::string const> patterns)
{
    return [patterns](std::string_view name) {
        return patterns.empty() || std::ranges::any_of(patterns, [&](std::string const& pattern) {
            return wildcard_match(pattern, name);
        });
    };
}

NameFilter top_level_filter()
{
    return [](std::string_view name) { return name.find('/') == std::string_view::npos; };
}

NameFilter voice_model_filter()
{
    return [](std::string_view name) { return name == "kokoro-v1.0.onnx"; };
}

NameFilter voices_file_filter()
{
    return [](std::string_view name) { return name == "voices-v1.0.bin"; };
}

} // namespace qlm::loadfile
