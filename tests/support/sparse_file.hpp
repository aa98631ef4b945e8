#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>

namespace qlm::test_support {

// A file of that many bytes that takes almost no room, its folders made.
inline void sparse_file(std::filesystem::path const& path, std::uint64_t bytes)
{
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path).close();
    std::filesystem::resize_file(path, bytes);
}

} // namespace qlm::test_support
