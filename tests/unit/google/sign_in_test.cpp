// The Google sign-in callback: its pages, the used-up states, the code exchange and what it stores.

#include "core/google/google.hpp"

#include "core/config/secrets.hpp"
#include "tests/fakes/fake_http_server.hpp"
#include "tests/support/scratch.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

namespace qlm::google {
namespace {

using fakes::FakeHttpServer;
using ::testing::HasSubstr;

// The page expected from the callback, compared byte for byte. The title goes in twice, as title
// and as heading, and neither argument is escaped here, so a caller writes entities such as &lt;
// or &#39; itself.
std::string page(std::string_view title, std::string_view message)
{
    return fmt::format("<!doctype html><meta charset=utf-8><title>{0}</title><body style=\"font-family:sans-serif;"
                       "max-width:520px;margin:80px auto;color:#222\"><h2>{0}</h2><p>{1}</p></body>",
        title, message);
}

// Runs the callback against a host made of the fixture's own members: secrets go to files in
// m_dir, settings change in m_settings through the hook, and reloads are counted. A test gets a
// state from state_for and hands it back through call.
class SignIn : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(config::save_secrets({{"google_client_id", "cid"}, {"google_client_secret", "cs"}}, m_dir.path()));
        m_settings.email["work"].address = "maya@example.org";
        // Starts as another kind, so that the change to "google" can be seen.
        m_settings.calendars["family"].kind = "caldav";
        m_host.account_dir = m_dir.path();
        m_host.port = 41234;
        // Two callbacks may run at once, as in the test with two threads, so the change is made
        // under the lock.
        m_host.change_settings = [this](std::function<void(config::AppConfig&)> const& change) {
            std::lock_guard lock(m_mutex);
            change(m_settings);
        };
        m_host.reload = [this] { ++m_reloads; };
    }

    // A new pending state for the target.
    std::string state_for(std::string const& target)
    {
        // The state is the last parameter of the address, so what follows the last '=' is the
        // state alone. A failed consent_url gives an empty text.
        auto url = consent_url({{"google_client_id", "cid"}, {"google_client_secret", "cs"}}, target, m_host.port, MAIL_SCOPE);
        return url ? url->substr(url->rfind('=') + 1) : std::string();
    }

    CallbackAnswer call(std::map<std::string, std::string> query) { return oauth_callback(m_host, query); }

    test_support::TempDir m_dir;
    FakeHttpServer m_google;
    // Has to stay below m_google, whose address its initialiser reads.
    test_support::ScopedEnv m_token {"QLM_BASE_GOOGLE_TOKEN", m_google.url("/token").c_str()};
    config::AppConfig m_settings;
    std::mutex m_mutex;
    int m_reloads = 0;
    SignInHost m_host;
};

TEST_F(SignIn, AMailboxIsSignedInAndItsStateUsedUp)
{
    m_google.on("POST", "/token").reply(200, R"({"access_token":"a","refresh_token":"rt-1","expires_in":3600})");
    auto state = state_for("work");
    // A cancelled sign-in leaves the state pending, since the same one succeeds further down.
    // Google's error text comes from the query and is escaped before it enters the page.
    auto cancelled = call({{"error", "<i>access_denied</i>"}, {"state", state}});
    EXPECT_EQ(cancelled.status, 200);
    EXPECT_EQ(cancelled.content_type, "text/html; charset=utf-8");
    EXPECT_EQ(cancelled.body,
        page("Sign-in cancelled", "Google reported: &lt;i&gt;access_denied&lt;/i&gt;. You can close this tab."));
    // One query lacks the state and the other the code. Both get the same page, and the second
    // does not use up its state.
    for (auto const& query : std::vector<std::map<std::string, std::string>> {{{"code", "c"}}, {{"state", state}}})
        EXPECT_EQ(call(query).body, page("Missing code", "Start the sign-in again from Settings › Email."));

    auto signed_in = call({{"code", "the code"}, {"state", state}});
    EXPECT_EQ(signed_in.body, page("Signed in",
                                  "Mailbox <b>work</b> is connected through Google. You can close this tab and go back "
                                  "to Quillmere."));
    auto requests = m_google.requests();
    // The three calls before the sign-in sent nothing to the token endpoint.
    ASSERT_EQ(requests.size(), 1U);
    // The redirect address carries the host's port, 41234, because Google expects the same address
    // here as in the consent request.
    EXPECT_EQ(requests[0].body, "code=the%20code&client_id=cid&client_secret=cs&redirect_uri=http%3A%2F%2F127.0.0.1%3A"
                                "41234%2Fapi%2Foauth%2Fgoogle%2Fcallback&grant_type=authorization_code");
    auto secrets = config::load_secrets(m_dir.path());
    ASSERT_TRUE(secrets);
    EXPECT_EQ(secrets->at("email_work_google_refresh"), "rt-1");
    EXPECT_EQ(m_settings.email["work"].auth, "google");
    // The settings hold a reference to the secret by its key; the token itself is in the secrets
    // file.
    EXPECT_EQ(m_settings.email["work"].password, "secret:email_work_google_refresh");
    EXPECT_EQ(m_reloads, 1);

    // The repeated state is refused before any exchange, which is why the request count below is
    // still one.
    EXPECT_EQ(call({{"code", "the code"}, {"state", state}}).body,
        page("Sign-in failed", "sign-in state unknown or already used; start again from Settings"));
    EXPECT_EQ(m_google.requests().size(), 1U);
}

