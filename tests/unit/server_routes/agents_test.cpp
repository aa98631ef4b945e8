#include "server/routes/agents.hpp"

#include "server/routes/approvals.hpp"
#include "tests/unit/server_routes/fixture.hpp"

namespace qlm::api::test {
namespace {

using Agents = RoutesTest;

TEST_F(Agents, CreateAndUpdate)
{
    auto request = make_request(
        "POST", "/api/agents", R"({"slug":"Sales Bot","spec":{"name":"Ada Two","role":"Researcher"}})");
    auto created = post_agents(engine, request);
    ASSERT_EQ(created.status, 200) << created.body;
    auto entry = body_json(created);
    EXPECT_EQ(entry["slug"], json::Value("sales-bot"));
    EXPECT_EQ(entry["spec"]["home"], json::Value("me"));
    EXPECT_EQ(entry["has_avatar"], json::Value(false));
    EXPECT_EQ(entry.find("avatar_v"), nullptr);
    EXPECT_EQ(test_support::get(dir.path() / "agents" / "sales-bot" / "prompt.md"),
        "You are Ada Two, Researcher.\n");
    EXPECT_EQ(test_support::get(dir.path() / "agents" / "sales-bot" / "memory.md"), "");

    struct Case {
        char const* method;
        char const* slug;
        char const* body;
        int status;
        char const* error;
    };
    Case const cases[] = {
        {"POST", "", R"({"slug":"x","spec":{"name":"  maya  "}})", 409,
            "You already have an agent named “Maya”. Choose a different name, or edit Maya instead."},
        {"POST", "", R"({"slug":"maya","spec":{"name":"   "}})", 400, "Give the agent a name."},
        {"POST", "", R"({"slug":"MAYA","spec":{"name":"Other"}})", 409,
            "An agent with that short name already exists. Edit it instead."},
        {"POST", "", R"({"slug":"--","spec":{"name":"Dash"}})", 400, "agent slug is empty"},
        {"PUT", "ada", R"({"name":"MAYA"})", 409,
            "You already have an agent named “Maya”. Choose a different name, or edit Maya instead."},
        {"PUT", "maya", R"({"name":"Maya","default_model":"@desk/ollama/llama3"})", 200, nullptr},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.body);
        request = make_request(c.method, "/api/agents", c.body, slug_param(c.slug));
        auto answer = std::string_view(c.method) == "POST" ? post_agents(engine, request)
                                                           : put_agents(engine, request);
        EXPECT_EQ(answer.status, c.status) << answer.body;
        if (c.error) {
            EXPECT_EQ(body_json(answer)["error"], json::Value(c.error));
        }
    }
    auto maya = QLM_MUST(agents::load_spec(paths, "maya"));
    EXPECT_EQ(maya.spec.home, "desk");
    EXPECT_EQ(maya.spec.default_model, "ollama/llama3");
    // A PUT without a home keeps the stored one.
    request = make_request("PUT", "/api/agents/maya", R"({"name":"Maya","role":"Boss"})", slug_param("maya"));
    EXPECT_EQ(body_json(put_agents(engine, request))["spec"]["home"], json::Value("desk"));

