// The services list between two computers of one account: each with its own account folder and
// Engine, signed in through a link of the test's own whose key seal stands for the account's key.
#include "core/models/services_sharing.hpp"

#include "core/base/encoding.hpp"
#include "core/config/secrets.hpp"
#include "core/engine/engine.hpp"
#include "core/live/live.hpp"
#include "core/log/log.hpp"
#include "core/services/services.hpp"
#include "core/util/numbers.hpp"
#include "tests/support/scratch.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <thread>
#include <vector>

namespace qlm::services {
namespace {

using test_support::get;
using test_support::put;

// Seals a key so that only the same account key opens it again.
KeySeal account_seal(std::string account_key)
{
    // The seal is this mark followed by the key in hex: "gsk-1" under "account-key-1" becomes
    // "sealed-by-account-key-1:67736b2d31". The plain key is therefore not readable in the sealed
    // text, which a later check on the file relies on.
    auto const mark = fmt::format("sealed-by-{}:", account_key);
    return KeySeal {
        .seal
        = [mark](std::string_view key) -> Result<std::string> { return mark + encoding::hex_encode(key); },
        .open = [mark](std::string_view sealed) -> Result<std::string> {
            // The colon that ends the mark keeps "account-key-1" from opening what
            // "account-key-10" sealed.
            if (!sealed.starts_with(mark))
                return fail("the key does not open this data (wrong password?)");
            auto bytes = QLM_TRY(encoding::hex_decode(sealed.substr(mark.size())));
            return std::string(bytes.begin(), bytes.end());
        },
    };
}

// A signed-out link with just its state and key seal replaced; whatever else the link holds stays
// as it is when signed out.
models::AccountLink signed_in(std::string account_key)
{
    auto link = models::signed_out_link();
    link.state = [] { return models::AccountState {.signed_in = true, .pending = false, .linked = true}; };
    // The lambda keeps its own copy of the account key and builds a new seal on each call, so the
    // link can outlive the argument it was made from.
    link.key_seal = [account_key] { return std::optional<KeySeal>(account_seal(account_key)); };
    return link;
}

constexpr char GROQ[]
    = "[providers.groq]\nkind = \"openai_compat\"\nbase_url = \"https://api.groq.example/v1\"\n"
      "locality = \"cloud\"\nsecret = \"groq_api_key\"\nlabel = \"Groq\"\n";
// Providers that stay on their computer.
constexpr char OWN[] = "[providers.lan]\nkind = \"openai_compat\"\nbase_url = \"http://192.168.1.5:8080\"\n"
                       "locality = \"cloud\"\nsecret = \"lan_api_key\"\n"
                       "[providers.ollama]\nkind = \"ollama\"\nbase_url = \"https://ollama.example\"\n"
                       "locality = \"cloud\"\n";

// One side of the exchange. The file readers go to disk on each call, so a test sees what the last
// export, merge or import left there and need not refresh anything.
struct Computer {
    config::DataPaths paths;
    engine::SharedEngine engine;

    std::string services_text() const { return get(paths.account_dir / SERVICES_FILE_NAME); }
    config::Secrets secrets() const { return QLM_MUST(config::load_secrets(paths.account_dir)); }
    // Returns a copy of the map from the running engine's config, not from config.toml. A check on
    // it shows that an import reached the engine and did not stop at the file.
    std::map<std::string, config::ProviderConfig> providers() const
    {
        return engine->config.read()->providers;
    }
    // The file as sync hands it over from another computer.
    bool receive(Computer const& from) const
    {
        // This merges into the services file only. The provider and its key appear on this
        // computer once import_services has run.
        return QLM_MUST(merge_services_file(paths.account_dir, from.services_text()));
    }
};

class ServicesSharing : public testing::Test {
protected:
    // Both files are written before the engine is created, so that it starts with them. The
    // providers text follows the keys of [node] and so has to begin with a table header of its
    // own, or its keys would land in [node].
    Computer computer(std::string const& name, std::string const& providers, std::string const& secrets)
    {
        // For "desk" these are desk/accounts/a and desk below the temporary folder, so two
        // computers with different names share no file.
        config::DataPaths paths {dir.path() / name / "accounts" / "a", dir.path() / name};
        put(paths.account_dir / "config.toml",
            fmt::format("[node]\nid = \"{}\"\nname = \"{}\"\n{}", name, name, providers));
        put(paths.account_dir / "secrets.toml", secrets);
        return Computer {paths, QLM_MUST(engine::create(paths))};
    }

