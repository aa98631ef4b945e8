#include "server/routes/models.hpp"

#include "core/models/nodes.hpp"
#include "tests/unit/server_routes/route_fixture.hpp"

namespace qlm::api::test::models_test {
namespace {

// Configured model lists answer without asking the service.
constexpr char PROVIDERS[] = R"(
[providers.groq]
kind = "openai_compat"
base_url = "http://127.0.0.1:9/v1"
locality = "cloud"
models = ["llama-3.2-90b-vision", "whisper", "mistral-large", "qwen-3-32b"]

[providers.claude]
kind = "anthropic"
base_url = "http://127.0.0.1:9"
locality = "cloud"
models = ["claude-x"]
)";

class ModelRoutes : public RouteTest {
protected:
    void SetUp() override
    {
        start(PROVIDERS);
        models::process_node_models().clear_list();
    }
};

TEST_F(ModelRoutes, OwnModelsWithToolsAndVision)
{
    for (auto const* own : {"own=1", "own=0"}) {
        SCOPED_TRACE(own);
        auto request_ = request("GET", "", {}, own);
        auto answer = get_models(engine, request_);
        EXPECT_EQ(answer.status, 200);
        EXPECT_EQ(body_of(answer),
            R"([{"key":"claude/claude-x","locality":"cloud","model":"claude-x","provider":"claude","tools":true,)"
            R"("vision":true},)"
            R"({"key":"groq/llama-3.2-90b-vision","locality":"cloud","model":"llama-3.2-90b-vision",)"
            R"("provider":"groq","tools":true,"vision":true},)"
            R"({"key":"groq/whisper","locality":"cloud","model":"whisper","provider":"groq","tools":true,)"
            R"("vision":false},)"
            // Neither known to see pictures nor known not to: unknown is said as false.
            R"({"key":"groq/mistral-large","locality":"cloud","model":"mistral-large","provider":"groq",)"
            R"("tools":true,"vision":false},)"
            R"({"key":"groq/qwen-3-32b","locality":"cloud","model":"qwen-3-32b","provider":"groq","tools":true,)"
            R"("vision":false}])");
    }
}

TEST_F(ModelRoutes, TheOtherComputersListFollowsFreshOrNot)
{
    auto& records = models::process_node_models();
    auto const stamp = models::NodeModels::Clock::now() - std::chrono::seconds(61);
    json::Object remote {{"key", "@desk/local/a.gguf"}, {"node", "desk"}};
    // Only the stored state matters here.
    (void)records.replace({remote}, {}, stamp);

    auto request_ = request("GET");
    auto listed = json_of(get_models(engine, request_));
    ASSERT_TRUE(listed.is_array());
    ASSERT_EQ(listed.array().size(), 6u) << "an old list is still answered";
    EXPECT_EQ(listed.array()[5]["key"].string(), "@desk/local/a.gguf");

    // The refresh it started finds this computer signed out and leaves the list as it was.
    for (int i = 0; i < 200 && !records.begin_refresh(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    records.end_refresh();
    EXPECT_TRUE(records.stored_list());
}

TEST_F(ModelRoutes, NothingElsewhereWhileSignedOut)
{
    models::process_node_models().replace({}, {{"desk", {"Desk", "Desk did not answer"}}});
    for (auto const& query : {std::optional<std::string>(), std::optional<std::string>("fresh=1")}) {
        auto request_ = request("GET", "", {}, query);
        EXPECT_EQ(body_of(get_models_elsewhere(engine, request_)), "[]");
    }
}

} // namespace
} // namespace qlm::api::test::models_test
