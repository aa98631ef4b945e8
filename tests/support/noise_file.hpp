#pragma once

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <vector>

namespace qlm::test_support {

// A file of `size` bytes that look random and differ for every seed, written a mebibyte at a time.
inline void write_noise_file(std::filesystem::path const& path, std::uint64_t size, std::uint64_t seed)
{
    constexpr std::uint64_t BLOCK = 1 << 20;
    std::ofstream out(path, std::ios::binary);
    std::vector<std::uint64_t> block(BLOCK / sizeof(std::uint64_t));
    std::uint64_t state = seed * 0x9E3779B97F4A7C15ull + 1;
    for (std::uint64_t written = 0; written < size; written += BLOCK) {
        for (auto& word : block) {
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            word = state;
        }
        out.write(reinterpret_cast<char const*>(block.data()),
            static_cast<std::streamsize>(std::min(BLOCK, size - written)));
    }
}

} // namespace qlm::test_support