TEST_F(SignIn, CalendarTargetsAndGooglesRefusals)
{
    // Five replies for five calls, in the same order. Each call makes a fresh state, since an
    // exchange uses its state up even when it fails.
    m_google.on("POST", "/token")
        .reply(200, R"({"refresh_token":"rt-cal"})")
        .reply(200, R"({"refresh_token":"rt-short"})")
        .reply(400, R"({"error":"invalid_grant"})")
        .reply(200, R"({"access_token":"only"})")
        .reply(200, R"({"refresh_token":"a","refresh_token":"b"})");
    // This target ends up at the calendar keyed "family", both in the settings and in the name of
    // its secret.
    EXPECT_EQ(call({{"code", "c"}, {"state", state_for("cal:cal:family")}}).body,
        page("Signed in", "Your Google Calendar is connected. You can close this tab and go back to Quillmere."));
    EXPECT_EQ(m_settings.calendars["family"].kind, "google");
    EXPECT_EQ(m_settings.calendars["family"].password, "secret:calendar_family_google_refresh");
    // "cal" is a mail account's id; one no longer in the settings changes nothing there.
    EXPECT_THAT(call({{"code", "c"}, {"state", state_for("cal")}}).body, HasSubstr("Mailbox <b>cal</b>"));
    EXPECT_EQ(m_settings.email.count("cal"), 0U);
    auto secrets = config::load_secrets(m_dir.path());
    EXPECT_EQ(secrets->at("calendar_family_google_refresh"), "rt-cal");
    // The token is stored under the account's id even though the settings have no such account.
    EXPECT_EQ(secrets->at("email_cal_google_refresh"), "rt-short");

    // The reply has no error_description, so the message ends with the space that would come
    // before it.
    EXPECT_EQ(call({{"code", "c"}, {"state", state_for("work")}}).body,
        page("Sign-in failed", "Google refused the code: invalid_grant "));
    // An access token alone is not enough: without a refresh token there is nothing lasting to
    // store, so the sign-in counts as failed.
    EXPECT_EQ(call({{"code", "c"}, {"state", state_for("work")}}).body,
        page("Sign-in failed",
            "Google returned no refresh token (revoke the app&#39;s access in the Google account and sign in again)"));
    EXPECT_THAT(call({{"code", "c"}, {"state", state_for("work")}}).body, HasSubstr("Sign-in failed"));
    // None of the three failed attempts has touched the account, which still has the value it
    // started with.
    EXPECT_EQ(m_settings.email["work"].auth, "password");
}

TEST_F(SignIn, KeepsAChangeToSecretsMadeDuringTheExchange)
{
    // The handler runs while the callback waits for its reply, so the file changes between the
    // request and the storing of the token. A callback that wrote back secrets it had read before
    // the exchange would lose api_key_phone.
    m_google.on("POST", "/token").handle([this](fakes::RecordedRequest const&) {
        // The change made meanwhile is what matters; the test reads it back from the file.
        (void)config::update_secrets(m_dir.path(), [](config::Secrets& secrets) -> Result<> {
            secrets["api_key_phone"] = "added meanwhile";
            return {};
        });
        return fakes::FakeReply {200, R"({"refresh_token":"rt"})", {}};
    });
    EXPECT_THAT(call({{"code", "c"}, {"state", state_for("work")}}).body, HasSubstr("Signed in"));
    auto secrets = config::load_secrets(m_dir.path());
    ASSERT_TRUE(secrets);
    EXPECT_EQ(secrets->at("api_key_phone"), "added meanwhile");
    EXPECT_EQ(secrets->at("email_work_google_refresh"), "rt");
}

TEST_F(SignIn, OneStateComingBackTwiceAtOnceSignsInOnce)
{
    m_google.on("POST", "/token").reply(200, R"({"refresh_token":"rt"})");
    auto state = state_for("work");
    // Both elements exist before the threads start and the vector never grows, so each thread can
    // write its own element through a reference without a lock.
    std::vector<std::string> bodies(2);
    std::vector<std::thread> callers;
    for (auto& body : bodies)
        callers.emplace_back([&] { body = call({{"code", "c"}, {"state", state}}).body; });
    for (auto& caller : callers)
        caller.join();
    auto signed_in = std::ranges::count_if(bodies, [](auto const& body) { return body.find("Signed in") != std::string::npos; });
    // Which thread wins is left open; the state must be taken in one step, or both could pass the
    // check and send the code twice.
    EXPECT_EQ(signed_in, 1);
    EXPECT_EQ(m_google.requests().size(), 1U);
}

TEST_F(SignIn, UnreadableSecretsAreTheApisError)
{
    // Overwrites the file SetUp saved with text that is not TOML. state_for has its client written
    // out and still works, so the failure comes from the callback, which answers in JSON and not
    // with a page.
    test_support::put(m_dir.path() / "secrets.toml", "not = [toml");
    auto answer = call({{"code", "c"}, {"state", state_for("work")}});
    EXPECT_EQ(answer.status, 400);
    EXPECT_EQ(answer.content_type, "application/json");
    EXPECT_THAT(answer.body, ::testing::StartsWith("{\"error\":"));
}

} // namespace
} // namespace qlm::google
