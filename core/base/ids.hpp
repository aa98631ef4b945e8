#pragma once

#include <string>

namespace qlm::ids {

// A random (version 4) UUID as 36 lower-case characters, 8-4-4-4-12, from the secure random source.
std::string new_uuid_v4();

// "qlm_" and 64 lower-case hexadecimal digits (two random UUIDs without their hyphens), the form of
// every access key the node makes.
std::string new_access_key();

} // namespace qlm::ids
