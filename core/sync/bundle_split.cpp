#include "core/sync/sync.hpp"

#include <utility>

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
