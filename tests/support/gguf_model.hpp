#pragma once

#include "tests/support/gguf_head.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

// Model files for tests: a real GGUF head (version 2 or 3, chosen keys and chat template) at the
// start of a file made sparse to the size the test wants, so a "4 GB model" costs a few bytes.
namespace qlm::test_support {

struct GgufModel {
    std::uint32_t version = 3;
    std::string architecture = "llama";
    std::string name = "Test Model";
    std::string license;
    std::string chat_template;
    std::uint32_t block_count = 0;
    std::uint32_t expert_count = 0;
    std::optional<std::uint32_t> file_type; // general.file_type: 15 is Q4_K_M
    std::uint64_t size_bytes = 0; // 0: just the head
};

inline std::string gguf_head_bytes(GgufModel const& model)
{
    gguf::testing::HeadWriter head(model.version);
    head.text("general.architecture", model.architecture).text("general.name", model.name);
    if (!model.license.empty())
        head.text("general.license", model.license);
    if (model.file_type)
        head.u32("general.file_type", *model.file_type);
    if (model.block_count != 0)
        head.u32(model.architecture + ".block_count", model.block_count);
    if (model.expert_count != 0)
        head.u32(model.architecture + ".expert_count", model.expert_count);
    if (!model.chat_template.empty())
        head.text("tokenizer.chat_template", model.chat_template);
    return head.bytes();
}

// Writes the head, then extends the file without writing to `size_bytes` (a size below the head's
// leaves the head whole).
inline void write_gguf_model(std::filesystem::path const& path, GgufModel const& model = {})
{
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << gguf_head_bytes(model);
        ASSERT_TRUE(out.good()) << path;
    }
    if (model.size_bytes > std::filesystem::file_size(path))
        std::filesystem::resize_file(path, model.size_bytes);
}

// The parts of a split set, each a model file of `part_size` bytes: "{base}-0000i-of-0000n.gguf".
inline std::vector<std::filesystem::path> write_split_set(std::filesystem::path const& folder,
    std::string const& base, std::uint32_t count, std::uint64_t part_size,
    std::vector<std::uint32_t> const& skip = {})
{
    std::filesystem::create_directories(folder);
    std::vector<std::filesystem::path> parts;
    for (std::uint32_t i = 1; i <= count; ++i) {
        char suffix[32];
        std::snprintf(suffix, sizeof suffix, "-%05u-of-%05u.gguf", i, count);
        auto path = folder / (base + suffix);
        bool skipped = false;
        for (auto s : skip)
            skipped = skipped || s == i;
        if (skipped)
            continue;
        GgufModel model;
        model.size_bytes = part_size;
        write_gguf_model(path, model);
        parts.push_back(path);
    }
    return parts;
}

} // namespace qlm::test_support