    request = make_request("GET", "/api/agents");
    EXPECT_EQ(body_json(get_agents(engine, request)).as_array()->size(), 3U);
    request = make_request("GET", "/api/agents/My%20Maya", {}, slug_param("Maya!"));
    EXPECT_EQ(body_json(get_agents_one(engine, request))["slug"], json::Value("maya"));
    request = make_request("GET", "/api/agents/ghost", {}, slug_param("ghost"));
    EXPECT_EQ(body_json(get_agents_one(engine, request))["error"], json::Value("no such agent: ghost"));
}

TEST_F(Agents, AvatarPromptAndMemory)
{
    struct Case {
        char const* slug;
        char const* type;
        std::size_t size;
        int status;
        std::string body;
    };
    Case const cases[] = {
        {"ghost", "text/plain", 10, 404, ""},
        {"maya", "image/PNG", 10, 400, R"({"error":"unsupported image type: image/PNG"})"},
        {"maya", "", 10, 400, R"({"error":"unsupported image type: "})"},
        {"maya", "image/png; x=1", 10, 400, R"({"error":"unsupported image type: image/png; x=1"})"},
        {"maya", "image/png", AVATAR_LIMIT + 1, 400, R"({"error":"avatar larger than 5 MB"})"},
        {"maya", "image/png", 10, 200, R"({"ok":true})"},
        {"maya", "image/jpeg", AVATAR_LIMIT, 200, R"({"ok":true})"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string(c.type) + " " + std::to_string(c.size));
        auto request = make_request(
            "POST", "/api/agents/x/avatar", std::string(c.size, 'p'), slug_param(c.slug), c.type);
        auto answer = post_agents_avatar(engine, request);
        EXPECT_EQ(answer.status, c.status);
        EXPECT_EQ(answer.body, c.body);
    }
    EXPECT_EQ(test_support::names_in(dir.path() / "agents" / "maya"),
        (std::set<std::string> {"agent.toml", "avatar.jpg", "memory.md", "prompt.md"}));
    auto request = make_request("GET", "/api/agents/maya/avatar", {}, slug_param("maya"));
    auto avatar = get_agents_avatar(engine, request);
    EXPECT_EQ(avatar.body.size(), AVATAR_LIMIT);
    EXPECT_EQ(avatar.headers.get("content-type"), "image/jpeg");
    EXPECT_EQ(avatar.headers.get("cache-control"), "private, max-age=86400");
    request = make_request("GET", "/api/agents/maya", {}, slug_param("maya"));
    auto entry = body_json(get_agents_one(engine, request));
    EXPECT_EQ(entry["has_avatar"], json::Value(true));
    EXPECT_TRUE(entry["avatar_v"].is_number());
    request = make_request("GET", "/api/agents/ada/avatar", {}, slug_param("ada"));
    EXPECT_EQ(get_agents_avatar(engine, request).status, 404);

    request = make_request("POST", "/api/agents/maya/prompt", "Be brief.", slug_param("maya"), "text/plain");
    EXPECT_EQ(post_agents_prompt(engine, request).body, R"({"ok":true})");
    request = make_request("GET", "/api/agents/maya/prompt", {}, slug_param("maya"));
    auto prompt = get_agents_prompt(engine, request);
    EXPECT_EQ(prompt.body, "Be brief.");
    EXPECT_EQ(prompt.headers.get("content-type"), "text/plain; charset=utf-8");
    request = make_request("POST", "/api/agents/maya/prompt", "\xff", slug_param("maya"), "");
    EXPECT_EQ(post_agents_prompt(engine, request).status, 400);

    for (auto const* fact : {"Likes tea.\n\n  ", ""}) {
        request = make_request("POST", "/api/agents/maya/memory", fact, slug_param("maya"), "");
        EXPECT_EQ(post_agents_memory(engine, request).body, R"({"ok":true})");
    }
    request = make_request("GET", "/api/agents/maya/memory", {}, slug_param("maya"));
    EXPECT_EQ(get_agents_memory(engine, request).body, "Likes tea.\n\n");
    request = make_request("GET", "/api/agents/ghost/memory", {}, slug_param("ghost"));
    EXPECT_EQ(body_json(get_agents_memory(engine, request))["error"], json::Value("no such agent: ghost"));
}

using Approvals = RoutesTest;

TEST_F(Approvals, FirstAnswerReachesTheTurn)
{
    struct Case {
        char const* body;
        bool approved;
    };
    Case const cases[] = {
        {R"({"allow":true})", true},
        {R"({"allow":"true"})", false},
        {R"({"allow":1})", false},
        {R"({"allow":null})", false},
        {"{}", false},
        {"[true]", false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.body);
        auto [sender, receiver] = make_oneshot<bool>();
        engine::add_approval(*engine, "a1", std::move(sender));
        auto request = make_request("POST", "/api/approvals/a1", c.body, {{"id", "a1"}});
        EXPECT_EQ(post_approvals(engine, request).body, R"({"ok":true})");
        EXPECT_EQ(QLM_MUST(receiver.wait()), c.approved);
        auto again = post_approvals(engine, request);
        EXPECT_EQ(again.status, 410);
        EXPECT_EQ(body_json(again)["error"], json::Value(APPROVAL_GONE_TEXT));
    }

    // Not pending here: relayed to the chat's home, which answers.
    kv("chat.home.c2", "desk2");
    FakeNodes nodes;
    nodes.answer = {{200, R"({"ok":true})"}};
    auto request
        = make_request("POST", "/api/approvals/a2", R"({"allow":true,"session":"c2"})", {{"id", "a2"}});
    auto relayed = answer_approval(engine, request, nodes.make());
    EXPECT_EQ(relayed.status, 200);
    ASSERT_EQ(nodes.calls->size(), 1U);
    EXPECT_EQ(nodes.calls->front().path, "/api/approvals/a2");
    EXPECT_EQ(nodes.calls->front().body, R"({"allow":true})");
    nodes.answer.reset();
    EXPECT_EQ(answer_approval(engine, request, nodes.make()).status, 410);
    // Without a session nothing is asked.
    request = make_request("POST", "/api/approvals/a3", R"({"allow":true})", {{"id", "a3"}});
    EXPECT_EQ(answer_approval(engine, request, nodes.make()).status, 410);
    EXPECT_EQ(nodes.calls->size(), 2U);
}

} // namespace
} // namespace qlm::api::test
