#pragma once

#include "core/engine/engine.hpp"
#include "core/store/store.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

// A large account folder as the backup benchmarks use it: a koltrane.db of about a fifth of the
// size, the rest in 64 files of half compressible text and half random bytes under media/.
namespace qlm::bench {

inline void fill_file(std::filesystem::path const& path, std::size_t bytes, std::mt19937_64& random)
{
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    std::string block(1 << 20, '\0');
    for (std::size_t written = 0; written < bytes; written += block.size()) {
        for (std::size_t i = 0; i < block.size(); i += 8) {
            auto const value = random();
            for (std::size_t j = 0; j < 8 && i + j < block.size(); ++j)
                block[i + j] = (i / 4096) % 2 ? static_cast<char>(value >> (8 * j)) : static_cast<char>('a' + (i + j) % 26);
        }
        out.write(block.data(), static_cast<std::streamsize>(std::min(block.size(), bytes - written)));
    }
}

inline void fill_account_folder(engine::Engine& engine, std::size_t total_mb)
{
    std::size_t const database_mb = total_mb * 200 / 1024;
    std::mt19937_64 random(7);
    std::string row(1 << 16, '\0');
    for (std::size_t i = 0; i < database_mb * 16; ++i) {
        for (auto& c : row)
            c = static_cast<char>('a' + random() % 26);
        // Only the folder's size matters to the benchmark; a row that is not written leaves it a little
        // smaller.
        (void)store::kv_set(engine.store, fmt::format("bench.{}", i), row);
    }
    std::size_t const files = 64;
    for (std::size_t i = 0; i < files; ++i)
        fill_file(engine.paths.account_dir / "media" / fmt::format("f{}.bin", i),
            (total_mb - database_mb) * (1 << 20) / files, random);
}

} // namespace qlm::bench
