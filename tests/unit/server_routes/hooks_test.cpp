#include "server/routes/automations.hpp"

#include "tests/unit/server_routes/route_fixture.hpp"

#include <fmt/format.h>

#include <regex>

namespace qlm::api::test {
namespace {

constexpr char TRIGGERS[] = "[[triggers]]\nid = \"plain\"\nkind = \"webhook\"\nagent = \"maya\"\nprompt = "
                            "\"p\"\ntoken = \"right-token-for-the-hook-0123\"\n";

class Hooks : public RouteTest {
protected:
    void SetUp() override { start(TRIGGERS); }

    server::http::Response hook(
        std::string const& address, std::optional<std::string> token, std::string const& id = "plain")
    {
        auto request_
            = request("POST", "", {{"id", id}}, token ? std::optional("token=" + *token) : std::nullopt);
        request_.peer.address = address;
        return post_hooks(engine, request_);
    }

    server::http::Response save(std::string const& body)
    {
        auto request_ = request("POST", body);
        return post_triggers(engine, request_);
    }
};

TEST_F(Hooks, WrongTokensInARowAreAnsweredTooManyFromThatAddressOnly)
{
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(hook("192.0.2.7", fmt::format("guess-{}", i)).status, 401) << i;
    auto const slowed = hook("192.0.2.7", "guess-5");
    EXPECT_EQ(slowed.status, 429);
    EXPECT_EQ(slowed.body, "");
    auto const retry = slowed.headers.get("retry-after");
    ASSERT_TRUE(retry);
    auto const seconds = std::stoi(std::string(*retry));
    EXPECT_TRUE(seconds > 0 && seconds <= 30) << *retry;
    // While it waits even the right token, or another hook, gets no answer on the token.
    EXPECT_EQ(hook("192.0.2.7", "right-token-for-the-hook-0123").status, 429);
    EXPECT_EQ(hook("192.0.2.7", "x", "none").status, 429);
    // Other callers, loopback among them, go on as before.
    EXPECT_EQ(hook("192.0.2.8", "guess").status, 401);
    EXPECT_EQ(hook("::1", "guess").status, 401);
}

TEST_F(Hooks, LoopbackIsSlowedToo)
{
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(hook("127.0.0.9", "guess").status, 401) << i;
    EXPECT_EQ(hook("127.0.0.9", "guess").status, 429);
}

TEST_F(Hooks, NoTokenAtAllIsNoGuess)
{
    for (int i = 0; i < 12; ++i) {
        EXPECT_EQ(hook("192.0.2.9", std::nullopt).status, 401) << i;
        EXPECT_EQ(hook("192.0.2.9", "").status, 401) << i;
    }
}

TEST_F(Hooks, AHandSetTokenShorterThan24CharactersIsRefused)
{
    struct Case {
        char const* token;
        int status;
    };
    for (auto const& [token, status] :
        std::initializer_list<Case> {{"tok-1", 400}, {"23-characters-long-tokn", 400},
            {"é-accented-but-only-22c", 400}, {"24-characters-long-token", 200}, {"secret:short", 200}}) {
        SCOPED_TRACE(token);
        auto const answer = save(fmt::format(
            R"({{"id":"news","kind":"webhook","agent":"maya","prompt":"p","token":"{}"}})", token));
        EXPECT_EQ(answer.status, status) << answer.body;
        if (status == 400) {
            EXPECT_EQ(answer.body,
                R"({"error":"The access token is too short. Use at least 24 characters, )"
                R"(or leave it empty to have one made."})");
            EXPECT_FALSE(config_text().contains("news"));
        }
    }
    EXPECT_TRUE(secrets_text().contains("hook_news_token = \"24-characters-long-token\"")) << secrets_text();
}

TEST_F(Hooks, AWebCallSavedWithoutATokenGetsOneOf32RandomBytes)
{
    std::vector<std::string> made;
    for (auto const* token : {R"(,"token":"")", R"(,"token":null)", ""}) {
        SCOPED_TRACE(token);
        auto const answer
            = save(fmt::format(R"({{"id":"news","kind":"webhook","agent":"maya","prompt":"p"{}}})", token));
        ASSERT_EQ(answer.status, 200) << answer.body;
        auto const text = std::string(json_of(answer)["token"].string());
        EXPECT_TRUE(std::regex_match(text, std::regex("[0-9a-f]{64}"))) << text;
        EXPECT_TRUE(secrets_text().contains(fmt::format("hook_news_token = \"{}\"", text))) << secrets_text();
        EXPECT_FALSE(config_text().contains(text));
        made.push_back(text);
    }
    EXPECT_NE(made[0], made[1]);
    EXPECT_NE(made[1], made[2]);

    // Other kinds have no use for one.
    auto const cron = save(R"({"id":"daily","kind":"cron","agent":"maya","prompt":"p"})");
    EXPECT_EQ(cron.body, R"({"ok":true})");
}

} // namespace
} // namespace qlm::api::test
