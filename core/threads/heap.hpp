#pragma once

#include <cstddef>

// The C library's heap in a program of many threads. Each thread that allocates may take an
// arena of its own, and by default an arena gives free memory back only from its top, past a
// threshold that grows with the largest block ever freed: the buffers of large work done on a
// pool's thread stay with that thread, and the next large work on another thread takes as much
// again.
namespace qlm {

// A request or an answer body this large marks the work behind it as large.
inline constexpr std::size_t LARGE_WORK_BYTES = 4 << 20;

// Fixes the thresholds once, at the start: blocks of 1 MiB and more are mapped on their own and
// unmapped when freed, and an arena's free top goes back once it passes 2 MiB.
void fix_heap_thresholds();

// Gives every whole free page of every arena back to the system; called once large work has let
// its buffers go.
void give_back_memory();

} // namespace qlm
