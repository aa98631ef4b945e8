#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qlm::models {

// One model file found under a folder the person points at.
struct FoundModelFile {
    std::string path; // in full, U+FFFD for bytes that are not UTF-8
    std::uint64_t size = 0; // 0 when it cannot be read

    friend bool operator==(FoundModelFile const&, FoundModelFile const&) = default;
};

// The files whose extension is "gguf" in any letter case under `dir` ("~" expanded, the text not
// trimmed), at any depth in listing order, at most `limit` of them, the walk stopping there. The
// root (followed when it is a link) may be such a file itself. Links below it are neither listed
// nor entered; what cannot be read is passed over, so a missing folder gives nothing. Blocks while
// it walks.
std::vector<FoundModelFile> find_gguf_files(std::string_view dir, std::size_t limit);

} // namespace qlm::models
