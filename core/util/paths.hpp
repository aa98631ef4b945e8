#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace qlm::util {

// The path's last name as text (U+FFFD for bytes that are not UTF-8); empty when the path ends
// in no name: empty, a root alone, or a last component "..". Trailing separators and "." do not
// count, so "models/a.gguf/" and "models/a.gguf/." give "a.gguf".
std::string file_name_text(std::filesystem::path const& path);

// Whether two paths are equal component by component, without asking the disk: doubled and
// trailing "/" and "." inside count for nothing.
bool same_path(std::filesystem::path const& a, std::filesystem::path const& b);

} // namespace qlm::util
