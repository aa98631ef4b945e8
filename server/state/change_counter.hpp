#pragma once

#include <cstdint>

// The process-wide change counter that GET /api/changes reports and the interface polls: 1 at
// start, raised by one after every change the interface should see, never reset (also not by an
// account switch).
//
// FIXME: the live reply registry of the engine raises it too (at the end of every reply); when
// that registry lands in core, these two move there with it and this header goes.
namespace qlm::live {

void bump_changes();
std::uint64_t change_stamp();

} // namespace qlm::live