    // Belongs to the fixture and so outlives the computers, which are locals of the test bodies.
    test_support::TempDir dir;
    // Both computers use this one link, hence the same account key, and each can open what the
    // other sealed.
    models::AccountLink const link = signed_in("account-key-1");
};

TEST_F(ServicesSharing, APublicProviderTravelsWithItsKey)
{
    // The desk has three providers but shares one: lan has a private network address and ollama is
    // of another kind, even though both say "cloud".
    auto desk
        = computer("desk", std::string(GROQ) + OWN, "groq_api_key = \"gsk-1\"\nlan_api_key = \"lan\"\n");
    auto laptop = computer("laptop", "", "");

    // Read right before the export, so that the step of one belongs to the export and not to
    // setting up the two computers.
    auto stamp = live::change_stamp();
    EXPECT_TRUE(QLM_MUST(export_services(*desk.engine, link)));
    EXPECT_EQ(live::change_stamp(), stamp + 1);
    auto const file = load_services(desk.paths.account_dir);
    ASSERT_EQ(file.services.size(), 1U);
    // Refers into the local file, which is still needed further down when the laptop's config is
    // compared with this entry.
    auto const& entry = file.services.at("groq");
    EXPECT_FALSE(entry.removed);
    EXPECT_EQ(entry.config->label, "Groq");
    // A seal made anew from the same account key opens the entry, since the mark depends on
    // nothing but that key.
    EXPECT_EQ(QLM_MUST(account_seal("account-key-1").open(*entry.key_sealed)), "gsk-1");
    EXPECT_EQ(desk.services_text().find("gsk-1"), std::string::npos);
    // Nothing changed since: nothing written, the counter stays.
    stamp = live::change_stamp();
    EXPECT_FALSE(QLM_MUST(export_services(*desk.engine, link)));
    EXPECT_EQ(live::change_stamp(), stamp);

    EXPECT_TRUE(laptop.receive(desk));
    EXPECT_TRUE(QLM_MUST(import_services(*laptop.engine, link)));
    ASSERT_TRUE(laptop.providers().contains("groq"));
    EXPECT_TRUE(same_config(laptop.providers().at("groq"), *entry.config));
    EXPECT_EQ(laptop.secrets().at("groq_api_key"), "gsk-1");
    EXPECT_NE(get(laptop.paths.account_dir / "config.toml").find("[providers.groq]"), std::string::npos);
    EXPECT_EQ(laptop.providers().size(), 1U) << "own providers stay on the desk";

    // The same list again changes nothing; neither does the laptop's export of what it took.
    EXPECT_FALSE(QLM_MUST(import_services(*laptop.engine, link)));
    // If taking a list counted as a change of one's own, two computers would keep sending each
    // other the same list. The texts are compared whole, so a new time on an entry would show too.
    EXPECT_FALSE(QLM_MUST(export_services(*laptop.engine, link)));
    EXPECT_EQ(laptop.services_text(), desk.services_text());
}

// The list comes from elsewhere and chooses the secret name. If the import used that name as it
// stands, a service could overwrite a credential this computer needs for itself, so the key goes
// under a name built from the service: "groq" gives "groq_api_key".
TEST_F(ServicesSharing, AListNamingThisComputersOwnCredentialsStoresTheKeyUnderTheServiceName)
{
    for (auto const* own : {"account_token", "api_key_account", "wrap_key", "backup_key", "sync_team_key",
             "people_private_key", "phone_webhook_key"}) {
        SCOPED_TRACE(own);
        // All rounds share one temporary folder. A name for each round, such as
        // "to-wrap_key-desk", keeps it from finding the services file of the round before.
        auto const name = std::string("to-") + own;
        auto groq = std::string(GROQ);
        // 12 is the length of "groq_api_key". Only the secret's name is swapped; the table and
        // label still say groq.
        groq.replace(groq.find("groq_api_key"), 12, own);
        auto desk = computer(name + "-desk", groq, fmt::format("{} = \"gsk-1\"\n", own));
        auto laptop = computer(name + "-laptop", "", fmt::format("{} = \"mine\"\n", own));
        ASSERT_TRUE(QLM_MUST(export_services(*desk.engine, link)));
        ASSERT_TRUE(laptop.receive(desk));
        EXPECT_TRUE(QLM_MUST(import_services(*laptop.engine, link)));
        // The laptop holds a value under the same name beforehand, so an overwrite would turn
        // "mine" into "gsk-1".
        EXPECT_EQ(laptop.secrets().at(own), "mine");
        EXPECT_EQ(laptop.secrets().at("groq_api_key"), "gsk-1");
        EXPECT_EQ(laptop.providers().at("groq").secret, "groq_api_key");
    }
}

TEST_F(ServicesSharing, AProviderWithoutASecretNameGetsTheDefaultOnce)
{
    auto desk = computer("desk",
        "[providers.free]\nkind = \"openai_compat\"\nbase_url = \"https://free.example/v1\"\nlocality = "
        "\"cloud\"\n",
        "");
    auto laptop = computer("laptop", "", "");
    EXPECT_TRUE(QLM_MUST(export_services(*desk.engine, link)));
    // Without a secret name there is no key to seal, and the entry travels with its settings
    // alone.
    EXPECT_FALSE(load_services(desk.paths.account_dir).services.at("free").key_sealed);
    laptop.receive(desk);
    EXPECT_TRUE(QLM_MUST(import_services(*laptop.engine, link)));
    // The import fills in the name, but stores no empty secret under it.
    EXPECT_EQ(laptop.providers().at("free").secret, "free_api_key");
    EXPECT_FALSE(laptop.secrets().contains("free_api_key"));

    // The laptop writes the entry anew once, with the secret name it set; then it is settled.
    EXPECT_TRUE(QLM_MUST(export_services(*laptop.engine, link)));
    // The second export has to be quiet, otherwise the default name would make the laptop write a
    // new entry each time.
    EXPECT_FALSE(QLM_MUST(export_services(*laptop.engine, link)));
    EXPECT_EQ(load_services(laptop.paths.account_dir).services.at("free").config->secret, "free_api_key");
    desk.receive(laptop);
    // The name travels back as well, so both computers end with the same config for the service.
    EXPECT_TRUE(QLM_MUST(import_services(*desk.engine, link)));
    EXPECT_EQ(desk.providers().at("free").secret, "free_api_key");
}

TEST_F(ServicesSharing, ARemovalTravelsButLeavesProvidersOfThisComputerAlone)
{
    auto desk = computer("desk", GROQ, "groq_api_key = \"gsk-1\"\n");
    // The laptop's own "lab" is local only.
    auto laptop = computer("laptop",
        "[providers.lab]\nkind = \"openai_compat\"\nbase_url = \"https://lab.example\"\nlocality = "
        "\"local\"\nsecret = \"lab_api_key\"\n",
        "lab_api_key = \"mine\"\nother = \"kept\"\n");
    QLM_MUST(export_services(*desk.engine, link));
    laptop.receive(desk);
    EXPECT_TRUE(QLM_MUST(import_services(*laptop.engine, link)));
    EXPECT_EQ(laptop.secrets().at("groq_api_key"), "gsk-1");

    ASSERT_TRUE(QLM_MUST(remove_service(desk.paths.account_dir, "groq", util::unix_time_now())));
    // The entry is already marked as removed, so a second removal reports no change.
    EXPECT_FALSE(QLM_MUST(remove_service(desk.paths.account_dir, "groq", util::unix_time_now())));
    EXPECT_TRUE(laptop.receive(desk));
    // A removal marker for a name the laptop uses for a local provider that was never shared. The
    // import below returns true because of groq, while lab has to survive.
    File lab_removed;
    lab_removed.services["lab"] = Entry {.changed = 5, .removed = true, .config = {}, .key_sealed = {}};
    EXPECT_TRUE(QLM_MUST(merge_services_file(laptop.paths.account_dir, file_to_pretty_json(lab_removed))));
    EXPECT_TRUE(QLM_MUST(import_services(*laptop.engine, link)));
    EXPECT_FALSE(laptop.providers().contains("groq"));
    EXPECT_TRUE(laptop.providers().contains("lab"));
    // Comparing the whole map shows both halves: groq's key went with its provider, and unrelated
    // secrets were left alone.
    EXPECT_EQ(laptop.secrets(), (config::Secrets {{"lab_api_key", "mine"}, {"other", "kept"}}));
    // Removal markers stay in the file, and are no change once they are applied.
    EXPECT_TRUE(load_services(laptop.paths.account_dir).services.at("groq").removed);
    EXPECT_FALSE(QLM_MUST(import_services(*laptop.engine, link)));
}

TEST_F(ServicesSharing, AKeyThatDoesNotOpenSkipsTheEntryAndIsLogged)
{
    auto log_path = dir.path() / "test.log";
    // The process-wide log can be installed once; this test is the only one here that does.
    ASSERT_TRUE(
        log::install(QLM_MUST(log::Filter::parse("info")), QLM_MUST(fs::File::open_append(log_path))));
    // Two services, one with a key and one without, so that a single import meets both an entry it
    // must skip and one it can take.
    auto desk = computer("desk",
        std::string(GROQ)
            + "[providers.free]\nkind = \"openai_compat\"\nbase_url = \"https://free.example/v1\"\n"
              "locality = \"cloud\"\n",
        "groq_api_key = \"gsk-1\"\n");
    QLM_MUST(export_services(*desk.engine, link));
    auto laptop = computer("laptop", "", "");
    // True because free was taken; the entry that failed does not stop the others.
    laptop.receive(desk);
    // Another account key: groq's key does not open; free, which has none, is taken.
    EXPECT_TRUE(QLM_MUST(import_services(*laptop.engine, signed_in("account-key-2"))));
    EXPECT_FALSE(laptop.providers().contains("groq"));
    EXPECT_FALSE(laptop.secrets().contains("groq_api_key"));
    EXPECT_TRUE(laptop.providers().contains("free"));
    // No new list is received in between. The skipped entry is still in the laptop's file with its
    // sealed key, so an import with the right account key picks it up.
    EXPECT_TRUE(QLM_MUST(import_services(*laptop.engine, link)));
    EXPECT_EQ(laptop.secrets().at("groq_api_key"), "gsk-1");
    QLM_MUST(remove_service(desk.paths.account_dir, "groq", util::unix_time_now()));
    laptop.receive(desk);
    EXPECT_TRUE(QLM_MUST(import_services(*laptop.engine, link)));

    auto const log = get(log_path);
    EXPECT_NE(log.find("WARN zk_core::services: service groq: the key from another device does not open "
                       "with this device's account key; skipped"),
        std::string::npos)
        << log;
    // The brackets hold the label, and free has none, hence "free ()" beside "groq (Groq)" below.
    EXPECT_NE(log.find("INFO zk_core::services: service free () taken from the account"), std::string::npos)
        << log;
    EXPECT_NE(
        log.find("INFO zk_core::services: service groq (Groq) taken from the account"), std::string::npos)
        << log;
    EXPECT_NE(log.find("INFO zk_core::services: service groq, removed on another device; removed here too"),
        std::string::npos)
        << log;
}

TEST_F(ServicesSharing, AChangedKeyOrSettingIsTakenAndAMatchingListChangesNothing)
{
    auto desk = computer("desk", GROQ, "groq_api_key = \"gsk-1\"\n");
    // The laptop already has the same provider and key, set up by hand and not through a list, so
    // the first import finds nothing to do.
    auto laptop = computer("laptop", GROQ, "groq_api_key = \"gsk-1\"\n");
    QLM_MUST(export_services(*desk.engine, link));
    laptop.receive(desk);
    auto const config_before = get(laptop.paths.account_dir / "config.toml");
    EXPECT_FALSE(QLM_MUST(import_services(*laptop.engine, link)));
    EXPECT_EQ(get(laptop.paths.account_dir / "config.toml"), config_before);

    // The key is changed in the desk's secrets without telling its engine. The export that follows
    // still sends "gsk-2", so it does not depend on what the engine held at its start.
    QLM_MUST(config::update_secrets(desk.paths.account_dir, [](config::Secrets& secrets) -> Result<> {
        secrets["groq_api_key"] = "gsk-2";
        return {};
    }));
    EXPECT_TRUE(QLM_MUST(export_services(*desk.engine, link)));
    laptop.receive(desk);
    EXPECT_TRUE(QLM_MUST(import_services(*laptop.engine, link)));
    EXPECT_EQ(laptop.secrets().at("groq_api_key"), "gsk-2");
    // A new key alone must not rewrite config.toml; the text is compared as a whole.
    EXPECT_EQ(get(laptop.paths.account_dir / "config.toml"), config_before) << "only the key changed";
}

TEST_F(ServicesSharing, SignedOutBothDoNothing)
{
    auto desk = computer("desk", GROQ, "groq_api_key = \"gsk-1\"\n");
    auto const signed_out = models::signed_out_link();
    EXPECT_FALSE(QLM_MUST(export_services(*desk.engine, signed_out)));
    // Leaving the link out behaves like being signed out.
    EXPECT_FALSE(QLM_MUST(export_services(*desk.engine)));
    EXPECT_FALSE(std::filesystem::exists(desk.paths.account_dir / SERVICES_FILE_NAME));

    // Exported while signed in, so that the laptop has an entry it could take; otherwise the
    // refusals below would prove nothing.
    QLM_MUST(export_services(*desk.engine, link));
    auto laptop = computer("laptop", "", "");
    laptop.receive(desk);
    EXPECT_FALSE(QLM_MUST(import_services(*laptop.engine, signed_out)));
    EXPECT_FALSE(QLM_MUST(import_services(*laptop.engine)));
    EXPECT_TRUE(laptop.providers().empty());
    // Signed in with an empty list: nothing either.
    auto other = computer("other", "", "");
    EXPECT_FALSE(QLM_MUST(import_services(*other.engine, link)));
}

// Ten threads change one services file: eight merges, one export and one import. If one of them
// read the file, and wrote it back after another had written, the other's entries would be gone.
TEST_F(ServicesSharing, TwoWritersAtOnceLoseNothing)
{
    std::string providers;
    std::string secrets;
    for (int i = 0; i < 8; ++i) {
        providers += fmt::format("[providers.p{}]\nkind = \"anthropic\"\nbase_url = \"https://p{}.example\"\n"
                                 "locality = \"cloud\"\nsecret = \"p{}_key\"\n",
            i, i, i);
        secrets += fmt::format("p{}_key = \"k{}\"\n", i, i);
    }
    auto desk = computer("desk", providers, secrets);
    std::vector<std::string> arriving;
    for (int i = 0; i < 8; ++i) {
        File file;
        // Removal markers need neither config nor key. Each text carries a name of its own, so a
        // lost write shows up as a missing name.
        file.services[fmt::format("peer{}", i)]
            = Entry {.changed = 5, .removed = true, .config = {}, .key_sealed = {}};
        arriving.push_back(file_to_pretty_json(file));
    }
    std::vector<std::thread> writers;
    for (auto const& text : arriving)
        writers.emplace_back([&, text] { QLM_MUST(merge_services_file(desk.paths.account_dir, text)); });
    writers.emplace_back([&] { QLM_MUST(export_services(*desk.engine, link)); });
    writers.emplace_back([&] { QLM_MUST(import_services(*desk.engine, link)); });
    // All writers are joined before the file is read, and a std::thread destroyed while still
    // joinable would end the process.
    for (auto& writer : writers)
        writer.join();
    auto const file = load_services(desk.paths.account_dir);
    // Eight providers p0 to p7 from the export and eight markers peer0 to peer7 from the merges
    // make 16.
    EXPECT_EQ(file.services.size(), 16U);
    for (int i = 0; i < 8; ++i) {
        EXPECT_TRUE(file.services.contains(fmt::format("p{}", i)));
        EXPECT_TRUE(file.services.contains(fmt::format("peer{}", i)));
    }
}

} // namespace
} // namespace qlm::services
