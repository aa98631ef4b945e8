#pragma once

#include "core/account/account.hpp"
#include "core/agents/agents.hpp"
#include "core/base/encoding.hpp"
#include "core/config/secrets.hpp"
#include "core/engine/engine.hpp"
#include "core/people/people.hpp"
#include "core/store/kv_keys.hpp"
#include "core/store/store.hpp"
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
    std::unique_ptr<Device> device(std::string const& account, std::string const& token,
        std::string const& name, bool with_wrap_key = true, std::string const& more = "",
        std::string const& root = "")
    {
        auto made = std::make_unique<Device>();
        std::filesystem::create_directories(made->paths.account_dir / "agents");
        put(made->paths.account_dir / "config.toml",
            fmt::format("{}[node]\nid = \"node-{}\"\nname = \"Desk\"\n\n[account]\nservice_url = \"{}\"\n{}",
                root, token, service.base_url(), more));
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
            EXPECT_TRUE(
                config::update_secrets(made->paths.account_dir, [&](config::Secrets& secrets) -> Result<> {
                    secrets[account::WRAP_KEY_SECRET] = encoding::hex_encode(key);
                    return {};
                }));
        }
        return made;
    }

    // Ann of the service's own account and Ben of another, each with a person key, each the
    // other's verified contact.
    void ann_and_ben(std::string const& more = "", std::string const& root = "")
    {
        ann = device("acc-1", "tok-ann", "Ann", true, more, root);
        ben = device("acc-2", "tok-ben", "Ben");
        ASSERT_TRUE(person_keys(**ann));
        ASSERT_TRUE(person_keys(**ben));
        verify(*ann, "acc-2");
        verify(*ben, "acc-1");
        config::AgentSpec spec;
        spec.name = "Ada";
        ASSERT_TRUE(agents::save_spec(ann->paths, "ada", spec, "You help."));
    }

    void verify(Device const& device, std::string const& contact)
    {
        auto const key = std::string(service.person_key(contact)["public"].string());
        ASSERT_TRUE(store::kv_set(device.engine->store, store::PEOPLE_VERIFIED_PREFIX + contact, key));
    }

    // A local chat of Ann's agent Ada with these messages (role, text), oldest first.
    std::string local_chat(std::vector<std::pair<records::Role, std::string>> const& messages)
    {
        auto chat
            = store::create_session(ann->engine->store, "ada", std::nullopt, "Kitchen plans", {"fake", "m"});
        EXPECT_TRUE(chat);
        for (auto const& [role, text] : messages)
            EXPECT_TRUE(store::append_text(ann->engine->store, chat->id, role, text,
                role == records::Role::assistant ? std::optional<std::string_view>("fake/m") : std::nullopt));
        return chat->id;
    }

    std::unique_ptr<Device> ann;
    std::unique_ptr<Device> ben;
};

} // namespace qlm::people::test
