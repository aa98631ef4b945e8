#include "core/base/encoding.hpp"
#include "core/engine/engine.hpp"
#include "core/live/live.hpp"
#include "core/store/store.hpp"
#include "core/sync/round/round.hpp"
#include "core/sync/sync.hpp"
#include "tests/support/scratch.hpp"

#include <gtest/gtest.h>

#include <mutex>

namespace qlm::sync {
namespace {

using test_support::put;

constexpr char KEY_HEX[] = "202122232425262728292a2b2c2d2e2f303132333435363738393a3b3c3d3e3f";

class EngineTest : public testing::Test {
protected:
    engine::SharedEngine make(std::string const& sync = "", bool paired = true)
    {
        config::DataPaths paths {m_dir.path() / "accounts" / "a", m_dir.path()};
        put(paths.account_dir / "config.toml", "[node]\nid = \"node-me\"\nname = \"Me\"\n" + sync);
        if (paired)
            put(paths.account_dir / "secrets.toml", std::string("sync_team_key = \"") + KEY_HEX + "\"\n");
        auto made = engine::create(paths);
        EXPECT_TRUE(made) << made.error().full_text();
        return made ? *made : nullptr;
    }

    static records::SessionRow chat(std::string id)
    {
        return {std::move(id), "maya", std::nullopt, "T", "p", "m", "2026-01-01T00:00:00Z", "2026-01-01T00:00:00Z", "n"};
    }

    static records::MessageRow message(std::string const& chat_id, int n, std::string content = "hello")
    {
        return {chat_id + "-" + std::to_string(n), chat_id, "user", std::move(content), std::nullopt, "text", std::nullopt,
            "2026-01-01T00:00:0" + std::to_string(n) + "Z", "n"};
    }

