/*
 * Compares, as JSON text, the card of facts drawn from a hub's reply and the state reported for a
 * partly downloaded file. The card rows are independent: each sends an id, a reply and a machine
 * through card_text and compares the whole card at once. The download test instead moves one entry
 * through start, update, fail and finish, and reads the state between the steps. Its steps share
 * one key and one path, so their order matters.
 */
#include "core/downloads/downloads.hpp"
#include "core/json/json.hpp"
#include "core/local/model_hub.hpp"

#include "tests/support/scratch.hpp"

#include <gtest/gtest.h>

namespace qlm::local {
namespace {

// Leaving out vram_mb gives a machine without a graphics card. The test is for presence, not for
// size, so a value of 0 would still add a card.
records::MachineInfo card_machine(std::uint64_t ram_mb, std::optional<std::uint64_t> vram_mb = std::nullopt)
{
    records::MachineInfo info;
    info.ram_mb = ram_mb;
    info.cpu_threads = 8;
    if (vram_mb)
        info.gpu = records::GpuInfo {"card", *vram_mb, "nvidia", false};
    return info;
}

// The hub text must be valid JSON, since QLM_MUST accepts no failed parse. A reply of the wrong
// shape, such as a list, is still fine and reaches model_card.
std::string card_text(std::string_view id, std::string_view hub, records::MachineInfo const& info)
{
    return json::to_string(model_card(id, QLM_MUST(json::parse(hub)), info));
}

// Some rows sit on a limit: a context of 131072 counts as long and 131071 does not. A total of
// 8000000000 is taken as the parameter count, while 1.5e9, not written as an integer, gives 0 and
// with it no fit.
TEST(LocalCards, FactsFromTheHubsModelDetails)
{
    struct Case {
        char const* name;
        // The part before the slash is the packager when a base model names another maker. For
        // unsloth/Qwen3-8B-GGUF the maker is Qwen and the packager unsloth; in Qwen's own
        // repository the packager stays empty. The id can also mark a code model, as "coder" and
        // "devstral" do here.
        char const* id;
        // Base models in cardData win over those in the tags, so google is the maker and not
        // other. Entries of the wrong type, like the 7 among the tags, are passed over, and the
        // first license tag wins.
        char const* hub;
        // Decides fit_about: the same total of 1 gives "ram" with 16384 MB of memory and "tight"
        // with 0.
        records::MachineInfo machine;
        // Members stand in alphabetical order, as the card is written out, because the comparison
        // is on the exact text.
        char const* card;
    } const cases[] = {
        {"no gguf member", "ada/Model-GGUF", R"({"tags": []})", card_machine(16384),
            R"({"architecture":"","code":false,"context":0,"fit_about":"","license":"","long":false,"maker":"ada",)"
            R"("moe":false,"packager":"","params":0,"thinking":false,"tools":false,"vision":false})"},
        {"not an object", "ada/m", "[1,2]", card_machine(16384),
            R"({"architecture":"","code":false,"context":0,"fit_about":"","license":"","long":false,"maker":"ada",)"
            R"("moe":false,"packager":"","params":0,"thinking":false,"tools":false,"vision":false})"},
        {"a full answer", "unsloth/Qwen3-8B-GGUF",
            R"({"gguf": {"chat_template": "{% if tools %}<think>", "architecture": "Qwen3MoE",
                "context_length": 131072, "total": 8000000000},
               "tags": ["base_model:quantized:Qwen/Qwen3-8B", "base_model:Qwen/Qwen3-8B", "license:apache-2.0",
                        "license:mit", 7],
               "siblings": [{"rfilename": "vision/MMProj-model-f16.gguf"}, {"rfilename": 3}, "x"]})",
            card_machine(16384, 8192),
            R"({"architecture":"qwen3moe","code":false,"context":131072,"fit_about":"gpu","license":"apache-2.0",)"
            R"("long":true,"maker":"Qwen","moe":true,"packager":"unsloth","params":8000000000,"thinking":true,)"
            R"("tools":true,"vision":true})"},
        {"maker's own repository", "Qwen/Qwen3-8B-GGUF",
            R"({"gguf": {"context_length": 131071, "total": 1.5e9},
               "tags": ["base_model:quantized:Qwen/Qwen3-8B", "base_model:Qwen/Qwen3-8B", "license:"],
               "pipeline_tag": "image-text-to-text"})",
            card_machine(16384),
            R"({"architecture":"","code":false,"context":131071,"fit_about":"","license":"","long":false,)"
            R"("maker":"Qwen","moe":false,"packager":"","params":0,"thinking":false,"tools":false,"vision":true})"},
        {"card data first", "bartowski/google_gemma-3-12b-it-coder-GGUF",
            R"({"cardData": {"base_model": ["google/gemma-3-12b-it", "x/y"]}, "tags": ["base_model:other/z",
               "image-text-to-text"], "gguf": {"chat_template": "enable_thinking", "total": 1}})",
            card_machine(0),
            R"({"architecture":"","code":true,"context":0,"fit_about":"tight","license":"","long":false,)"
            R"("maker":"google","moe":false,"packager":"bartowski","params":1,"thinking":true,"tools":false,)"
            R"("vision":true})"},
        {"a number first in the base models", "ada/devstral-x",
            R"({"cardData": {"base_model": [5, "a/b"]}, "tags": ["base_model:", "base_model:z/w"],
               "gguf": {"total": 1}})",
            card_machine(16384),
            R"({"architecture":"","code":true,"context":0,"fit_about":"ram","license":"","long":false,"maker":"",)"
            R"("moe":false,"packager":"ada","params":1,"thinking":false,"tools":false,"vision":false})"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(card_text(c.id, c.hub, c.machine), c.card);
    }
}

// While a download runs, the byte count comes from its entry; once it has failed or has no entry,
// the count comes from the file on disk.
TEST(LocalCards, DownloadStateOfAPartialFile)
{
    test_support::TempDir dir;
    auto const part = dir.path() / "m.gguf.part";
    // There is neither an entry nor a file yet, so there is nothing to report.
    EXPECT_TRUE(hub_file_state(part).is_null());

    downloads::start(
        {.key = "m.gguf.part", .label = "Downloading m", .part_path = part, .completed = 10, .total = 100});
    // The 0 in third place leaves the total of 100 from start() as it is.
    downloads::update("m.gguf.part", 40, 0, 7);
    EXPECT_EQ(json::to_string(hub_file_state(part)),
        R"({"completed":40,"error":null,"key":"m.gguf.part","speed":7,"state":"running","total":100})");
    // The count falls from 40 to 0 because no part file was ever written here, and the speed is
    // cleared.
    downloads::fail("m.gguf.part", "the connection dropped: x");
    EXPECT_EQ(json::to_string(hub_file_state(part)),
        R"({"completed":0,"error":"the connection dropped: x","key":"m.gguf.part","speed":0,"state":"failed","total":100})");
    test_support::put(part, "12345");
    EXPECT_EQ(json::to_string(hub_file_state(part)),
        R"({"completed":5,"error":"the connection dropped: x","key":"m.gguf.part","speed":0,"state":"failed","total":100})");
    // Removes the entry but not the file. The 5 bytes left are then reported as paused, with the
    // total unknown and given as 0, and the key taken from the file's name.
    downloads::finish("m.gguf.part");
    EXPECT_EQ(json::to_string(hub_file_state(part)),
        R"({"completed":5,"key":"m.gguf.part","speed":0,"state":"paused","total":0})");
    test_support::put(part, "");
    EXPECT_TRUE(hub_file_state(part).is_null());
}

} // namespace
} // namespace qlm::local
