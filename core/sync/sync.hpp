#pragma once

#include "core/records/sync_wire.hpp"

#include <cstdint>
#include <string>
#include <vector>

// Keeping the account's computers in step.
namespace qlm::sync {

// The paths of the files changed after `since_ms` (strictly later), in list order; what the
// mailbox bundle for a peer carries.
std::vector<std::string> names_changed_since(std::vector<records::FileEntry> files, std::int64_t since_ms);

// A bundle being cut into chunks that stay within a size.
struct BundleSplit {
    std::vector<records::Bundle> chunks;
    records::Bundle current;
    std::uint64_t size = 0;
};

// Closes the chunk being filled when it holds anything, and starts the count again.
void push_bundle_chunk(BundleSplit& split);

} // namespace qlm::sync
