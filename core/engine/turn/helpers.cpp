/*
 * Stateless helpers of the turn: sorting out errors that mean a service is out of reach, looking
 * up the office flag of a tool, and cutting text between characters.
 */
#include "core/engine/turn/helpers.hpp"

#include "core/base/text.hpp"
#include "core/builtins/registry.hpp"

#include <algorithm>
#include <array>
#include <string>

namespace qlm::engine {

namespace {

// Entries must be lower case, as they are searched for anywhere in lower-cased text.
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

bool office_may_use(std::string_view name)
{
    auto tool = builtins::find_tool(name);
    return tool && tool->office;
}

std::string_view first_bytes(std::string_view text, std::size_t bytes)
{
    // Past this test text[bytes] is in range. With "aé" (3 bytes) and a limit of 2 the cut moves
    // back to 1, giving "a".
    if (text.size() <= bytes)
        return text;
    // Continuation bytes (10xxxxxx) never begin a character.
    while (bytes > 0 && (static_cast<unsigned char>(text[bytes]) & 0xC0) == 0x80)
        --bytes;
    return text.substr(0, bytes);
}

} // namespace qlm::engine
