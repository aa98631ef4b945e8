/*
 * One atomic counter for the whole process; relaxed order keeps every increment but orders no
 * other data.
 */
#include "server/state/change_counter.hpp"

#include <atomic>

namespace qlm::live {

namespace {

std::atomic<std::uint64_t> g_changes {1};

} // namespace

void bump_changes()
{
    g_changes.fetch_add(1, std::memory_order_relaxed);
}

std::uint64_t change_stamp()
{
    return g_changes.load(std::memory_order_relaxed);
}

} // namespace qlm::live
