#pragma once

#include "core/account/account.hpp"
#include "core/base/encoding.hpp"
#include "core/config/secrets.hpp"
#include "core/engine/engine.hpp"
#include "core/people/people.hpp"
#include "tests/fakes/fake_account_service.hpp"
#include "tests/support/scratch.hpp"
#include "tests/unit/account/fixture.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

// Devices of several accounts signed in to one fake account service, each an Engine on a data
// folder of its own, with the wrap key its password gave it.
namespace qlm::people::test {

using test_support::get;
using test_support::put;

inline account::Key wrap_key_of(std::string_view account)
{
    account::Key key {};
    for (std::size_t i = 0; i < key.size(); ++i)
        key[i] = static_cast<std::uint8_t>(account.empty() ? i : account[i % account.size()] + i);
    return key;
}

struct Device {
    test_support::TempDir dir;
    config::DataPaths paths {dir.path() / "accounts" / "a", dir.path()};
    engine::SharedEngine engine;

    engine::Engine& operator*() const { return *engine; }
};

class PeopleTest : public account::test::AccountTest {
protected:
    // A device of the account: the first account is the service's own ("acc-1"), any other one
    // is added to the service under its token.
    std::unique_ptr<Device> device(std::string const& account, std::string const& token, std::string const& name,
        bool with_wrap_key = true, std::string const& more = "")
    {
        auto made = std::make_unique<Device>();
        std::filesystem::create_directories(made->paths.account_dir / "agents");
        put(made->paths.account_dir / "config.toml",
            fmt::format("[node]\nid = \"node-{}\"\nname = \"Desk\"\n\n[account]\nservice_url = \"{}\"\n{}", token,
                service.base_url(), more));
        auto engine = engine::create(made->paths);
        EXPECT_TRUE(engine) << engine.error().full_text();
        made->engine = *engine;
        if (account == "acc-1")
            service.accept_token(token);
        else
            service.add_account(token, account, name);
        EXPECT_TRUE(account::store_account_token(*made->engine, token));
        if (with_wrap_key) {
            auto const key = wrap_key_of(account);
            EXPECT_TRUE(config::update_secrets(made->paths.account_dir, [&](config::Secrets& secrets) -> Result<> {
                secrets[account::WRAP_KEY_SECRET] = encoding::hex_encode(key);
                return {};
            }));
        }
        return made;
    }
};

} // namespace qlm::people::test
