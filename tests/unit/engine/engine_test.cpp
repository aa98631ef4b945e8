/*
 * Engines are created on scratch account folders, and their settings, provider registry, tool
 * context and local model state are then inspected. The tests follow an engine through its life:
 * creation from config.toml and secrets.toml, a reload that swaps in new settings or changes
 * nothing, and a switch to another account that carries part of the old engine's state along. What
 * was taken from an engine before a reload has to stay usable afterwards, so several tests hold on
 * to such objects and compare them later.
 */
#include "core/engine/engine.hpp"

#include "core/fs/fs.hpp"
#include "core/local/local_state.hpp"
#include "tests/support/scratch.hpp"

#include <gtest/gtest.h>

namespace qlm::engine {
namespace {

using test_support::put;
using test_support::TempDir;

// The data root is the folder above the accounts, so two names used with one TempDir give two
// accounts that share it. The account folder itself comes into being as the parent of "agents".
config::DataPaths account(TempDir const& dir, std::string const& name)
{
    config::DataPaths paths {dir.path() / "accounts" / name, dir.path()};
    std::filesystem::create_directories(paths.account_dir / "agents");
    return paths;
}

// This text ends inside the [media] table. What is appended must open a table of its own, and a
// top-level key has to be put in front.
std::string const NODE = "[node]\nid = \"node-1\"\nname = \"Desk\"\n[media]\ndefaults_fixed = true\n";

// The text ends inside the provider's own table, so a caller can append more keys for it, as the
// "models" line in a later test does.
std::string provider(std::string const& id)
{
    return "[providers." + id + "]\nkind = \"openai_compat\"\nbase_url = \"http://127.0.0.1:9/v1\"\n"
        + "locality = \"cloud\"\n";
}

std::vector<std::string> provider_ids(Engine const& engine)
{
    std::vector<std::string> ids;
    for (auto const& [id, entry] : *registry(engine))
        ids.push_back(id);
    return ids;
}

// An Engine whose config.toml offers the provider "one".
class Reload : public testing::Test {
protected:
    void SetUp() override
    {
        put(paths.account_dir / "config.toml", NODE + provider("one"));
        auto made = create(paths);
        ASSERT_TRUE(made) << made.error().full_text();
        engine = *made;
    }

