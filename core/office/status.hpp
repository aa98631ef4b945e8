#pragma once

#include "core/engine/state.hpp"

#include <stop_token>
#include <string_view>

// The line's side of its status: a stopped line never reports again, so that no state of a line
// outlives its removal. Both hold the lines' lock across the stop and the report.
namespace qlm::office {

void report_unless_stopped(engine::OfficeState& office, std::stop_token const& stop, std::string_view slug,
    std::string_view name, std::string_view state, std::string_view detail);
void stop_and_remove(engine::OfficeState& office, std::stop_source& stop, std::string_view slug);

} // namespace qlm::office
