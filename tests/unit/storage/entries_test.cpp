#include "core/storage/storage.hpp"

#include "core/json/json.hpp"

#include <gtest/gtest.h>

namespace qlm::storage {
namespace {

TEST(StorageEntries, InstalledTextModelsInListingOrder)
{
    std::vector<local::InstalledFile> const files {
        {"qwen2.5-7b-instruct-q4_k_m.gguf", 4'683'073'184},
        {"my-own.gguf", 0},
    };
    // The display name is the local models' to give; a file they know nothing of gets one made
    // from its name.
    auto display_name = [](std::string_view file) {
        return file.starts_with("qwen") ? std::string("Qwen 2.5 7B") : std::string("my own (from the file)");
    };
    EXPECT_EQ(json::to_string(text_model_entries(files, display_name)),
        R"([{"bytes":4683073184,"detail":"qwen2.5-7b-instruct-q4_k_m.gguf","name":"Qwen 2.5 7B",)"
        R"("remove":{"file":"qwen2.5-7b-instruct-q4_k_m.gguf","kind":"text-model"}},)"
        R"x({"bytes":0,"detail":"my-own.gguf","name":"my own (from the file)",)x"
        R"("remove":{"file":"my-own.gguf","kind":"text-model"}}])");
    EXPECT_EQ(json::to_string(text_model_entries({}, display_name)), "[]");
}

} // namespace
} // namespace qlm::storage
