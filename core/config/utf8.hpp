#pragma once

#include <string>
#include <string_view>

// The few UTF-8 checks the data folder needs for file and folder names. Internal to config.
namespace qlm::config::utf8 {

bool is_valid(std::string_view bytes);

// Each maximal invalid sequence becomes U+FFFD.
std::string to_text_lossy(std::string_view bytes);

// Removes Unicode white space at both ends of valid UTF-8.
std::string_view trim(std::string_view text);

} // namespace qlm::config::utf8