    TempDir dir;
    // Initialised from dir, so dir has to stay declared above it.
    config::DataPaths paths = account(dir, "a");
    SharedEngine engine;
};

TEST(Engine, CreatedOnANewAccountFolder)
{
    TempDir dir;
    auto paths = account(dir, "a");
    auto engine = create(paths);
    ASSERT_TRUE(engine) << engine.error().full_text();
    auto const& e = **engine;
    EXPECT_TRUE(std::filesystem::exists(paths.account_dir / "config.toml"));
    EXPECT_TRUE(std::filesystem::exists(paths.account_dir / "secrets.toml"));
    EXPECT_TRUE(std::filesystem::exists(paths.account_dir / "koltrane.db"));
    // The node's own provider "local" stands beside the configured ones in every registry.
    EXPECT_EQ(provider_ids(e), (std::vector<std::string> {"local", "ollama"}));
    // No config was written beforehand, so the node id arises during creation; the store and the
    // settings must agree on it.
    EXPECT_EQ(e.store.node_id(), config_copy(e).node.id);
    // Port 0 is the state before set_port has been called.
    EXPECT_EQ(port(e), 0);
    EXPECT_FALSE(is_retired(e));
    EXPECT_EQ(e.shared_paths->account_dir, paths.account_dir);
}

TEST(Engine, FirstEngineMakesTheLocalModelState)
{
    TempDir dir;
    auto paths = account(dir, "a");
    put(paths.account_dir / "config.toml",
        NODE + "[account]\nservice_url = \"https://downloads.example.org/account/\"\n");
    auto engine = create(paths);
    ASSERT_TRUE(engine) << engine.error().full_text();
    auto const& local = (*engine)->local;
    ASSERT_NE(local, nullptr);
    EXPECT_EQ(local->data_root, dir.path());
    EXPECT_EQ(local->paths.account_dir, paths.account_dir);
    EXPECT_EQ(local->runners, (*engine)->runners);
    EXPECT_EQ(local->download_base, "https://downloads.example.org");
    EXPECT_EQ(local->served, std::nullopt);
    EXPECT_TRUE(local->launch_memory.empty());
}

TEST(Engine, SettingsThatDoNotLoadStopTheCreation)
{
    TempDir dir;
    auto paths = account(dir, "a");
    put(paths.account_dir / "config.toml", "[node\n");
    EXPECT_FALSE(create(paths));
    // A config that loads is put back first, so that the second refusal can only come from the
    // secrets, where the value is a number instead of text.
    put(paths.account_dir / "config.toml", NODE);
    put(paths.account_dir / "secrets.toml", "key = 3\n");
    EXPECT_FALSE(create(paths));
}

TEST(Engine, ToolContextCopiesTheSettings)
{
    TempDir dir;
    auto paths = account(dir, "a");
    put(paths.account_dir / "config.toml",
        NODE
            + "[tools]\nroots = [\"/srv/one\", \"rel/two\"]\n[mcp.files]\nkind = \"stdio\"\ncommand = "
              "\"x\"\n");
    put(paths.account_dir / "secrets.toml", "token = \"t\"\n");
    auto engine = create(paths);
    ASSERT_TRUE(engine) << engine.error().full_text();
    auto context = tool_context(**engine);
    ASSERT_TRUE(context && context->mcp && context->builtin);
    // The relative root "rel/two" is handed on as written, not resolved against a folder.
    EXPECT_EQ(context->builtin->roots, (std::vector<std::filesystem::path> {"/srv/one", "rel/two"}));
    EXPECT_EQ(context->builtin->account_dir, paths.account_dir);
    EXPECT_EQ(context->builtin->data_root, paths.data_root);
    EXPECT_EQ(context->builtin->process_timeout, std::chrono::seconds(120));
    // The web tools see the port once the node has bound it, also through a context made before.
    ASSERT_TRUE(context->builtin->node_port);
    EXPECT_EQ(context->builtin->node_port->load(), 0);
    set_port(**engine, 7791);
    // The context was made while the port was 0 and still sees 7791, so it holds the engine's own
    // counter and not a copy of its value. The reload below must keep that counter too.
    EXPECT_EQ(context->builtin->node_port->load(), 7791);
    ASSERT_TRUE(reload_config(**engine));
    EXPECT_EQ(tool_context(**engine)->builtin->node_port->load(), 7791);
    EXPECT_EQ(context->builtin->paths, (*engine)->shared_paths);
    EXPECT_EQ(context->builtin->secrets.at("token"), "t");
    EXPECT_EQ(context->mcp->data_root, paths.data_root);
    EXPECT_EQ(context->mcp->servers.count("files"), 1U);
    EXPECT_EQ(context->mcp->secrets.at("token"), "t");
    ASSERT_TRUE(context->mcp->connections);
    EXPECT_TRUE(context->mcp->connections->by_server.empty());
}

TEST_F(Reload, SwapsInTheNewSettings)
{
    ASSERT_TRUE(engine);
    auto& e = *engine;
    // These two stand for what a running turn holds. The reload has to put new objects in their
    // place, because changing them where they are would alter the settings under that turn.
    auto held_registry = registry(e);
    auto held_context = tool_context(e);

    // compact_at goes before NODE because in TOML a key after a table header belongs to that
    // table.
    put(paths.account_dir / "config.toml", "compact_at = 50\n" + NODE + provider("two"));
    put(paths.account_dir / "secrets.toml", "k = \"v\"\n");
    ASSERT_TRUE(reload_config(e));
    EXPECT_EQ(provider_ids(e), (std::vector<std::string> {"local", "two"}));
    EXPECT_EQ(config_copy(e).compact_at, 50);
    EXPECT_EQ(tool_context(e)->builtin->secrets.at("k"), "v");
    // What a turn took before the reload stays as it was.
    EXPECT_EQ(held_registry->count("one"), 1U);
    EXPECT_TRUE(held_context->builtin->secrets.empty());
    // The connections are not carried over: the new context gets its own set.
    EXPECT_NE(tool_context(e)->mcp->connections, held_context->mcp->connections);
}

TEST_F(Reload, ModelsOfTheProvidersInForce)
{
    // The "models" line lands in the table of provider "one". The keys keep the configured order,
    // "b" before "a", and are made of the provider id, a slash and the model.
    put(paths.account_dir / "config.toml", NODE + provider("one") + "models = [\"b\", \"a\"]\n");
    ASSERT_TRUE(reload_config(*engine));
    std::vector<std::string> keys;
    for (auto const& model : list_models(*engine))
        keys.push_back(model.key);
    EXPECT_EQ(keys, (std::vector<std::string> {"one/b", "one/a"}));
}

TEST_F(Reload, OfBrokenSettingsChangesNothing)
{
    ASSERT_TRUE(engine);
    auto& e = *engine;
    auto before = tool_context(e);

    struct Case {
        char const* name;
        std::string config;
        std::string secrets;
    };
    // The second row has a config that parses and names "two". The registry must still show "one",
    // so nothing may be put in force before both files have been read.
    Case const cases[] = {
        {"config does not parse", NODE + provider("two") + "[oops\n", ""},
        {"secrets do not parse", NODE + provider("two"), "= 1\n"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        put(paths.account_dir / "config.toml", c.config);
        put(paths.account_dir / "secrets.toml", c.secrets);
        EXPECT_FALSE(reload_config(e));
        EXPECT_EQ(provider_ids(e), (std::vector<std::string> {"local", "one"}));
        // The context in force is still the one taken before the failed reload.
        EXPECT_EQ(tool_context(e), before);
    }
}

TEST(Engine, AccountSwitchSharesPortAndAddresses)
{
    TempDir dir;
    auto first = create(account(dir, "a"));
    ASSERT_TRUE(first) << first.error().full_text();
    auto& old = **first;
    // The old engine gets state of both sorts: the port and the own addresses go along to the next
    // account, while the relay error and the open approval stay behind.
    set_port(old, 7788);
    old.sync_state->own_addresses = {"192.0.2.1"};
    old.sync_state->relay_error = "down";
    auto [sender, receiver] = make_oneshot<bool>();
    add_approval(old, "ap-1", std::move(sender));

    ASSERT_NE(old.local, nullptr);
    {
        // The inner block ends the lock on served_mutex before with_config is called with the old
        // engine.
        std::lock_guard lock(old.local->served_mutex);
        old.local->served = local::ServedModel {.file = "m.gguf"};
    }

    // The next account names another download service: the state made first stays all the same.
    put(dir.path() / "accounts" / "b" / "config.toml",
        NODE + "[account]\nservice_url = \"https://b.example.org/account/\"\n");
    auto second = with_config(account(dir, "b"), old);
    ASSERT_TRUE(second) << second.error().full_text();
    auto& next = **second;
    EXPECT_EQ(port(next), 7788);
    EXPECT_EQ(next.sync_state->own_addresses, std::vector<std::string> {"192.0.2.1"});
    EXPECT_EQ(next.sync_state->relay_error, std::nullopt);
    ASSERT_NE(old.runners, nullptr);
    // Runners and local model state are the same objects in both engines, so a model being served
    // outlives the switch.
    EXPECT_EQ(next.runners, old.runners);
    EXPECT_EQ(next.local, old.local);
    EXPECT_EQ(next.local->served, local::ServedModel {.file = "m.gguf"});
    // Account "a" names no service, so this is the address used without a setting; the one from
    // account "b" has no effect.
    EXPECT_EQ(next.local->download_base, "https://account.tarnwick.com");
    EXPECT_EQ(next.local->runners, next.runners);
    // The shared state also goes on pointing at the folder of the account it was made for.
    EXPECT_EQ(next.local->paths.account_dir, dir.path() / "accounts" / "a");
    EXPECT_FALSE(take_approval(next, "ap-1"));
    EXPECT_EQ(next.paths.account_dir, dir.path() / "accounts" / "b");
    EXPECT_NE(next.store.node_id(), "");

    // retire tells whether the engine had been retired before: false the first time, true from
    // then on. The next engine is not touched by it.
    EXPECT_FALSE(retire(old));
    EXPECT_TRUE(retire(old));
    EXPECT_TRUE(is_retired(old));
    EXPECT_FALSE(is_retired(next));
}

TEST(Engine, ApprovalIsAnsweredOnce)
{
    TempDir dir;
    auto engine = create(account(dir, "a"));
    ASSERT_TRUE(engine) << engine.error().full_text();
    auto& e = **engine;
    auto [sender, receiver] = make_oneshot<bool>();
    // The sender is moved into the engine, and take_approval moves it out again and forgets the
    // id. Whoever takes it first is therefore the one who can answer, and a second take finds
    // nothing.
    add_approval(e, "ap-1", std::move(sender));
    auto taken = take_approval(e, "ap-1");
    ASSERT_TRUE(taken);
    EXPECT_FALSE(take_approval(e, "ap-1"));
    ASSERT_TRUE(taken->send(true));
    EXPECT_EQ(receiver.wait(), true);
}

} // namespace
} // namespace qlm::engine
