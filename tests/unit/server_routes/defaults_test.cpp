#include "server/routes/defaults.hpp"

#include "tests/unit/server_routes/route_fixture.hpp"

namespace qlm::api::test {
namespace {

constexpr char PROVIDERS[] = R"(
[providers.groq]
kind = "openai_compat"
base_url = "http://127.0.0.1:9/v1"
locality = "cloud"
models = ["m"]

[providers.box]
kind = "openai_compat"
base_url = "http://127.0.0.1:9/v1"
locality = "local"
models = ["q"]
)";

class DefaultRoutes : public RouteTest {
protected:
    std::filesystem::path defaults_file() const { return paths.account_dir / "defaults.json"; }

    json::Value get_answer()
    {
        auto request_ = request("GET");
        return json_of(get_defaults(engine, request_));
    }

    server::http::Response post(std::string const& body)
    {
        auto request_ = request("POST", body);
        return post_defaults(engine, request_);
    }
};

TEST_F(DefaultRoutes, TheOlderSettingMovesOverOnce)
{
    struct Case {
        char const* setting;
        char const* stored;
    };
    Case const cases[] = {
        {"groq/m", "groq/m"},
        {"box/q", "@node-me/box/q"},
        {"pc-abc/x", "pc-abc/x"},
        {"gone/x", "gone/x"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.setting);
        std::filesystem::remove(defaults_file());
        start(PROVIDERS, fmt::format("default_model = \"{}\"\n", c.setting));
        auto answer = get_answer();
        EXPECT_EQ(json::to_string(answer["all"]), fmt::format(R"(["{}"])", c.stored));
        EXPECT_TRUE(std::filesystem::exists(defaults_file()));
    }
}

TEST_F(DefaultRoutes, NoSettingNoFile)
{
    start(PROVIDERS);
    EXPECT_EQ(
        json::to_string(get_answer()), R"({"all":[],"devices":{},"in_use":[],"me":"node-me","own":false})");
    EXPECT_FALSE(std::filesystem::exists(defaults_file()));
}

TEST_F(DefaultRoutes, ChoicesAreCheckedBeforeAnythingIsWritten)
{
    start(PROVIDERS);
    struct Case {
        char const* body;
        char const* refused;
    };
    Case const cases[] = {
        {R"({"all":["groq /m"]})", "groq /m"},
        {R"({"all":["groq"]})", "groq"},
        {R"({"device":"node-me","choices":["groq/m"," "]})", " "},
        {R"({"all":["groq/m"],"device":"node-me","choices":["@node-me"]})", "@node-me"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.body);
        auto answer = post(c.body);
        EXPECT_EQ(answer.status, 400);
        EXPECT_EQ(
            json_of(answer)["error"].string(), fmt::format("{} is not a model this app knows", c.refused));
        EXPECT_FALSE(std::filesystem::exists(defaults_file()));
    }
}

TEST_F(DefaultRoutes, SharedAndOwnChoices)
{
    start(PROVIDERS);
    EXPECT_EQ(body_of(post(R"({"all":["missing/x","groq/m"]})")), R"({"ok":true})");
    EXPECT_EQ(body_of(post(R"({"device":"node-me","choices":["@node-me/box/q",""]})")), R"({"ok":true})");
    auto answer = get_answer();
    EXPECT_TRUE(answer["own"].bool_value());
    EXPECT_EQ(json::to_string(answer["in_use"]), R"(["box/q"])");
    EXPECT_EQ(json::to_string(answer["all"]), R"(["missing/x","groq/m"])");

    // Blank choices remove this computer's own list; the shared one applies again.
    EXPECT_EQ(body_of(post(R"({"device":"node-me","choices":["  ",""]})")), R"({"ok":true})");
    answer = get_answer();
    EXPECT_FALSE(answer["own"].bool_value());
    EXPECT_EQ(json::to_string(answer["devices"]), "{}");
    EXPECT_EQ(json::to_string(answer["in_use"]), R"(["groq/m"])");

    // Choices without a device change nothing, and still answer ok.
    EXPECT_EQ(body_of(post(R"({"choices":["groq/m"]})")), R"({"ok":true})");
    EXPECT_EQ(json::to_string(get_answer()["all"]), R"(["missing/x","groq/m"])");
}

} // namespace
} // namespace qlm::api::test
