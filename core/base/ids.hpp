#pragma once

#include <string>

namespace qlm::ids {

// A random (version 4) UUID as 36 lower-case characters, 8-4-4-4-12, from the secure random source.
std::string new_uuid_v4();

} // namespace qlm::ids
