/*
 * Builds a workflow's one-line summary and turns digest bytes into four-digit groups. Both
 * functions depend on their arguments alone.
 */
#include "core/util/listing_texts.hpp"

#include <algorithm>
#include <fmt/format.h>

namespace qlm::util {

std::string workflow_line(
    std::string_view name, std::vector<std::string> const& inputs, std::string_view description)
{
    // With no inputs the brackets remain, as in "name (inputs: )".
    auto line = fmt::format("{} (inputs: {})", name, fmt::join(inputs, ", "));
    if (!description.empty())
        line += fmt::format(" \u2014 {}", description);
    return line;
}

std::vector<std::string> safety_code_groups(
    std::array<std::uint8_t, 32> const& digest, unsigned first, unsigned last)
{
    std::vector<std::string> groups;
    // The 32 bytes hold eight groups of four, so the cap keeps the reads inside the digest. A
    // `first` at or beyond the end gives no groups.
    for (unsigned i = first; i < std::min(last, 8U); ++i) {
        std::uint32_t value = 0;
        for (unsigned b = 0; b < 4; ++b)
            value = (value << 8) | digest[4 * i + b];
        // Bytes 00 01 00 05 make 65541 and so "5541"; 00 00 00 07 gives "0007".
        groups.push_back(fmt::format("{:04}", value % 10000));
    }
    return groups;
}

} // namespace qlm::util
