#pragma once

#include <string_view>

namespace qlm::server::http {

// The extension of a web file's name: the text after the last "." of its last segment; empty for
// a name without one (no ".", "..", or a "." only as the segment's first character).
std::string_view extension_of(std::string_view name);

// The content type of a web file, from the extension of its name's last segment (the text after
// its last "."), compared without regard to case: "text/html" for index.html. A name without an
// extension (no ".", "..", or a "." only as its first character) or with one not in the table is
// "application/octet-stream".
std::string_view content_type_for(std::string_view name);

} // namespace qlm::server::http
