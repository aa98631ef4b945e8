#include "core/engine/turn/helpers.hpp"

#include "core/base/text.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <utility>

namespace qlm::engine {

namespace {

constexpr std::array<std::string_view, 19> UNREACHABLE_MARKERS {"error sending request", "connection refused",
    "connect", "timed out", "timeout", "dns", "not connected", "not reachable", "offline", "asleep",
    "did not answer", "is not enabled", "no key", "502", "503", "504", "service unavailable", "bad gateway",
    "unreachable"};

} // namespace

bool is_unreachable_error(Error const& error)
{
    auto text = text::to_lower(error.full_text());
    return std::ranges::any_of(
        UNREACHABLE_MARKERS, [&](std::string_view marker) { return text.find(marker) != std::string::npos; });
}

} // namespace qlm::engine

namespace qlm::sync {

void push_bundle_chunk(BundleSplit& split)
{
    auto& chunk = split.current;
    if (!chunk.files.empty() || !chunk.sessions.empty() || !chunk.messages.empty()
        || !chunk.tombstones.empty()) {
        split.chunks.push_back(std::exchange(chunk, records::Bundle {}));
    }
    split.size = 0;
}

} // namespace qlm::sync

namespace qlm::import_team {

bool is_instructions_markdown(std::string_view name)
{
    std::string lower(name);
    std::ranges::transform(
        lower, lower.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; });
    return lower.ends_with(".md") && lower.find("memories") == std::string::npos && lower != "readme.md";
}

} // namespace qlm::import_team
