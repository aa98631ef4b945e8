/*
 * Pins down the JSON forms of a provider entry: what the reader accepts, the exact text of its
 * refusals, and what the compact and the pretty writer produce. Most inputs run through the shared
 * table, which reads a text and writes the record back. The enumeration helpers and the pretty
 * writer are called directly. The expected texts are compared exactly, so key order and message
 * wording count as behaviour.
 */
#include "core/config/provider_settings.hpp"

#include "core/json/json.hpp"
#include "tests/unit/config/read_cases.hpp"

#include <gtest/gtest.h>

#include <string>

namespace qlm::config {
namespace {

TEST(ProviderJson, ReadsAndWritesEveryForm)
{
    // This writer produces text itself, so the keys come out in the record's declared order and
    // not sorted. An absent secret is written as null, while an absent label, service or
    // workspace_id is left out.
    auto const provider = test::reads(provider_config_from_json, provider_config_to_json);
    // An array gives the fields in declared order: three elements are the least, nine the most,
    // and a tenth is refused at column 60, where it starts. Kind and locality may also be an
    // object with one member whose value is null, so {"local": null} reads as "local". Variant
    // names are case-sensitive. When several required fields are missing, the first declared one
    // is named, so {} complains about kind. Null is fine for the optional texts but not for
    // enabled, which defaults to true only when it is left out.
    test::ReadCase const cases[] = {
        {"three required keys", provider,
            R"({"kind": "ollama", "base_url": "http://127.0.0.1:11434", "locality": "local"})",
            R"({"kind":"ollama","base_url":"http://127.0.0.1:11434","locality":"local","secret":null,"models":[],"enabled":true})"},
        {"key order and spacing do not matter", provider,
            R"({ "enabled" : false, "models": ["a"], "locality": "cloud", "secret": "openai_api_key", "base_url": "u", "kind": "openai_compat", "id": {"x": [1]}, "label": "L", "service": "custom", "workspace_id": "w" })",
            R"({"kind":"openai_compat","base_url":"u","locality":"cloud","secret":"openai_api_key","models":["a"],"label":"L","service":"custom","workspace_id":"w","enabled":false})"},
        {"null optional texts", provider,
            R"({"kind": "anthropic", "base_url": "", "locality": "cloud", "secret": null, "label": null})",
            R"({"kind":"anthropic","base_url":"","locality":"cloud","secret":null,"models":[],"enabled":true})"},
        {"one-member enumeration object", provider,
            R"({"kind": {"ollama": null}, "base_url": "u", "locality": {"local": null}})",
            R"({"kind":"ollama","base_url":"u","locality":"local","secret":null,"models":[],"enabled":true})"},
        {"three-element array", provider, R"(["ollama", "http://127.0.0.1:11434", "local"])",
            R"({"kind":"ollama","base_url":"http://127.0.0.1:11434","locality":"local","secret":null,"models":[],"enabled":true})"},
        {"two-element array", provider, R"(["ollama", "u"])",
            "error: invalid length 2, expected struct ProviderConfig with 9 elements at line 1 column 15"},
        {"ten-element array", provider, R"(["ollama", "u", "local", null, [], null, null, null, true, 1])",
            "error: trailing characters at line 1 column 60"},
        {"enabled null", provider,
            R"({"kind": "ollama", "base_url": "u", "locality": "local", "enabled": null})",
            "error: invalid type: null, expected a boolean at line 1 column 72"},
        {"kind in capitals", provider, R"({"kind": "Ollama", "base_url": "u", "locality": "local"})",
            "error: unknown variant `Ollama`, expected one of `anthropic`, `openai_compat`, `ollama` at line "
            "1 column 17"},
        {"empty kind", provider, R"({"kind": "", "base_url": "u", "locality": "local"})",
            "error: unknown variant ``, expected one of `anthropic`, `openai_compat`, `ollama` at line 1 "
            "column 11"},
        {"locality in capitals", provider, R"({"kind": "ollama", "base_url": "u", "locality": "Local"})",
            "error: unknown variant `Local`, expected `local` or `cloud` at line 1 column 55"},
        {"the same key twice", provider,
            R"({"kind": "ollama", "base_url": "u", "base_url": "u", "locality": "local"})",
            "error: duplicate field `base_url` at line 1 column 46"},
        {"locality missing", provider, R"({"kind": "ollama", "base_url": "u"})",
            "error: missing field `locality` at line 1 column 35"},
        {"kind missing first", provider, R"({})", "error: missing field `kind` at line 1 column 2"},
        {"models of numbers", provider,
            R"({"kind": "ollama", "base_url": "u", "locality": "local", "models": [1]})",
            "error: invalid type: integer `1`, expected a string at line 1 column 69"},
    };
    test::run_read_cases(cases);
}

TEST(ProviderJson, EnumerationNamesAndFields)
{
    EXPECT_EQ(provider_kind_from_str("openai_compat"), ProviderKind::openai_compat);
    // Called on a bare name, the helper gives the message without the line and column that the
    // record reader adds.
    EXPECT_EQ(provider_kind_from_str("OLLAMA").error().message(),
        "unknown variant `OLLAMA`, expected one of `anthropic`, `openai_compat`, `ollama`");
    EXPECT_EQ(json::to_string(provider_kind_name(ProviderKind::ollama)), R"("ollama")");
    EXPECT_EQ(locality_from_str("cloud"), Locality::cloud);
    // The JSON form of the helper takes the one-member object too, while locality_from_str takes
    // only the name.
    EXPECT_EQ(locality_from_json(R"({"cloud": null})"), Locality::cloud);
    // With two variants the message says "expected `local` or `cloud`"; with the three kinds it
    // says "expected one of".
    EXPECT_EQ(locality_from_str("").error().message(), "unknown variant ``, expected `local` or `cloud`");
    EXPECT_EQ(locality_name(Locality::local), "local");

    std::string out = "{";
    // The flag tells whether this is the object's first field: true writes no comma, false puts
    // one in front. The helpers append only the field, so the caller adds both braces.
    records::json_field_provider_kind(out, true, "kind", ProviderKind::anthropic);
    records::json_field_locality(out, false, "locality", Locality::cloud);
    out += '}';
    EXPECT_EQ(out, R"({"kind":"anthropic","locality":"cloud"})");
}

TEST(ProviderJson, PrettyEntryLeavesOutAbsentTextsButNotSecret)
{
    // The values are given by position in declared order: the nullopt is the secret, the first {}
    // the models, and the next three the label, service and workspace_id.
    ProviderConfig bare {
        ProviderKind::ollama, "http://127.0.0.1:11434", Locality::local, std::nullopt, {}, {}, {}, {}, true};
    std::string out;
    json::PrettyWriter writer(out);
    provider_config_to_pretty_json(writer, bare);
    // Two spaces of indent, an empty list kept on one line, and no line break at the end.
    EXPECT_EQ(out,
        "{\n"
        "  \"kind\": \"ollama\",\n"
        "  \"base_url\": \"http://127.0.0.1:11434\",\n"
        "  \"locality\": \"local\",\n"
        "  \"secret\": null,\n"
        "  \"models\": [],\n"
        "  \"enabled\": true\n"
        "}");
}

} // namespace
} // namespace qlm::config
