#pragma once

#include "core/base/result.hpp"
#include "core/records/sync_wire.hpp"

#include <cstdint>
#include <string_view>
#include <vector>

namespace qlm::engine {

// Whether a failed model call means the service could not be reached (then the turn falls back to
// the next default choice): the error with its causes, lower-cased, holds one of the markers.
bool is_unreachable_error(Error const& error);

} // namespace qlm::engine

namespace qlm::sync {

// A bundle being cut into chunks that stay within a size.
struct BundleSplit {
    std::vector<records::Bundle> chunks;
    records::Bundle current;
    std::uint64_t size = 0;
};

// Closes the chunk being filled when it holds anything, and starts the count again.
void push_bundle_chunk(BundleSplit& split);

} // namespace qlm::sync

namespace qlm::import_team {

// A markdown file that can hold an agent's instructions: "*.md", not "readme.md", not memories.
bool is_instructions_markdown(std::string_view name);

} // namespace qlm::import_team
