/*
 * Covers the text and ordering steps around a model search: encoding a query, adding expand
 * parameters, cutting a model name into words and sorting the results by downloads. The functions
 * are tested apart from each other, with literal input and no network.
 */
#include "core/json/json_value.hpp"
#include "core/util/hub_search.hpp"

#include <gtest/gtest.h>

namespace qlm {
namespace {

TEST(UtilHubSearch, QueryEncode)
{
    struct Case {
        std::string_view text;
        std::string_view expected;
    };
    // Encoding goes byte by byte with upper-case hex digits, so a two-byte character gives two
    // escapes. Letters, digits, '-', '_' and '.' stay as they are; '~' is escaped, and a space
    // becomes %20, not '+'.
    Case const cases[] = {
        {"", ""},
        {"rain-drop_2.0", "rain-drop_2.0"},
        {"a b", "a%20b"},
        {"a+b", "a%2Bb"},
        {"\xc3\xa9", "%C3%A9"},
        {"~/%", "%7E%2F%25"},
        {"Qwen 7B?q=1&x", "Qwen%207B%3Fq%3D1%26x"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(media::query_encode(c.text), c.expected);
    }
}

TEST(UtilHubSearch, AppendExpandParams)
{
    EXPECT_EQ(local::append_expand_params(std::vector<std::string> {}), "");
    std::vector<std::string> names = {"gguf", "cardData", "a b"};
    // The names are appended as given: the space in "a b" is not encoded.
    EXPECT_EQ(local::append_expand_params(names), "&expand[]=gguf&expand[]=cardData&expand[]=a b");
}

TEST(UtilHubSearch, NameWords)
{
    struct Case {
        std::string_view name;
        std::vector<std::string> expected;
    };
    // Characters other than letters and digits separate the words, and pieces shorter than two
    // bytes are dropped: the first name also yields "5", "K" and "M", which are left out. Some
    // literals are split because a hex escape would otherwise swallow a following letter such as
    // 'a' or 'b'.
    Case const cases[] = {
        {"Qwen2.5-7B-Instruct-Q4_K_M", {"Qwen2", "7B", "Instruct", "Q4"}},
        {"llama-3.1-8b", {"llama", "8b"}},
        {"--__..", {}},
        {"", {}},
        {"x", {}},
        {"\xc3\xa9", {"\xc3\xa9"}}, // one character but two bytes
        {"mod\xc3\xa8le fran\xc3\xa7"
         "ais",
            {"mod\xc3\xa8le",
                "fran\xc3\xa7"
                "ais"}},
        {"\xd9\xa3\xd9\xa4-v2", {"\xd9\xa3\xd9\xa4", "v2"}}, // Arabic-Indic digits are digits
        {"a\xf0\x9f\x98\x80"
         "bc",
            {"bc"}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(local::name_words(c.name), c.expected);
    }
}

} // namespace
} // namespace qlm

namespace qlm::media {
namespace {

TEST(MediaSearchOrder, MostDownloadedFirstMissingCountsAsNone)
{
    // Only a positive whole number counts as downloads. The missing, fractional, negative and text
    // values all rank as 0, so even "900" ends up behind 10.
    auto entries = std::vector<json::Value> {json::Object {{"id", "ten"}, {"downloads", 10}},
        json::Object {{"id", "missing"}}, json::Object {{"id", "many"}, {"downloads", 300}},
        json::Object {{"id", "fraction"}, {"downloads", 2.5}},
        json::Object {{"id", "negative"}, {"downloads", -4}},
        json::Object {{"id", "text"}, {"downloads", "900"}},
        json::Object {{"id", "also ten"}, {"downloads", 10}}};
    sort_search_results(entries);
    std::vector<std::string> ids;
    for (auto const& entry : entries)
        ids.emplace_back(entry["id"].string());
    // Equal counts keep their input order, so the sort must be stable: "ten" stays before "also
    // ten", and the four zeros follow as listed.
    EXPECT_EQ(ids,
        (std::vector<std::string> {"many", "ten", "also ten", "missing", "fraction", "negative", "text"}));
}

} // namespace
} // namespace qlm::media
