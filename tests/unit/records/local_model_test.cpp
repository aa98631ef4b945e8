/*
 * Checks the JSON of local model files: the GGUF header, the origin, the metadata that holds both,
 * and variants. Reading accepts objects and positional arrays, fills in defaults where a member
 * may be missing, and refuses the rest with exact messages. Writing has two forms, a json::Value
 * sorted by key and an indented file in record order, which must read back to an equal record. The
 * header text TEN and the record from tiny() describe the same model and are used together in many
 * cases, so a change to one needs the same change in the other.
 */
#include "core/records/local_model.hpp"

#include "core/json/json.hpp"
#include "tests/support/record_refusals.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace qlm::records {
namespace {

// The ten members a header cannot do without. The braces are left out so that a case can append
// more members, such as ,"v":3, before closing the object.
constexpr std::string_view TEN = R"("architecture":"llama","name":"Tiny","license":"mit","size_label":"1B",)"
                                 R"("block_count":16,"context_length":8192,"chat_template":"{{x}}",)"
                                 R"("builtin_prompt":"","has_system_role":true,"file_type":"Q4_K_M")";

// The zeros are expert_count, head_count_kv and head_dim, the defaults for a header that does not
// give them. Only v varies, because cases with and without it are compared.
GgufMeta tiny(std::uint32_t v = 0)
{
    return {"llama", "Tiny", "mit", "1B", 16, 8192, "{{x}}", "", true, "Q4_K_M", 0, 0, 0, v};
}

TEST(LocalModelTest, ReadsHeadersOriginsAndMetadataFiles)
{
    struct Case {
        char const* name;
        std::string input;
        ModelMeta meta;
    };
    Origin hub;
    hub.source = "hub";
    hub.hub_file = "org/repo/tiny.gguf";
    hub.created = "2026-01-02T03:04:05+00:00";
    // The largest value that fits in 32 unsigned bits; reading it shows that the upper end of the
    // range is accepted.
    hub.generation = 4294967295u;
    // Matches the array of fourteen, whose last four values 8, 4, 64 and 3 fill the members that
    // an array of ten leaves at 0.
    GgufMeta full = tiny(3);
    full.expert_count = 8;
    full.head_count_kv = 4;
    full.head_dim = 64;
    // Every part of the metadata may be missing, and null is accepted for the header and the
    // display name. Names are case-sensitive, so "V":9 is an unknown key and v stays 3. In array
    // form the order is header, origin, display name. The short origin array stops after its
    // eighth value, generation, and the last two members keep their defaults.
    Case const cases[] = {
        {"empty object", "{}", {}},
        {"empty array", "[]", {}},
        {"nulls", R"({"header":null,"display_name":null})", {}},
        {"header without v", R"({"header":{)" + std::string(TEN) + "}}", {tiny(0), {}, {}}},
        {"header with v 3, unknown keys", R"({"size":1,"header":{)" + std::string(TEN) + R"(,"v":3,"V":9}})",
            {tiny(3), {}, {}}},
        {"header array of ten", R"({"header":["llama","Tiny","mit","1B",16,8192,"{{x}}","",true,"Q4_K_M"]})",
            {tiny(0), {}, {}}},
        {"header array of fourteen",
            R"([["llama","Tiny","mit","1B",16,8192,"{{x}}","",true,"Q4_K_M",8,4,64,3]])", {full, {}, {}}},
        {"origin and name",
            R"({"origin":{"source":"hub","hub_file":"org/repo/tiny.gguf","created":"2026-01-02T03:04:05+00:00",)"
            R"("generation":4294967295,"hf_repo":null},"display_name":"Tiny"})",
            {{}, hub, "Tiny"}},
        {"origin array left short",
            R"([null,["hub",null,"org/repo/tiny.gguf",null,null,null,)"
            R"("2026-01-02T03:04:05+00:00",4294967295]])",
            {{}, hub, {}}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto meta = model_meta_from_json(c.input);
        ASSERT_TRUE(meta) << meta.error().full_text();
        EXPECT_EQ(*meta, c.meta);
    }
    // An origin has no required member, so even an empty array gives the default record.
    auto origin = origin_from_json("[]");
    ASSERT_TRUE(origin);
    EXPECT_EQ(*origin, Origin {});
}

TEST(LocalModelTest, ReadsVariants)
{
    struct Case {
        char const* name;
        std::string input;
        Variant variant;
    };
    // Name and base_file are the only required members. In array form that takes three values,
    // since label sits between them and needs a null to hold its place. The whole number 1 is
    // accepted for top_p, although the member is a float.
    Case const cases[] = {
        {"array of three", R"(["terse",null,"tiny.gguf"])",
            {"terse", {}, "tiny.gguf", "", {}, {}, {}, "", false}},
        {"object with everything",
            R"({"name":"terse","label":"","base_file":"tiny.gguf","system":"Be brief.","temperature":0.7,)"
            R"("top_p":1,"ctx":4294967295,"notes":"n","remove_builtin":true})",
            {"terse", "", "tiny.gguf", "Be brief.", 0.7f, 1.0f, 4294967295u, "n", true}},
        {"nulls", R"({"name":"t","label":null,"base_file":"f","temperature":null,"top_p":null,"ctx":null})",
            {"t", {}, "f", "", {}, {}, {}, "", false}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto variant = variant_from_json(c.input);
        ASSERT_TRUE(variant) << variant.error().full_text();
        EXPECT_EQ(*variant, c.variant);
    }
}

TEST(LocalModelTest, RefusesWhatDoesNotFit)
{
    // Each name stands for the refusal check of one parser, which lets a single table cover all
    // four.
    auto meta = test::refusal<model_meta_from_json>;
    auto gguf = test::refusal<gguf_meta_from_json>;
    auto origin = test::refusal<origin_from_json>;
    auto variant = test::refusal<variant_from_json>;
    // Optional does not mean nullable: v may be missing, but a null is refused, and so is a null
    // origin. The message for a short array counts positions and not values: ["x"] reports length
    // 2 because the missing label at position 1 is tolerated and base_file at position 2 is not.
    // 4294967296 is one past the 32-bit range, and 1.0 is refused as a count although it is whole.
    // TEN already contains name, so appending it again makes a duplicate.
    test::RefusalCase const cases[] = {
        {"origin null", meta, R"({"origin":null})", "invalid type: null, expected struct Origin"},
        {"meta a text", meta, R"("m")", "invalid type: string \"m\", expected struct ModelMeta"},
        {"meta array of four", meta, "[null,{},null,1]", "trailing characters"},
        {"header lacking file_type and expert_count", gguf,
            R"({"architecture":"a","name":"","license":"","size_label":"","block_count":0,"context_length":0,)"
            R"("chat_template":"","builtin_prompt":"","has_system_role":false})",
            "missing field `file_type`"},
        {"header empty", gguf, "{}", "missing field `architecture`"},
        {"header array of nine", gguf, R"(["llama","Tiny","mit","1B",16,8192,"{{x}}","",true])",
            "invalid length 9, expected struct GgufMeta with 14 elements"},
        {"header count past u32", gguf, "{" + std::string(TEN) + R"(,"head_dim":4294967296})",
            "invalid value: integer `4294967296`, expected u32"},
        {"header count negative", gguf, "{" + std::string(TEN) + R"(,"v":-1})",
            "invalid value: integer `-1`, expected u32"},
        {"header null member", gguf, "{" + std::string(TEN) + R"(,"v":null})",
            "invalid type: null, expected u32"},
        {"header name twice", gguf, "{" + std::string(TEN) + R"(,"name":"x"})", "duplicate field `name`"},
        {"header a number", gguf, "1", "invalid type: integer `1`, expected struct GgufMeta"},
        {"origin generation a float", origin, R"({"generation":1.0})",
            "invalid type: floating point `1.0`, expected u32"},
        {"origin mmproj_none null", origin, R"({"mmproj_none":null})",
            "invalid type: null, expected a boolean"},
        {"origin source null", origin, R"({"source":null})", "invalid type: null, expected a string"},
        {"origin eleven values", origin, R"(["",null,null,null,null,null,null,0,null,false,1])",
            "trailing characters"},
        {"variant without name and base_file", variant, R"({"label":"x"})", "missing field `name`"},
        {"variant without base_file", variant, R"({"name":"x"})", "missing field `base_file`"},
        {"variant only a name", variant, R"(["x"])",
            "invalid length 2, expected struct Variant with 9 elements"},
        {"variant empty array", variant, "[]", "invalid length 0, expected struct Variant with 9 elements"},
        {"variant ctx past u32", variant, R"({"name":"x","base_file":"f","ctx":4294967296})",
            "invalid value: integer `4294967296`, expected u32"},
        {"variant temperature a text", variant, R"({"name":"x","base_file":"f","temperature":"0.7"})",
            "invalid type: string \"0.7\", expected f32"},
        {"variant followed by more", variant, R"({"name":"x","base_file":"f"} {})", "trailing characters"},
    };
    test::expect_refusals(cases);
}

TEST(LocalModelTest, ValuesAreInKeyOrder)
{
    // The nearest float to 0.7 is slightly smaller. Widened to a double in the value it prints as
    // 0.699999988079071, whereas the pretty file further down shows 0.7.
    Variant terse {"terse", std::nullopt, "tiny.gguf", "", 0.7f, std::nullopt, 2048u, "", false};
    Variant labelled = terse;
    // A label that is set is written even when it is empty. An unset label is left out of the
    // value altogether, unlike ctx and top_p, which are always present.
    labelled.label = "";
    // JSON has no NaN, so the value has to carry null; the output then looks like that of an unset
    // top_p.
    labelled.top_p = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        char const* name;
        json::Value value;
        char const* text;
    };
    // Default metadata still writes a full origin object, while the missing header becomes a
    // single null.
    Case const cases[] = {
        {"meta without header", model_meta_to_value({}),
            R"({"display_name":null,"header":null,"origin":{"created":null,"dataset":null,"generation":0,)"
            R"("hf_dir":null,"hf_repo":null,"hub_file":null,"mmproj_none":false,"mmproj_url":null,"source":"",)"
            R"("trained_from":null}})"},
        {"header", gguf_meta_to_value(tiny(3)),
            R"({"architecture":"llama","block_count":16,"builtin_prompt":"","chat_template":"{{x}}",)"
            R"("context_length":8192,"expert_count":0,"file_type":"Q4_K_M","has_system_role":true,"head_count_kv":0,)"
            R"("head_dim":0,"license":"mit","name":"Tiny","size_label":"1B","v":3})"},
        {"variant without label", variant_to_value(terse),
            R"({"base_file":"tiny.gguf","ctx":2048,"name":"terse","notes":"","remove_builtin":false,"system":"",)"
            R"("temperature":0.699999988079071,"top_p":null})"},
        {"variant with empty label and NaN", variant_to_value(labelled),
            R"({"base_file":"tiny.gguf","ctx":2048,"label":"","name":"terse","notes":"","remove_builtin":false,)"
            R"("system":"","temperature":0.699999988079071,"top_p":null})"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(json::to_string(c.value), c.text);
    }
}

TEST(LocalModelTest, FilesArePretty)
{
    ModelMeta meta {tiny(3), {}, "Tiny"};
    meta.origin.source = "import";
    meta.origin.created = "2026-01-02T03:04:05+00:00";
    std::string const file = model_meta_to_pretty_json(meta);
    // The members follow the record's order here and not the alphabet, so this text also pins the
    // layout of the files on disk: two spaces for each level and no line feed at the end.
    EXPECT_EQ(file,
        "{\n"
        "  \"header\": {\n"
        "    \"architecture\": \"llama\",\n"
        "    \"name\": \"Tiny\",\n"
        "    \"license\": \"mit\",\n"
        "    \"size_label\": \"1B\",\n"
        "    \"block_count\": 16,\n"
        "    \"context_length\": 8192,\n"
        "    \"chat_template\": \"{{x}}\",\n"
        "    \"builtin_prompt\": \"\",\n"
        "    \"has_system_role\": true,\n"
        "    \"file_type\": \"Q4_K_M\",\n"
        "    \"expert_count\": 0,\n"
        "    \"head_count_kv\": 0,\n"
        "    \"head_dim\": 0,\n"
        "    \"v\": 3\n"
        "  },\n"
        "  \"origin\": {\n"
        "    \"source\": \"import\",\n"
        "    \"hf_repo\": null,\n"
        "    \"hub_file\": null,\n"
        "    \"trained_from\": null,\n"
        "    \"dataset\": null,\n"
        "    \"hf_dir\": null,\n"
        "    \"created\": \"2026-01-02T03:04:05+00:00\",\n"
        "    \"generation\": 0,\n"
        "    \"mmproj_url\": null,\n"
        "    \"mmproj_none\": false\n"
        "  },\n"
        "  \"display_name\": \"Tiny\"\n"
        "}");
    // The file must lead back to an equal record, or metadata would change each time it is loaded
    // and saved.
    auto back = model_meta_from_json(file);
    ASSERT_TRUE(back) << back.error().full_text();
    EXPECT_EQ(*back, meta);
    // The 19 characters end just after the comma: 2 for the brace and line feed, 2 spaces, 8 for
    // the quoted name, 2 for the colon and space, 4 for null and 1 for the comma.
    EXPECT_EQ(model_meta_to_pretty_json({}).substr(0, 19), "{\n  \"header\": null,");
    EXPECT_EQ(origin_to_pretty_json({}),
        "{\n"
        "  \"source\": \"\",\n"
        "  \"hf_repo\": null,\n"
        "  \"hub_file\": null,\n"
        "  \"trained_from\": null,\n"
        "  \"dataset\": null,\n"
        "  \"hf_dir\": null,\n"
        "  \"created\": null,\n"
        "  \"generation\": 0,\n"
        "  \"mmproj_url\": null,\n"
        "  \"mmproj_none\": false\n"
        "}");

    // The temperature is written as 0.7, the short form of the float, and top_p and ctx are unset
    // to show that the file keeps them as null.
    Variant variant {"terse", "Terse", "tiny.gguf", "Be brief.", 0.7f, std::nullopt, std::nullopt, "", true};
    std::string const variant_file = variant_to_pretty_json(variant);
    EXPECT_EQ(variant_file,
        "{\n"
        "  \"name\": \"terse\",\n"
        "  \"label\": \"Terse\",\n"
        "  \"base_file\": \"tiny.gguf\",\n"
        "  \"system\": \"Be brief.\",\n"
        "  \"temperature\": 0.7,\n"
        "  \"top_p\": null,\n"
        "  \"ctx\": null,\n"
        "  \"notes\": \"\",\n"
        "  \"remove_builtin\": true\n"
        "}");
    auto variant_back = variant_from_json(variant_file);
    ASSERT_TRUE(variant_back) << variant_back.error().full_text();
    // Exact equality also covers the temperature: the short text 0.7 has to read back as the very
    // same float.
    EXPECT_EQ(*variant_back, variant);
}

} // namespace
} // namespace qlm::records
