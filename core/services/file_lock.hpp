#pragma once

#include <mutex>

namespace qlm::services::detail {

// services.json is read, changed and written whole; within the process one change runs at a time,
// so that two saves never drop each other's entries.
std::unique_lock<std::mutex> lock_services_file();

} // namespace qlm::services::detail
