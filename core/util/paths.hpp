#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace qlm::util {

// The path's last name as text (U+FFFD for bytes that are not UTF-8); empty when the path ends
// in no name: empty, a root alone, or a last component "..". Trailing separators and "." do not
// count, so "models/a.gguf/" and "models/a.gguf/." give "a.gguf".
std::string file_name_text(std::filesystem::path const& path);

// Whether a name given from outside holds a character that no file name made from it may: a control
// character (U+0000 to U+001F, U+007F to U+009F), which would split the log lines, lists and
// prompts the name goes into, or one that hides what the name is where it is shown: the line and
// paragraph separators U+2028 and U+2029, the bidirectional controls U+202A to U+202E and U+2066
// to U+2069 (with which a name ending "txt.exe" shows as one ending "exe.txt"), the directional
// marks U+200E, U+200F and U+061C, and the byte-order mark U+FEFF. Bytes that are not UTF-8 are no character
// here.
bool has_forbidden_name_character(std::string_view name);

// Whether two paths are equal component by component, without asking the disk: doubled and
// trailing "/" and "." inside count for nothing.
bool same_path(std::filesystem::path const& a, std::filesystem::path const& b);

} // namespace qlm::util
