#include "core/services/services.hpp"

#include "tests/support/record_refusals.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace qlm::services {
namespace {

config::ProviderConfig ollama()
{
    config::ProviderConfig provider;
    provider.kind = config::ProviderKind::ollama;
    provider.base_url = "http://127.0.0.1:11434";
    provider.locality = config::Locality::local;
    return provider;
}

TEST(ServicesFileTest, ReadsEveryForm)
{
    struct Case {
        char const* name;
        std::string input;
        File file;
    };
    Case const cases[] = {
        {"empty object", "{}", {}},
        {"empty array", "[]", {}},
        {"removed entry", R"({"services":{"o":{"changed":1000,"removed":true}}})",
            {{{"o", {1000, true, {}, {}}}}}},
        {"negative time, nulls", R"({"services":{"o":{"changed":-1,"config":null,"key_sealed":null}}})",
            {{{"o", {-1, false, {}, {}}}}}},
        {"live entry",
            R"({"services":{"o":{"changed":5,"removed":false,"key_sealed":"bm9uY2U=",)"
            R"("config":{"kind":"ollama","base_url":"http://127.0.0.1:11434","locality":"local"}}}})",
            {{{"o", {5, false, ollama(), "bm9uY2U="}}}}},
        {"entry arrays", R"([{"a":[7],"b":[8,true]}])",
            {{{"a", {7, false, {}, {}}}, {"b", {8, true, {}, {}}}}}},
        {"provider id twice keeps the later", R"({"services":{"o":{"changed":1},"o":{"changed":2}}})",
            {{{"o", {2, false, {}, {}}}}}},
        {"unknown keys skipped", R"({"version":2,"services":{"o":{"changed":1,"note":[{}]}}})",
            {{{"o", {1, false, {}, {}}}}}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto file = file_from_json(c.input);
        ASSERT_TRUE(file) << file.error().full_text();
        EXPECT_EQ(*file, c.file);
    }
}

TEST(ServicesFileTest, RefusesWhatDoesNotFit)
{
    test::RefusedInput const cases[] = {
        {"entry without changed", R"({"services":{"o":{"removed":true}}})", "missing field `changed`"},
        {"fractional changed", R"({"services":{"o":{"changed":1.5}}})",
            "invalid type: floating point `1.5`, expected i64"},
        {"removed null", R"({"services":{"o":{"changed":1,"removed":null}}})",
            "invalid type: null, expected a boolean"},
        {"bad kind in config",
            R"({"services":{"o":{"changed":1,"config":{"kind":"openai","base_url":"","locality":"cloud"}}}})",
            "unknown variant `openai`, expected one of `anthropic`, `openai_compat`, `ollama`"},
        {"config without locality",
            R"({"services":{"o":{"changed":1,"config":{"kind":"ollama","base_url":""}}}})",
            "missing field `locality`"},
        {"entry array empty", R"({"services":{"o":[]}})",
            "invalid length 0, expected struct Entry with 4 elements"},
        {"entry a number", R"({"services":{"o":5}})", "invalid type: integer `5`, expected struct Entry"},
        {"services a list", R"({"services":[]})", "invalid type: sequence, expected a map"},
        {"services twice", R"({"services":{},"services":{}})", "duplicate field `services`"},
        {"file a text", R"("x")", "invalid type: string \"x\", expected struct File"},
    };
    test::expect_refusals(test::refusal<file_from_json>, cases);
}

TEST(ServicesFileTest, WritesPretty)
{
    EXPECT_EQ(file_to_pretty_json({}), "{\n  \"services\": {}\n}");
    EXPECT_EQ(entry_to_pretty_json({1000, true, {}, {}}), "{\n  \"changed\": 1000,\n  \"removed\": true\n}");
    File file {{{"z", {2, true, {}, {}}}, {"o", {5, false, ollama(), "bm9uY2U="}}}};
    std::string const text = file_to_pretty_json(file);
    EXPECT_EQ(text,
        "{\n"
        "  \"services\": {\n"
        "    \"o\": {\n"
        "      \"changed\": 5,\n"
        "      \"removed\": false,\n"
        "      \"config\": {\n"
        "        \"kind\": \"ollama\",\n"
        "        \"base_url\": \"http://127.0.0.1:11434\",\n"
        "        \"locality\": \"local\",\n"
        "        \"secret\": null,\n"
        "        \"models\": [],\n"
        "        \"enabled\": true\n"
        "      },\n"
        "      \"key_sealed\": \"bm9uY2U=\"\n"
        "    },\n"
        "    \"z\": {\n"
        "      \"changed\": 2,\n"
        "      \"removed\": true\n"
        "    }\n"
        "  }\n"
        "}");
    auto back = file_from_json(text);
    ASSERT_TRUE(back) << back.error().full_text();
    EXPECT_EQ(*back, file);
}

} // namespace
} // namespace qlm::services
