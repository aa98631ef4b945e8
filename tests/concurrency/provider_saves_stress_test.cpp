#include "server/routes/providers.hpp"

#include "core/config/secrets.hpp"
#include "tests/unit/server_routes/route_fixture.hpp"

#include <atomic>
#include <set>
#include <thread>
#include <vector>

namespace qlm::api::test {
namespace {

// Saves of new providers for one service from several clients at once, with reloads beside them:
// every acknowledged save reaches config.toml under an id of its own, and secrets.toml holds
// exactly the keys of the saved providers.
class ProviderSaves : public RouteTest {
protected:
    void SetUp() override { start(); }
};

TEST_F(ProviderSaves, EveryAcknowledgedSaveArrivesWithItsOwnId)
{
    constexpr int CLIENTS = 4;
    constexpr int SAVES = 12;
    std::vector<std::vector<std::pair<std::string, std::string>>> saved(CLIENTS);
    std::atomic<int> running {CLIENTS};
    std::vector<std::thread> clients;
    for (int client = 0; client < CLIENTS; ++client) {
        clients.emplace_back([&, client] {
            for (int n = 0; n < SAVES; ++n) {
                auto key = fmt::format("sk-{}-{}", client, n);
                auto request_ = request("POST",
                    fmt::format(
                        R"({{"id":"","config":{{"kind":"openai_compat","base_url":"http://127.0.0.1:9",)"
                        R"("locality":"cloud","service":"Para"}},"key":"{}"}})",
                        key));
                auto answer = post_providers(engine, request_);
                EXPECT_EQ(answer.status, 200) << answer.body;
                auto const answered = json_of(answer);
                if (auto id = answered["id"].as_string(); answer.status == 200 && id)
                    saved[client].emplace_back(std::string(*id), key);
            }
            --running;
        });
    }
    // POST /api/reload beside the saves.
    std::thread reloads([&] {
        while (running.load() > 0)
            EXPECT_TRUE(engine::reload_config(*engine));
    });
    for (auto& client : clients)
        client.join();
    reloads.join();

    std::set<std::string> ids;
    auto const stored = QLM_MUST(config::load_app_config(paths));
    auto const secrets = QLM_MUST(config::load_secrets(paths.account_dir));
    for (auto const& client : saved) {
        for (auto const& [id, key] : client) {
            SCOPED_TRACE(id);
            EXPECT_TRUE(ids.insert(id).second) << "two saves were given one id";
            ASSERT_TRUE(stored.providers.contains(id)) << "an acknowledged save was lost";
            EXPECT_TRUE(engine->config.read()->providers.contains(id));
            EXPECT_EQ(secrets.at(id + "_api_key"), key);
        }
    }
    EXPECT_EQ(ids.size(), std::size_t(CLIENTS * SAVES));
    EXPECT_EQ(stored.providers.size(), ids.size());
    EXPECT_EQ(secrets.size(), ids.size()) << "keys left without their provider";
    // Beside the saved services, every registry holds this computer's own "local".
    EXPECT_EQ(engine::registry(*engine)->size(), ids.size() + 1);
}

} // namespace
} // namespace qlm::api::test
