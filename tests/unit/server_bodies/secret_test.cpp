#include "server/bodies/bodies.hpp"

#include "core/json/json.hpp"
#include "core/log/log.hpp"
#include "server/api/body.hpp"

#include "tests/support/scratch.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace qlm::bodies {
namespace {

using test_support::TempDir;

constexpr char NUMBER_KEY[] = "987654321";
constexpr char TEXT_KEY[] = "sk-live-4242";

server::http::Request post(std::string body)
{
    server::http::Request request {.method = "POST", .target = "/api/x", .path = "/api/x"};
    request.headers.add("Content-Type", "application/json");
    request.body = std::move(body);
    return request;
}

template <typename T>
std::string answer(std::string body)
{
    auto got = api::json_body<T>(post(std::move(body)));
    return got ? std::string("decoded") : got.error().body;
}

struct SecretCase {
    std::string body;
    std::string key;
    std::string (*answer)(std::string);
    std::string want;
};

constexpr char DATA[] = "Failed to deserialize the JSON body into the target type: ";

// Every body field that carries a key or a password: a key typed as a number is refused without
// its digits, and a key given as text is never part of a later refusal.
std::vector<SecretCase> secret_cases()
{
    std::string const number = NUMBER_KEY;
    std::string const text = std::string("\"") + TEXT_KEY + "\"";
    std::string const no_digits = "invalid type: integer, expected a string";
    return {
        {R"({"name":"n","value":)" + number + "}", NUMBER_KEY, &answer<SetSecret>,
            std::string(DATA) + "value: " + no_digits + " at line 1 column 29"},
        {R"(["n",)" + text + R"(,"more"])", TEXT_KEY, &answer<SetSecret>,
            "Failed to parse the request body as JSON: trailing characters at line 1 column 21"},
        {R"({"key":)" + number + R"(.5,"config":{}})", "987654321", &answer<UpsertProvider>,
            std::string(DATA) + "key: invalid type: floating point, expected a string at line 1 column 18"},
        {R"({"key":)" + text + R"(,"config":5})", TEXT_KEY, &answer<UpsertProvider>,
            std::string(DATA)
                + "config: invalid type: integer `5`, expected struct ProviderConfig at line 1 column 32"},
        {R"({"key":)" + number + "}", NUMBER_KEY, &answer<DraftTest>,
            std::string(DATA) + "key: " + no_digits + " at line 1 column 16"},
        {R"({"kind":"image","key":)" + text + R"(,"choose":"no"})", TEXT_KEY, &answer<CloudBody>,
            std::string(DATA)
                + "choose: invalid type: string \"no\", expected a boolean at line 1 column 50"},
        {R"({"kind":"image","key":-)" + number + "}", NUMBER_KEY, &answer<CloudBody>,
            std::string(DATA) + "key: " + no_digits + " at line 1 column 32"},
        {R"({"images_key":)" + text + "}", TEXT_KEY, &answer<MediaBody>,
            std::string(DATA) + "missing field `config` at line 1 column 29"},
        {R"({"config":{},"stt_key":)" + number + "}", NUMBER_KEY, &answer<SpeechBody>,
            std::string(DATA) + "stt_key: " + no_digits + " at line 1 column 32"},
        {R"({"config":{},"tts_key":)" + number + "}", NUMBER_KEY, &answer<SpeechBody>,
            std::string(DATA) + "tts_key: " + no_digits + " at line 1 column 32"},
        {R"({"config":{},"key":)" + number + "}", NUMBER_KEY, &answer<OfficeBody>,
            std::string(DATA) + "key: " + no_digits + " at line 1 column 28"},
        {R"({"config":{},"api_key":)" + number + "}", NUMBER_KEY, &answer<PhoneBody>,
            std::string(DATA) + "api_key: " + no_digits + " at line 1 column 32"},
        {R"({"client_id":"c","client_secret":)" + number + "}", NUMBER_KEY, &answer<GoogleCfgBody>,
            std::string(DATA) + "client_secret: " + no_digits + " at line 1 column 42"},
        {R"({"account":{},"password":)" + number + "}", NUMBER_KEY, &answer<UpsertCalendar>,
            std::string(DATA) + "password: " + no_digits + " at line 1 column 34"},
        {R"({"password":)" + text + R"(,"id":"m","account":{}})", TEXT_KEY, &answer<UpsertEmail>,
            std::string(DATA) + "account: missing field `address` at line 1 column 48"},
        {R"({"name":"A","email":"a@b","password":)" + number + "}", NUMBER_KEY, &answer<SignupBody>,
            std::string(DATA) + "password: " + no_digits + " at line 1 column 46"},
        {R"({"email":"a@b","password":)" + number + "}", NUMBER_KEY, &answer<LoginBody>,
            std::string(DATA) + "password: " + no_digits + " at line 1 column 35"},
        {R"({"pending":"p","code":"1","password":)" + number + "}", NUMBER_KEY, &answer<LoginCodeBody>,
            std::string(DATA) + "password: " + no_digits + " at line 1 column 46"},
        {R"({"password":)" + number + "}", NUMBER_KEY, &answer<TotpBody>,
            std::string(DATA) + "password: " + no_digits + " at line 1 column 21"},
        {R"(["a@b","c",)" + number + "]", NUMBER_KEY, &answer<ResetBody>,
            std::string(DATA) + "[2]: " + no_digits + " at line 1 column 20"},
        {R"({"password":)" + number + "}", NUMBER_KEY, &answer<Unlock>,
            std::string(DATA) + "password: " + no_digits + " at line 1 column 21"},
        {"[" + number + "]", NUMBER_KEY, &answer<DeleteBody>,
            std::string(DATA) + "[0]: " + no_digits + " at line 1 column 10"},
    };
}

TEST(SecretFields, RefusalsAndTheirLogLinesNeverRepeatAKey)
{
    TempDir dir;
    auto log_path = dir.path() / "test.log";
    auto file = fs::File::open_append(log_path);
    ASSERT_TRUE(file.has_value());
    // The process-wide log can be installed once; this test is the only one here that does, at the
    // level at which every refusal is written.
    ASSERT_TRUE(log::install(QLM_MUST(log::Filter::parse("trace")), std::move(*file)));
    auto cases = secret_cases();
    for (auto const& c : cases) {
        SCOPED_TRACE(c.body);
        auto got = c.answer(c.body);
        EXPECT_EQ(got, c.want);
        EXPECT_EQ(got.find(c.key), std::string::npos);
    }
    auto log = test_support::get(log_path);
    EXPECT_NE(log.find("rejecting request"), std::string::npos) << log;
    EXPECT_EQ(log.find(NUMBER_KEY), std::string::npos) << log;
    EXPECT_EQ(log.find(TEXT_KEY), std::string::npos) << log;
}

TEST(SecretFields, AreHandedOnAsSent)
{
    auto secret = codec::from_body<SetSecret>(R"({"name":"openai_key","value":" sk-\u0041 "})");
    ASSERT_TRUE(secret.has_value()) << secret.error().full_text();
    EXPECT_EQ(secret->value.value, " sk-A ");
    auto provider = codec::from_body<UpsertProvider>(
        R"({"config":{"kind":"anthropic","base_url":"","locality":"cloud"},"key":null})");
    ASSERT_TRUE(provider.has_value()) << provider.error().full_text();
    EXPECT_FALSE(provider->key.has_value());
}

TEST(SecretFields, FromAJsonValueAreRefusedWithoutTheirDigits)
{
    auto value = QLM_MUST(json::parse(R"({"name":"n","value":987654321})"));
    auto got = codec::from_value<SetSecret>(value);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().full_text(), "invalid type: integer, expected a string");
    auto listed = codec::from_value<SetSecret>(QLM_MUST(json::parse(R"({"name":"n","value":[1]})")));
    ASSERT_FALSE(listed.has_value());
    EXPECT_EQ(listed.error().full_text(), "invalid type: sequence, expected a string");
}

TEST(SecretFields, AreStoredTrimmedOnlyWhenMoreThanBlanks)
{
    struct Row {
        std::optional<SecretText> key;
        std::optional<std::string> stored;
    };
    Row const rows[] = {
        {std::nullopt, std::nullopt},
        {SecretText {""}, std::nullopt},
        {SecretText {" \t\n "}, std::nullopt},
        {SecretText {"  sk-1  "}, "sk-1"},
        {SecretText {"a b"}, "a b"},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.key ? row.key->value : "none");
        EXPECT_EQ(key_to_store(row.key), row.stored);
    }
}

} // namespace
} // namespace qlm::bodies
