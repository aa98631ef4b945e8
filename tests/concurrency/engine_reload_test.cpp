#include "core/engine/engine.hpp"
#include "core/fs/fs.hpp"
#include "tests/support/scratch.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qlm::engine {
namespace {

std::string config_offering(std::vector<std::string> const& ids)
{
    std::string text = "[node]\nid = \"node-1\"\nname = \"Desk\"\n[media]\ndefaults_fixed = true\n";
    for (auto const& id : ids)
        text += "[providers." + id + "]\nkind = \"openai_compat\"\nbase_url = \"http://127.0.0.1:9/v1\"\n"
            + "locality = \"cloud\"\n";
    return text;
}

std::vector<std::string> offered(Engine const& engine)
{
    // Held here: a reload may drop the engine's hold on it meanwhile.
    auto held = registry(engine);
    std::vector<std::string> ids;
    for (auto const& [id, entry] : *held) {
        // Every registry holds this computer's own "local" beside the configured services.
        if (id != "local")
            ids.push_back(id);
    }
    return ids;
}

std::vector<std::string> configured(Engine const& engine)
{
    auto config = config_copy(engine);
    std::vector<std::string> ids;
    for (auto const& [id, provider] : config.providers)
        ids.push_back(id);
    return ids;
}

// Writers put one of two versions of config.toml in place and reload, together, round after round,
// while readers read as the node's requests do. Each registry and configuration a reader sees is
// one version whole, and at the end of every round, with no reload under way, the registry and the
// configuration in force are of the same version: reloads that overlapped without taking turns
// would leave one version's registry beside the other's configuration.
TEST(EngineReloadStress, RegistryAndConfigAlwaysOfOneVersion)
{
    constexpr int WRITERS = 4;
    constexpr int ROUNDS = 300;
    // Many, as requests are: waiting for them spreads the steps of overlapping reloads apart, which
    // is what lets one reload overtake another.
    constexpr int READERS = 8;
    std::vector<std::string> const ids[] = {{"one", "two"}, {"three"}};
    std::string const versions[] = {config_offering(ids[0]), config_offering(ids[1])};

    test_support::TempDir dir;
    config::DataPaths paths {dir.path() / "accounts" / "a", dir.path()};
    std::filesystem::create_directories(paths.account_dir / "agents");
    auto config_file = paths.account_dir / "config.toml";
    std::filesystem::path const version_files[]
        = {dir.path() / "version-0.toml", dir.path() / "version-1.toml"};
    for (int v = 0; v < 2; ++v)
        QLM_MUST(fs::write_unshared_file(version_files[v], versions[v]));
    QLM_MUST(fs::write_unshared_file(config_file, versions[0]));
    auto created = create(paths);
    ASSERT_TRUE(created) << created.error().full_text();
    Engine& engine = **created;

    // A link to one version renamed over config.toml: a reload reads one version whole, and putting
    // it in place costs no sync, so that the writers' reloads run together.
    auto put_version = [&](int writer, int version) {
        auto link = paths.account_dir / fmt::format("config.toml.{}", writer);
        std::error_code code;
        std::filesystem::create_hard_link(version_files[version], link, code);
        if (!code)
            std::filesystem::rename(link, config_file, code);
        // Renamed over a link to the same file, it is left as it was.
        std::error_code left;
        std::filesystem::remove(link, left);
        return code;
    };

    std::mutex failure_mutex;
    std::vector<std::string> failures;
    auto record = [&](std::string failure) {
        std::lock_guard lock(failure_mutex);
        if (failures.size() < 5)
            failures.push_back(std::move(failure));
    };
    // Runs when every writer has finished its round, before any starts the next.
    auto look = [&]() noexcept {
        if (auto registry = offered(engine), config = configured(engine); registry != config)
            record(
                fmt::format("registry [{}], config [{}]", fmt::join(registry, " "), fmt::join(config, " ")));
    };
    std::barrier round_end(WRITERS, look);
    std::atomic<int> writers_left {WRITERS};
    {
        std::vector<std::jthread> threads;
        for (int w = 0; w < WRITERS; ++w)
            threads.emplace_back([&, w] {
                for (int round = 0; round < ROUNDS; ++round) {
                    if (auto code = put_version(w, (w + round) % 2))
                        record(code.message());
                    if (auto reloaded = reload_config(engine); !reloaded)
                        record(reloaded.error().full_text());
                    round_end.arrive_and_wait();
                }
                --writers_left;
            });
        auto is_a_version
            = [&](std::vector<std::string> const& seen) { return seen == ids[0] || seen == ids[1]; };
        for (int r = 0; r < READERS; ++r)
            threads.emplace_back([&] {
                while (writers_left > 0) {
                    if (auto seen = offered(engine); !is_a_version(seen))
                        record(fmt::format("registry [{}]", fmt::join(seen, " ")));
                    if (auto seen = configured(engine); !is_a_version(seen))
                        record(fmt::format("config [{}]", fmt::join(seen, " ")));
                }
            });
    }
    EXPECT_EQ(failures, std::vector<std::string> {});
}

// One thread reloads without pause while another asks for reloads of its own. Served in the order
// they are asked for, each of the second thread's reloads waits for at most the one before it, so
// the loop gets about one reload in per request; a lock that the loop can take again at once
// lets it run its whole bound while the requests wait.
TEST(EngineReloadStress, ALoopOfReloadsDoesNotHoldOffAnotherReload)
{
    constexpr int REQUESTS = 20;
    constexpr int LOOP_BOUND = 50 * REQUESTS;
    test_support::TempDir dir;
    config::DataPaths paths {dir.path() / "accounts" / "a", dir.path()};
    std::filesystem::create_directories(paths.account_dir / "agents");
    QLM_MUST(fs::write_unshared_file(paths.account_dir / "config.toml", config_offering({"one"})));
    auto created = create(paths);
    ASSERT_TRUE(created) << created.error().full_text();
    Engine& engine = **created;

    std::atomic<int> looped {0};
    std::atomic<bool> done {false};
    std::jthread loop([&] {
        while (!done && looped < LOOP_BOUND) {
            EXPECT_TRUE(reload_config(engine));
            ++looped;
        }
    });
    // Asked for only once the loop is reloading, so that every request meets it.
    while (looped == 0)
        std::this_thread::yield();
    for (int n = 0; n < REQUESTS; ++n)
        EXPECT_TRUE(reload_config(engine));
    int const seen = looped;
    done = true;
    EXPECT_LT(seen, LOOP_BOUND) << "the loop's reloads held the requests off until it ended";
}

} // namespace
} // namespace qlm::engine
