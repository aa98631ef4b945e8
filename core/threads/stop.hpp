#pragma once

#include <chrono>
#include <stop_token>

// Background loops sleep through this so that asking them to stop (std::stop_source, held by
// their owner) ends the sleep at once instead of after the whole interval.
namespace qlm {

// Sleeps for the duration: true when it slept all of it, false as soon as stop is requested
// (also when stop was requested before the call).
bool sleep_for(std::chrono::steady_clock::duration duration, std::stop_token const& token);

} // namespace qlm
