#include "server/routes/chat_home.hpp"

#include "server/routes/sessions.hpp"

#include "tests/unit/server_routes/fixture.hpp"

namespace qlm::api::test {
namespace {

using ChatHome = RoutesTest;

TEST_F(ChatHome, PlacementOfAChatThisComputerHolds)
{
    struct Case {
        char const* name;
        records::ModelRef model;
        std::vector<std::pair<std::string, std::string>> entries;
        std::string origin; // empty: a chat begun here
        bool origin_is_phone;
        std::optional<std::string> agent_home;
        std::optional<std::string> want;
    };
    Case const cases[] = {
        {"model here, home mark ignored", {"fake", "m"}, {{"chat.home.", "desk2"}}, "", false, {}, {}},
        {"files on the origin, begun here", {"fake", "m"}, {{"files.on.", "origin"}}, "", false, {}, {}},
        {"files on the origin elsewhere", {"fake", "m"}, {{"files.on.", "origin"}}, "desk2", false, {},
            "desk2"},
        {"files on a phone", {"fake", "m"}, {{"files.on.", "origin"}}, "phone1", true, {}, {}},
        {"files.on not exactly origin", {"fake", "m"}, {{"files.on.", "Origin"}}, "desk2", false, {}, {}},
        {"model elsewhere, home mark", {"anthropic", "x"}, {{"chat.home.", "desk2"}}, "", false, {}, "desk2"},
        {"home mark names this computer", {"anthropic", "x"}, {{"chat.home.", "me"}}, "desk2", false, "desk3",
            {}},
        {"empty home mark, agent's home", {"anthropic", "x"}, {{"chat.home.", ""}}, "desk2", false, "desk3",
            "desk3"},
        {"cloud chat skips the origin", {"anthropic", "x"}, {}, "desk2", false, {}, {}},
        {"local chat goes to its origin", {"local", "q"}, {}, "desk2", false, {}, "desk2"},
        {"agent at home here", {"anthropic", "x"}, {}, "", false, "me", {}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        auto spec = QLM_MUST(agents::load_spec(paths, "maya")).spec;
        spec.home = c.agent_home;
        QLM_MUST(agents::save_spec(paths, "maya", spec));
        std::string id
            = c.origin.empty() ? add_chat("maya", c.model).id : add_foreign_chat(c.origin, c.model);
        for (auto const& [prefix, value] : c.entries)
            kv(prefix + id, value);
        FakeNodes nodes;
        if (c.origin_is_phone)
            nodes.nodes.push_back(json::Object {{"node_id", c.origin}, {"kind", "phone"}});
        EXPECT_EQ(place_chat(engine, id, nodes.make()), c.want);

        // The chat list reads these marks for all chats at once and names the same home for a chat
        // whose model is elsewhere; a chat whose model is here shows none.
        auto request = make_request("GET", "/api/sessions");
        auto listed = body_json(get_sessions_with(engine, request, nodes.make()));
        ASSERT_NE(listed.as_array(), nullptr);
        auto const entry = std::ranges::find_if(
            *listed.as_array(), [&](json::Value const& chat) { return chat["id"] == json::Value(id); });
        ASSERT_NE(entry, listed.as_array()->end());
        auto const* home = entry->find("home");
        EXPECT_EQ(home ? std::optional<std::string>(home->string()) : std::nullopt,
            c.model.provider == "fake" ? std::nullopt : c.want);
    }
}

TEST_F(ChatHome, LocalModelOfAnotherComputerAndUnheldChats)
{
    auto id = add_chat("maya", {"local", "q"}).id;
    FakeNodes nodes;
    nodes.models.push_back(json::Object {{"key", "@desk4/local/q"}, {"node", "desk4"}});
    EXPECT_EQ(place_chat(engine, id, nodes.make()), "desk4");
    nodes.models[0] = json::Object {{"key", "@me/local/q"}, {"node", "me"}};
    EXPECT_EQ(place_chat(engine, id, nodes.make()), std::nullopt);

    // A chat that has not arrived yet goes by its home mark alone.
    EXPECT_EQ(place_chat(engine, "not-here", nodes.make()), std::nullopt);
    kv("chat.home.not-here", "desk2");
    EXPECT_EQ(place_chat(engine, "not-here", nodes.make()), "desk2");
    // Signed out, the chats list never names another computer for a chat whose model is here.
    EXPECT_EQ(place_chat(engine, add_chat().id, signed_out_nodes()), std::nullopt);
}

TEST_F(ChatHome, AwayAnswer)
{
    FakeNodes nodes;
    nodes.names["desk2"] = "Studio";
    auto away = home_away_response(*engine, "desk2", "maya", nodes.make());
    EXPECT_EQ(away.status, 409);
    auto body = body_json(away);
    EXPECT_EQ(body["error"],
        json::Value(
            "Studio is off or out of reach. You can read this chat; it answers when Studio is back, or "
            "pick a model on this device for it."));
    EXPECT_EQ(body["away"], json::Value(true));
    EXPECT_EQ(body["home"], json::Value("desk2"));
    EXPECT_EQ(body["home_name"], json::Value("Studio"));
    EXPECT_EQ(body["local_only"], json::Value(false));
    EXPECT_EQ(body["here_name"], json::Value("Desk"));

    auto spec = QLM_MUST(agents::load_spec(paths, "maya")).spec;
    spec.locality = config::Locality::local;
    QLM_MUST(agents::save_spec(paths, "maya", spec));
    body = body_json(home_away_response(*engine, "desk9", "maya", nodes.make()));
    EXPECT_EQ(body["local_only"], json::Value(true));
    EXPECT_EQ(body["error"],
        json::Value(
            "your computer is off or out of reach. This agent uses only local models, so nothing is sent "
            "anywhere else; it answers when your computer is back."));
    EXPECT_EQ(
        body_json(home_away_response(*engine, "desk9", "", nodes.make()))["local_only"], json::Value(false));
}

// A send places its chat before the turn starts: a listing that already holds the chat's model
// settles it, so the send waits for no provider, while a model missing from it is looked for afresh.
TEST_F(ChatHome, PlacementTrustsTheLastListingThatHoldsTheModel)
{
    provider.on("GET", "/v1/models")
        .reply(200, R"({"data":[{"id":"m"}]})", {{"content-type", "application/json"}});
    auto const listed_from_service = [&] {
        test_support::put(dir.path() / "config.toml",
            "[node]\nid = \"me\"\nname = \"Desk\"\n[media]\ndefaults_fixed = true\n[providers.fake]\n"
            "kind = \"openai_compat\"\nbase_url = \""
                + provider.url("/v1") + "\"\nlocality = \"cloud\"\n");
        QLM_MUST(engine::reload_config(*engine));
    };
    auto const listings = [&] {
        return std::ranges::count(
            provider.requests(), std::string("/v1/models"), &fakes::RecordedRequest::path);
    };
    listed_from_service();
    auto const here = add_chat().id;
    auto const gone = add_chat("maya", {"fake", "gone"}).id;
    FakeNodes nodes;

    EXPECT_EQ(place_chat(engine, here, nodes.make()), std::nullopt);
    EXPECT_EQ(listings(), 1);
    EXPECT_EQ(place_chat(engine, here, nodes.make()), std::nullopt);
    EXPECT_EQ(listings(), 1);
    EXPECT_EQ(place_chat(engine, gone, nodes.make()), std::nullopt);
    EXPECT_EQ(place_chat(engine, gone, nodes.make()), std::nullopt);
    EXPECT_EQ(listings(), 3);
    // A reload brings new providers, whose models are listed anew.
    listed_from_service();
    EXPECT_EQ(place_chat(engine, here, nodes.make()), std::nullopt);
    EXPECT_EQ(place_chat(engine, here, nodes.make()), std::nullopt);
    EXPECT_EQ(listings(), 4);
}

TEST_F(ChatHome, PollsReuseTheModelListing)
{
    auto first = own_model_keys(engine);
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, std::vector<std::string> {"fake/m"});
    // Another model in the file shows in a fresh listing after a reload, but not in a recent one.
    test_support::put(dir.path() / "config.toml",
        "[node]\nid = \"me\"\nname = \"Desk\"\n[media]\ndefaults_fixed = true\n[providers.fake]\n"
        "kind = \"openai_compat\"\nbase_url = \""
            + provider.url("/v1") + "\"\nlocality = \"cloud\"\nmodels = [\"m\", \"n\"]\n");
    QLM_MUST(engine::reload_config(*engine));
    EXPECT_EQ(own_model_keys(engine, POLL_MODELS_MAX_AGE)->size(), 1U);
    EXPECT_EQ(own_model_keys(engine)->size(), 2U);
    EXPECT_EQ(own_model_keys(engine, POLL_MODELS_MAX_AGE)->size(), 2U);
}

} // namespace
} // namespace qlm::api::test
