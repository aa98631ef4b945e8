/*
 * Tests the state that the local model code shares: how its download base is cut from the account
 * service's address, what a new state holds, and when two launch attempts are equal.
 */
#include "core/local/local_state.hpp"

#include <gtest/gtest.h>

namespace qlm::local {
namespace {

// Trailing slashes go first, then the last slash and what follows it: ".../api/account///" becomes
// ".../api/account" and then ".../api". A text without a slash comes back unchanged.
TEST(LocalState, DownloadBaseFromTheAccountService)
{
    struct Case {
        char const* service_url;
        char const* base;
    } const cases[] = {
        {"https://quillmere.example/account/", "https://quillmere.example"},
        {"https://quillmere.example/account", "https://quillmere.example"},
        {"https://quillmere.example/api/account///", "https://quillmere.example/api"},
        {"https://quillmere.example", "https:/"},
        {"no-slash", "no-slash"},
        {"", ""},
    };
    for (auto const& test : cases) {
        SCOPED_TRACE(test.service_url);
        EXPECT_EQ(download_base_of(test.service_url), test.base);
    }
}

TEST(LocalState, StartsEmptyOnTheDataRoot)
{
    auto state = new_local_provider({"/data/accounts/a", "/data"}, nullptr, "https://quillmere.example");
    EXPECT_EQ(state->data_root, "/data");
    EXPECT_EQ(state->paths.account_dir, "/data/accounts/a");
    EXPECT_EQ(state->download_base, "https://quillmere.example");
    EXPECT_FALSE(state->served);
    EXPECT_TRUE(state->launch_memory.empty());
    // Both locks start free and can be held together; they are released in reverse order.
    EXPECT_TRUE(state->start_lock.try_lock());
    EXPECT_TRUE(state->install_lock.try_lock());
    state->install_lock.unlock();
    state->start_lock.unlock();
}

TEST(LocalState, LaunchAttemptsCompareByContextAndLayers)
{
    EXPECT_EQ((LaunchAttempt {.ctx = 4096}), (LaunchAttempt {.ctx = 4096}));
    // Unset layers and 0 layers must differ: the first leaves the fit automatic, the second keeps
    // the model off the card.
    EXPECT_NE((LaunchAttempt {.ctx = 4096}), (LaunchAttempt {.ctx = 4096, .gpu_layers = 0}));
    EXPECT_EQ((LaunchAttempt {.ctx = 8, .gpu_layers = 3}), (LaunchAttempt {.ctx = 8, .gpu_layers = 3}));
    EXPECT_NE((LaunchAttempt {.ctx = 8, .gpu_layers = 3}), (LaunchAttempt {.ctx = 16, .gpu_layers = 3}));
}

} // namespace
} // namespace qlm::local
