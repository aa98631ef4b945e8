#include "core/threads/heap.hpp"

#include <malloc.h>

namespace qlm {

void fix_heap_thresholds()
{
    // Setting either ends the thresholds' growth.
    ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
    ::mallopt(M_TRIM_THRESHOLD, 2 << 20);
}

void give_back_memory()
{
    ::malloc_trim(0);
}

} // namespace qlm
