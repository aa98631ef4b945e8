// GCC's coverage hooks for libFuzzer's engine, which no longer reads GCC's -fsanitize-coverage=
// trace-pc itself: each block's call adds to a counter of the edge from the block before, AFL's
// way, and the counters are handed to the engine as inline 8-bit counters. trace-cmp's hooks for
// integers are the engine's own; it has none for floating point.
#include <cstddef>
#include <cstdint>

extern "C" void __sanitizer_cov_8bit_counters_init(std::uint8_t* start, std::uint8_t* stop);

namespace {

constexpr std::size_t SLOTS = 1 << 16;
std::uint8_t counters[SLOTS];
thread_local std::uintptr_t previous = 0;

__attribute__((constructor, no_sanitize_coverage)) void hand_over_counters()
{
    __sanitizer_cov_8bit_counters_init(counters, counters + SLOTS);
}

} // namespace

extern "C" __attribute__((no_sanitize_coverage, no_sanitize("address", "undefined"))) void __sanitizer_cov_trace_pc()
{
    auto const pc = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
    auto const here = (pc ^ (pc >> 16)) & (SLOTS - 1);
    ++counters[here ^ previous];
    previous = here >> 1;
}

extern "C" __attribute__((no_sanitize_coverage)) void __sanitizer_cov_trace_cmpf(float, float) {}
extern "C" __attribute__((no_sanitize_coverage)) void __sanitizer_cov_trace_cmpd(double, double) {}
