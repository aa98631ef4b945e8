// The stored client, consent addresses and access tokens against a fake token endpoint.

#include "core/google/google.hpp"

#include "core/base/ids.hpp"
#include "tests/fakes/fake_http_server.hpp"
#include "tests/support/scratch.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>

namespace qlm::google {
namespace {

using fakes::FakeHttpServer;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The space in the id and the ampersand in the secret both need escaping, so the expected texts
// below hold "id%201" and "s%26cret"; a client pasted in raw would fail those comparisons.
config::Secrets const CLIENT = {{"google_client_id", "id 1"}, {"google_client_secret", "s&cret"}};

TEST(GoogleEncoding, PercentAndFormEncoding)
{
    EXPECT_EQ(percent_encode("A-z_0.9~"), "A-z_0.9~");
    // The é is two bytes in UTF-8 and each byte is escaped on its own, as %C3%A9. A space becomes
    // %20 rather than a plus, and a real plus becomes %2B.
    EXPECT_EQ(percent_encode(" /:é+"), "%20%2F%3A%C3%A9%2B");
    EXPECT_EQ(form_encode({}), "");
    EXPECT_EQ(form_encode({{"a", "b c"}}), "a=b%20c");
    EXPECT_EQ(form_encode({{"a", "1"}, {"b", "&="}}), "a=1&b=%26%3D");
    EXPECT_EQ(redirect_uri(7788), "http://127.0.0.1:7788/api/oauth/google/callback");
}

TEST(GoogleClient, StoredOnlyWithBothTexts)
{
    EXPECT_TRUE(client_stored(CLIENT));
    config::Secrets empty_id = CLIENT;
    // The key stays in the map with an empty text: that must count as not stored, just like a
    // missing key.
    empty_id["google_client_id"] = "";
    EXPECT_FALSE(client_stored(empty_id));
    auto no_id = client_credentials(empty_id);
    ASSERT_FALSE(no_id);
    EXPECT_EQ(no_id.error().message(), "Google OAuth client id is not stored (Settings › Email)");
    // With the id present the check gets past it, so this error is about the secret.
    auto no_secret = client_credentials({{"google_client_id", "x"}});
    ASSERT_FALSE(no_secret);
    EXPECT_EQ(no_secret.error().message(), "Google OAuth client secret is not stored");
}

TEST(GoogleConsent, EachAddressHasAStateOfItsOwnThatIsTakenOnce)
{
    // Nothing is requested from this address; the test only reads the text that is built on it.
    test_support::ScopedEnv base("QLM_BASE_GOOGLE_AUTH", "http://127.0.0.1:9/auth");
    auto first = consent_url(CLIENT, "work", 7788, MAIL_SCOPE);
    auto second = mail_consent_url(CLIENT, "work", 7788);
    ASSERT_TRUE(first && second);
    std::string const expected_start = "http://127.0.0.1:9/auth?client_id=id%201&redirect_uri="
                                       "http%3A%2F%2F127.0.0.1%3A7788%2Fapi%2Foauth%2Fgoogle%2Fcallback&response_type=code"
                                       "&scope=https%3A%2F%2Fmail.google.com%2F&access_type=offline&prompt=consent&state=";
    ASSERT_THAT(*first, StartsWith(expected_start));
    auto state_one = first->substr(expected_start.size());
    // The second address is cut at the first one's offset without a check of its own. Its state is
    // found below only if its start is equally long.
    auto state_two = second->substr(expected_start.size());
    EXPECT_EQ(state_one.size(), 36U);
    EXPECT_NE(state_one, state_two);
    // The newer state is taken first: making it has not displaced the older one, and taking it
    // leaves the older one pending.
    EXPECT_EQ(take_pending_sign_in(state_two), "work");
    EXPECT_EQ(take_pending_sign_in(state_two), std::nullopt);
    EXPECT_EQ(take_pending_sign_in(state_one), "work");
    EXPECT_FALSE(consent_url({}, "work", 7788, CALENDAR_SCOPE));

    // An override that points away from the loopback address has no effect, and base_address gives
    // Google's own address.
    test_support::ScopedEnv elsewhere("QLM_BASE_GOOGLE_AUTH", "http://example.com/auth");
    EXPECT_EQ(base_address(Service::Auth), "https://accounts.google.com/o/oauth2/v2/auth");
}

// Gives each test a token endpoint of its own. The server is declared before the override because
// the override's initialiser reads the server's address; destruction runs the other way, so the
// override goes first.
class GoogleTokens : public ::testing::Test {
protected:
    FakeHttpServer m_google;
    test_support::ScopedEnv m_base {"QLM_BASE_GOOGLE_TOKEN", m_google.url("/token").c_str()};
    // A refresh token of this test alone: the cache is the process's.
    std::string m_refresh = "refresh-" + ids::new_uuid_v4();
};

TEST_F(GoogleTokens, ARefreshAsksWithTheFormAndIsCachedForItsLifetime)
{
    m_google.on("POST", "/token").reply(200, R"({"access_token":"at-1","expires_in":3600,"scope":"x"})");
    EXPECT_EQ(access_token(CLIENT, m_refresh), "at-1");
    EXPECT_EQ(access_token(CLIENT, m_refresh), "at-1");
    // The cached token needs no client any more.
    EXPECT_EQ(access_token({}, m_refresh), "at-1");
    auto requests = m_google.requests();
    // Three calls and one request: the second and third were answered from the cache.
    ASSERT_EQ(requests.size(), 1U);
    EXPECT_EQ(requests[0].header("content-type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(requests[0].body,
        "refresh_token=" + m_refresh + "&client_id=id%201&client_secret=s%26cret&grant_type=refresh_token");
}

TEST_F(GoogleTokens, LifetimesErrorsAndUnreadableReplies)
{
    // Replies are used up in this order, one for each request that reaches the endpoint. A call
    // answered from the cache takes none, so adding or removing a call below shifts the replies of
    // all the later ones.
    m_google.on("POST", "/token")
        .reply(200, R"({"access_token":"short","expires_in":100})")
        .reply(200, R"({"access_token":"again"})")
        .reply(400, R"({"error":"invalid_grant","error_description":"Token has been expired or revoked."})")
        .reply(200, R"({"access_token":"a","access_token":"b"})")
        .reply(200, R"({"expires_in":5})")
        .reply(200, R"({"error":"x","access_token":"y"})");
    EXPECT_EQ(access_token(CLIENT, m_refresh), "short");
    // Cached until now: the next call asks again; one without a lifetime is kept.
    EXPECT_EQ(access_token(CLIENT, m_refresh), "again");
    EXPECT_EQ(access_token(CLIENT, m_refresh), "again");
    EXPECT_EQ(m_google.requests().size(), 2U);

    // "again" is still cached for m_refresh, so the remaining replies need another refresh token
    // to be reached. Failures are not cached: each of the four calls with this token asks again.
    auto other = "other-" + m_refresh;
    auto revoked = access_token(CLIENT, other);
    ASSERT_FALSE(revoked);
    EXPECT_EQ(revoked.error().message(),
        "Google sign-in expired or revoked (invalid_grant); sign in again from Settings › Email");
    // A reply that names access_token twice is refused as a whole instead of one of the two values
    // being chosen.
    auto twice = access_token(CLIENT, other);
    ASSERT_FALSE(twice);
    EXPECT_THAT(twice.error().full_text(), HasSubstr("access_token"));
    auto none = access_token(CLIENT, other);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message(), "no access token from Google");
    // An error in the reply outweighs an access token beside it, even with status 200.
    auto both = access_token(CLIENT, other);
    ASSERT_FALSE(both);
    EXPECT_THAT(both.error().message(), StartsWith("Google sign-in expired or revoked (x)"));
}

TEST_F(GoogleTokens, AnEndlessAnswerIsNotRead)
{
    // One piece is 1048576 bytes, exactly the limit named in the expected error, so the second
    // piece already exceeds it. The total of 64 pieces merely bounds the test if the client were
    // to read on.
    constexpr std::size_t PIECE = 1 << 20;
    constexpr std::size_t TOTAL = 64 * PIECE;
    // The server belongs to the fixture and outlives this function, so its handler shares
    // ownership of the counter; the counter is atomic because handler and test use it from
    // different threads.
    auto const sent = std::make_shared<std::atomic<std::size_t>>(0);
    m_google.on("POST", "/token").stream(200, [sent](std::stop_token const&) -> std::optional<std::string> {
        if (*sent >= TOTAL)
            return std::nullopt;
        *sent += PIECE;
        return std::string(PIECE, ' ');
    });
    auto endless = access_token(CLIENT, m_refresh);
    ASSERT_FALSE(endless);
    EXPECT_THAT(endless.error().message(), HasSubstr("is larger than 1048576 bytes"));
    // The endpoint's writes fail once the client has closed the connection.
    EXPECT_TRUE(m_google.wait_for_closed_connections(1));
    EXPECT_LT(*sent, TOTAL);
}

TEST_F(GoogleTokens, ASilentEndpointEndsAtTheLimit)
{
    m_google.on("POST", "/token").never_answer();
    auto silent = access_token(CLIENT, m_refresh, std::chrono::milliseconds(200));
    ASSERT_FALSE(silent);
    EXPECT_TRUE(silent.error().is(ErrorKind::Timeout)) << silent.error().full_text();
    // The refresh token was in the request's form and must not turn up in an error text that may
    // be shown or logged.
    EXPECT_THAT(silent.error().full_text(), ::testing::Not(HasSubstr(m_refresh)));
}

} // namespace
} // namespace qlm::google
