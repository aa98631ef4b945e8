/*
 * Checks that remove_pc_providers drops the providers whose id starts with "pc-" and returns
 * whether it dropped one.
 */
#include "server/node.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qlm::server {
namespace {

TEST(NodeStart, ProvidersOfOtherComputersAreRemoved)
{
    config::AppConfig config;
    // The match is a case-sensitive prefix: a bare "pc-" goes, while "pc", "PC-desk" and "apc-b"
    // stay.
    for (auto const* id : {"pc-laptop", "pc-", "PC-desk", "apc-b", "pc", "ollama"})
        config.providers[id] = config::ProviderConfig {};
    EXPECT_TRUE(remove_pc_providers(config));
    std::vector<std::string> left;
    for (auto const& [id, provider] : config.providers)
        left.push_back(id);
    EXPECT_EQ(left, (std::vector<std::string> {"PC-desk", "apc-b", "ollama", "pc"}));
    EXPECT_FALSE(remove_pc_providers(config)) << "nothing left to remove: config.toml stays as it is";
}

} // namespace
} // namespace qlm::server