    test_support::TempDir m_dir;
};

TEST_F(EngineTest, ABundleTakesWholeChatsUntilItsLimit)
{
    auto const engine = make();
    std::vector<records::SessionRow> const chats {chat("c1"), chat("c2"), chat("c3")};
    std::vector<records::MessageRow> messages;
    for (auto const* id : {"c1", "c2", "c3"}) {
        for (int n = 0; n < 3; ++n)
            messages.push_back(message(id, n, std::string(1000, 'x')));
    }
    ASSERT_TRUE(store::apply_sync_batch(engine->store, chats, messages, {}));
    records::PullRequest request;
    request.sessions = {"c1", "missing", "c2"};
    request.messages_for = {"c1", "c2", "c3"};
    auto const whole = build_bundle(*engine, request);
    ASSERT_TRUE(whole) << whole.error().message();
    EXPECT_EQ(whole->sessions.size(), 2U);
    EXPECT_EQ(whole->messages.size(), 9U);
    ASSERT_TRUE(whole->from);
    EXPECT_EQ(whole->from->id, "node-me");

    // Room for the two rows and one chat's messages: the others wait, never half a chat.
    auto const limited = build_bundle(*engine, request, 2 * 300 + 3 * 1200);
    ASSERT_TRUE(limited) << limited.error().message();
    EXPECT_EQ(limited->sessions.size(), 2U);
    ASSERT_EQ(limited->messages.size(), 3U);
    EXPECT_EQ(limited->messages[0].session_id, "c1");
    // The first entry always goes, whatever the limit.
    auto const tiny = build_bundle(*engine, request, 1);
    ASSERT_TRUE(tiny);
    EXPECT_EQ(tiny->sessions.size(), 1U);
    EXPECT_TRUE(tiny->messages.empty());
}

TEST_F(EngineTest, ApplyingTellsTheInterfaceOnlyWhenSomethingCameIn)
{
    auto const engine = make();
    auto const before = live::change_stamp();
    auto const empty = apply_bundle(*engine, {});
    ASSERT_TRUE(empty) << empty.error().message();
    EXPECT_EQ(*empty, (records::ApplyReport {0, 0, 0}));
    EXPECT_EQ(live::change_stamp(), before);

    records::Bundle bundle;
    bundle.sessions = {chat("c1")};
    bundle.messages = {message("c1", 1), message("nowhere", 1)};
    auto const applied = apply_bundle(*engine, bundle);
    ASSERT_TRUE(applied) << applied.error().message();
    EXPECT_EQ(*applied, (records::ApplyReport {0, 1, 1}));
    EXPECT_EQ(live::change_stamp(), before + 1);
    // The same bundle again changes nothing.
    EXPECT_EQ(*apply_bundle(*engine, bundle), (records::ApplyReport {0, 0, 0}));
    EXPECT_EQ(live::change_stamp(), before + 1);

    // Bad base64 in the third of five files: the files before it stay, the rows are not stored.
    records::Bundle broken;
    for (int n = 1; n <= 5; ++n)
        broken.files.push_back({"agents/ada/" + std::to_string(n) + ".md", 1, encoding::base64_encode("x")});
    broken.files[2].content_b64 = "!!";
    broken.sessions = {chat("c9")};
    EXPECT_FALSE(apply_bundle(*engine, broken));
    EXPECT_TRUE(std::filesystem::exists(engine->paths.account_dir / "agents" / "ada" / "2.md"));
    EXPECT_FALSE(std::filesystem::exists(engine->paths.account_dir / "agents" / "ada" / "3.md"));
    EXPECT_TRUE(QLM_MUST(store::export_session(engine->store, std::vector<std::string> {"c9"})).empty());
}

TEST_F(EngineTest, AChangedServicesListIsTakenIntoTheSettings)
{
    auto const engine = make();
    int imports = 0;
    install_services_import([&imports](engine::Engine&) -> Result<bool> {
        ++imports;
        return false;
    });
    records::Bundle bundle;
    bundle.files = {{"services.json", 1, encoding::base64_encode(R"({"services":{"cloud":{"changed":5,"removed":true}}})")}};
    auto const first = apply_bundle(*engine, bundle);
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_EQ(first->files, 1U);
    EXPECT_EQ(imports, 1);
    // The same list again merges to what is there: not written, not counted, not imported.
    auto const again = apply_bundle(*engine, bundle);
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(again->files, 0U);
    EXPECT_EQ(imports, 1);
    install_services_import({});
}

TEST_F(EngineTest, ARoundRecordsEachPeerAndNothingWhenSyncIsOff)
{
    std::string const peers = "[[sync.peers]]\nid = \"gone\"\nname = \"Gone\"\naddresses = [\"127.0.0.1:1\"]\n"
                              "[[sync.peers]]\nid = \"nowhere\"\nname = \"Nowhere\"\n";
    auto const off = make("[sync]\nenabled = false\n" + peers);
    ASSERT_TRUE(run_cycle(off));
    EXPECT_TRUE(off->sync_state->routes.empty());

    auto const on = make("[sync]\n" + peers);
    ASSERT_TRUE(run_cycle(on));
    std::lock_guard lock(on->sync_state->routes_mutex);
    auto const& routes = on->sync_state->routes;
    ASSERT_EQ(routes.size(), 2U);
    auto const& gone = routes.at("gone");
    EXPECT_TRUE(gone.last_attempt);
    EXPECT_FALSE(gone.last_ok);
    ASSERT_TRUE(gone.last_error);
    EXPECT_TRUE(gone.last_error->starts_with("127.0.0.1:1: ")) << *gone.last_error;
    EXPECT_EQ(routes.at("nowhere").last_error, "no address known for Nowhere");
    EXPECT_EQ(QLM_MUST(store::kv_get(on->store, "sync.relay.sent.gone")), std::nullopt);
}

TEST_F(EngineTest, ARoundWithoutATeamKeyVisitsNobody)
{
    auto const engine = make("[sync]\n[[sync.peers]]\nid = \"p\"\nname = \"P\"\naddresses = [\"127.0.0.1:1\"]\n", false);
    ASSERT_TRUE(run_cycle(engine));
    EXPECT_TRUE(engine->sync_state->routes.empty());
}

} // namespace
} // namespace qlm::sync
