/*
 * Checks the pure text rules for model names: making a readable name, spotting quantisation words,
 * reading and writing split set names, ranking search hits, recognising mixture models and
 * encoding a search text. The functions build on one another: a name is made by dropping the
 * pieces that the quantisation check recognises, and the search rank carries that finished name.
 * No state, files or network are involved, so the tests are tables of inputs and exact results.
 */
#include "core/local/machine.hpp"
#include "core/local/model_hub.hpp"
#include "core/local/names.hpp"

#include <gtest/gtest.h>

namespace qlm::local {
namespace {

TEST(LocalNames, ReadableNamesFromFileAndRepositoryNames)
{
    // Some rows guard exceptions. "Q4_K_M.gguf" would lose its every piece, so the stem is kept as
    // it is. "chat" is dropped at the end of a name but kept at the start. "Q8_0" inside a piece
    // with spaces is split at the underscore, so Q8 goes and 0 stays.
    struct Case {
        char const* input;
        char const* name;
    } const cases[] = {
        {"Qwen3-8B-Q4_K_M.gguf", "Qwen3 8B"},
        {"gemma-4-26B-A4B-it-UD-Q4_K_XL.gguf", "Gemma 4 26B A4B"},
        {"qwen2.5-0.5b-instruct-q8_0.gguf", "Qwen2.5 0.5B Instruct"},
        {"Meta-Llama-3.1-8B-Instruct-Q4_K_M-00001-of-00002.gguf", "Meta Llama 3.1 8B Instruct"},
        {"Mistral-7B-Instruct-v0.3-Q4_K_M.gguf", "Mistral 7B Instruct V0.3"},
        {"google_gemma-3-12b-it-Q4_K_M.gguf", "Google Gemma 3 12B"},
        {"mmproj-F16.gguf", "Mmproj"},
        {"Q4_K_M.gguf", "Q4_K_M"},
        {"deepseek-llm-7b-chat", "Deepseek Llm 7B"},
        {"chat-model", "Chat Model"},
        {"Qwen3-8B-abliterated", "Qwen3 8B Abliterated"},
        {"gemma-4-E4B-it", "Gemma 4 E4B"},
        {"x-Instruct_v2-m.gguf.gguf", "X Instruct V2 M"},
        {"a--b", "A B"},
        {"model Q8_0 two", "Model 0 Two"},
        {"IQ4_XS-only-Q-IQ", "Only Q IQ"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(name_from_file(c.input), c.name);
    }
}

TEST(LocalNames, QuantisationWords)
{
    // Case does not matter. "Q4_K_XL1" is just within the permitted length, and one more
    // character, as in "Q4_K_XL12" below, makes it an ordinary word.
    for (auto word : {"BF16", "gguf", "F16", "f32", "UD", "Q4", "q8_0", "Q4_K_M", "IQ4_XS", "Q4_K_XL1"})
        EXPECT_TRUE(is_quant_word(word)) << word;
    for (auto word : {"Q", "IQ", "Qwen3", "Q4_K_XL12", "QX4", "F8", "Instruct"})
        EXPECT_FALSE(is_quant_word(word)) << word;
    EXPECT_FALSE(keeps_name_piece("Q4_K_M"));
    EXPECT_TRUE(keeps_name_piece("Instruct_v2"));
    // Empty pieces arise from doubled hyphens; dropping them is what turns "a--b" into "A B".
    EXPECT_FALSE(keeps_name_piece(""));
}

TEST(LocalNames, SplitSetNames)
{
    EXPECT_EQ(parse_shard_suffix("x-00001-of-00003.gguf"), (ShardName {"x", 1, 3}));
    EXPECT_EQ(parse_shard_suffix("Qwen3-235B-A22B-Q4_K_M-00003-of-00003.gguf"),
        (ShardName {"Qwen3-235B-A22B-Q4_K_M", 3, 3}));
    // The part number must lie between 1 and the count, both numbers are padded to five digits,
    // the extension is in lower case, and something must stand before the number.
    for (auto name : {"x-00000-of-00003.gguf", "x-00004-of-00003.gguf", "x-0001-of-00003.gguf",
             "x-00001-of-00003.GGUF", "x-00001-of-0003.gguf", "00001-of-00003.gguf", "x-0000a-of-00003.gguf",
             "x.gguf", ".gguf", "-of-.gguf"})
        EXPECT_FALSE(parse_shard_suffix(name)) << name;

    EXPECT_EQ(shard_names("m", 3),
        (std::vector<std::string> {
            "m-00001-of-00003.gguf", "m-00002-of-00003.gguf", "m-00003-of-00003.gguf"}));
    EXPECT_EQ(shard_names("m", 1), (std::vector<std::string> {"m-00001-of-00001.gguf"}));
    EXPECT_TRUE(shard_names("m", 0).empty());
    // Five digits are a minimum width when writing, so larger numbers are not cut.
    EXPECT_EQ(shard_names("m", 123456).back(), "m-123456-of-123456.gguf");
    // One part's name is enough to get the whole set, whichever part it is.
    EXPECT_EQ(shard_file_names("m-00002-of-00003.gguf"), shard_names("m", 3));
    EXPECT_EQ(shard_file_names("plain.gguf"), (std::vector<std::string> {"plain.gguf"}));
}

TEST(LocalNames, SearchRankOfAHit)
{
    // The score is a sum. For "mistral" with 999 downloads it is 1200 for a name starting with the
    // query, 300 for the publisher, 100 for the query matching the publisher, and 30 for
    // downloads: 1630. An abliterated model loses 2000, so 1200 becomes -800, unless the query
    // asks for that word.
    struct Case {
        char const* query;
        char const* id;
        std::uint64_t downloads;
        SearchRank rank;
    } const cases[] = {
        {"qwen 8b", "unsloth/Qwen3-8B-GGUF", 0, {"Qwen3 8B", 1500, "unsloth"}},
        {"mistral", "mistralai/Mistral-7B-Instruct-v0.3", 999,
            {"Mistral 7B Instruct V0.3", 1630, "mistralai"}},
        {"q", "unsloth/Qwen3-8B-GGUF", 12'345, {"Qwen3 8B", 340, "unsloth"}},
        {"qwen", "someone/Qwen3-8B-abliterated-GGUF", 0, {"Qwen3 8B Abliterated", -800, "someone"}},
        {"abliterated qwen", "someone/Qwen3-8B-abliterated-GGUF", 0,
            {"Qwen3 8B Abliterated", 1000, "someone"}},
        {"deepseek", "deepseek-ai/DeepSeek-R1-GGUF", 9,
            {"DeepSeek R1", 1200 + 300 + 100 + 10, "deepseek-ai"}},
        {"bartowski", "bartowski/Llama-3.2-3B-GGUF", 1'000'000,
            {"Llama 3.2 3B", 100 + 300 + 60, "bartowski"}},
        {"llama", "no-slash-llama", 99, {"No Slash Llama", 1000 + 20, ""}},
        {"8b", "ab/Qwen3-8B_GGUF", 0, {"Qwen3 8B", 1000, "ab"}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string(c.query) + " / " + c.id);
        EXPECT_EQ(search_rank(c.query, c.id, c.downloads), c.rank);
    }
}

TEST(LocalNames, MixtureNames)
{
    // The mark is a piece of its own made of "a", a number and "b", as in A3B. "xa3b" has a letter
    // before it and "a3" lacks the b, so both fail. Some families count by name alone.
    for (auto name : {"Qwen3-30B-A3B", "gemma4-26b-a4b", "Mixtral-8x7B", "gpt-oss-20b", "Qwen3-Next-80B",
             "x-MoE", "a1.5b", "Model_A22B"})
        EXPECT_TRUE(is_moe(name)) << name;
    for (auto name : {"mistral-7b", "llama-3b", "ab", "xa3b", "a-b", "llama-a3", "qwen3.5-4b"})
        EXPECT_FALSE(is_moe(name)) << name;
}

TEST(LocalNames, SearchTextEncoding)
{
    EXPECT_EQ(hub_query_encode("qwen 8b~x_y.z-w"), "qwen%208b~x_y.z-w");
    // Encoding works on UTF-8 bytes, so the one letter é gives two escapes.
    EXPECT_EQ(hub_query_encode("é/&?"), "%C3%A9%2F%26%3F");
}

} // namespace
} // namespace qlm::local
