/*
 * Checks how token replies are read from JSON, how two helpers turn a reply into either a token or
 * a failure, and how a stated expiry becomes a holding time. Each test walks a table of cases, and
 * SCOPED_TRACE puts the current case into any failure message. Parsed replies are compared as
 * whole structs, while refusals are compared by text, so rewording a message means changing the
 * table too.
 */
#include "core/records/token_resp.hpp"

#include "tests/support/record_refusals.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace qlm::records {
namespace {

TEST(TokenRespTest, ReadsSuccessAndErrorReplies)
{
    struct Case {
        char const* name;
        std::string input;
        TokenResp reply;
    };
    // The initializers follow the order access token, refresh token, lifetime, error, error
    // description, which is also the order of the five-element array form. Keys the struct lacks,
    // such as token_type and scope, are skipped, and null reads the same as an absent key.
    Case const cases[] = {
        {"success with token type and scope",
            R"({"access_token":"ya29.x","expires_in":3599,"token_type":"Bearer","scope":"a b"})",
            {"ya29.x", std::nullopt, 3599, std::nullopt, std::nullopt}},
        {"code exchange", R"({"access_token":"a","refresh_token":"r","expires_in":1})",
            {"a", "r", 1, std::nullopt, std::nullopt}},
        {"error only", R"({"error":"invalid_grant"})",
            {std::nullopt, std::nullopt, std::nullopt, "invalid_grant", std::nullopt}},
        {"nulls",
            R"({"access_token":null,"refresh_token":null,"expires_in":null,"error":null,"error_description":null})",
            {}},
        {"array of five", R"(["a",null,60,null,null] )", {"a", std::nullopt, 60, std::nullopt, std::nullopt}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto reply = token_resp_from_json(c.input);
        // ASSERT rather than EXPECT, since the next line dereferences the reply.
        ASSERT_TRUE(reply) << reply.error().full_text();
        EXPECT_EQ(*reply, c.reply);
    }
}

TEST(TokenRespTest, RefusesWhatDoesNotFit)
{
    // The lifetime must be an unsigned 64-bit integer, so -1, 2.5 and a quoted 60 are each refused
    // with their own text. The object form may leave out keys, but an array of four is refused
    // even though its missing fifth element could have been null.
    test::RefusedInput const cases[] = {
        {"negative lifetime", R"({"expires_in":-1})", "invalid value: integer `-1`, expected u64"},
        {"fractional lifetime", R"({"expires_in":2.5})", "invalid type: floating point `2.5`, expected u64"},
        {"lifetime as text", R"({"expires_in":"60"})", "invalid type: string \"60\", expected u64"},
        {"token as number", R"({"access_token":5})", "invalid type: integer `5`, expected a string"},
        {"key twice", R"({"error":"a","error":"a"})", "duplicate field `error`"},
        {"array of four", R"(["a",null,60,null])",
            "invalid length 4, expected struct TokenResp with 5 elements"},
        {"a text", R"("a")", "invalid type: string \"a\", expected struct TokenResp"},
        {"not JSON", "<html>", "expected value"},
        {"more after it", "{} x", "trailing characters"},
    };
    test::expect_refusals(test::refusal<token_resp_from_json>, cases);
}

TEST(TokenRespTest, ExchangesTestErrorFirst)
{
    struct Case {
        char const* name;
        TokenResp reply;
        std::string code; // the refresh token, or the failure
        std::string refresh; // the access token, or the failure
    };
    // An error wins even when tokens came with it: the second case holds "a" and "r", yet both
    // helpers fail. Without a description the code-exchange message still ends in the space that
    // would have separated the two.
    Case const cases[] = {
        {"error without description",
            {std::nullopt, std::nullopt, std::nullopt, "invalid_grant", std::nullopt},
            "Google refused the code: invalid_grant ",
            "Google sign-in expired or revoked (invalid_grant); sign in again from Settings › Email"},
        {"error with description and tokens", {"a", "r", 60, "invalid_client", "Unauthorized"},
            "Google refused the code: invalid_client Unauthorized",
            "Google sign-in expired or revoked (invalid_client); sign in again from Settings › Email"},
        {"no refresh token", {"a", std::nullopt, 60, std::nullopt, std::nullopt},
            "Google returned no refresh token (revoke the app's access in the Google account and sign in "
            "again)",
            "a"},
        {"no access token", {std::nullopt, "r", std::nullopt, std::nullopt, std::nullopt}, "r",
            "no access token from Google"},
    };
    // Folds success and failure into one string, so a single table column can hold either.
    auto outcome
        = [](Result<std::string> const& result) { return result ? *result : result.error().message(); };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(outcome(code_exchange_refresh_token(c.reply)), c.code);
        EXPECT_EQ(outcome(refresh_exchange_access_token(c.reply)), c.refresh);
    }
}

TEST(TokenRespTest, AccessTokenLifetime)
{
    struct Case {
        std::optional<std::uint64_t> expires_in;
        std::int64_t held;
    };
    // The time held is the lifetime less 120, never below zero: 200 gives 80, while 100 gives 0
    // instead of going negative. A missing lifetime gives 3480, the same as 3600 less 120, and the
    // largest u64 is capped at 100 years of 365 days.
    Case const cases[] = {
        {200, 80},
        {120, 0},
        {100, 0},
        {0, 0},
        {std::nullopt, 3480},
        {18446744073709551615u, 100LL * 365 * 24 * 3600},
    };
    for (auto const& c : cases) {
        // A missing lifetime is traced as 0, just like the real 0 case; the expected value, 3480
        // or 0, tells the two apart.
        SCOPED_TRACE(c.expires_in.value_or(0));
        TokenResp reply;
        reply.expires_in = c.expires_in;
        EXPECT_EQ(access_token_lifetime(reply).count(), c.held);
    }
}

} // namespace
} // namespace qlm::records
