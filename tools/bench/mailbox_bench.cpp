// mailbox-catch-up: the home computer holds 300 MiB of files and 100,000 messages in 1,000 chats
// that a computer away has never seen. Through the mailbox: home leaves them in batches at the fake
// account service and the away computer takes them in. Directly: the away computer's exchanges
// with home, running as a node, until one brings nothing. Both away computers start empty.

#include "core/account/account.hpp"
#include "core/base/encoding.hpp"
#include "core/engine/engine.hpp"
#include "core/store/store.hpp"
#include "core/sync/round/round.hpp"
#include "core/sync/sync.hpp"
#include "tests/fakes/fake_account_service.hpp"
#include "tools/bench/account_nodes.hpp"
#include "tools/bench/bench.hpp"
#include "tools/bench/node_child.hpp"

#include <fmt/format.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <random>
#include <string>
#include <vector>

namespace {

namespace stdfs = std::filesystem;
using namespace qlm;

constexpr int FILES = 300;
constexpr std::size_t FILE_BYTES = 1 << 20;
constexpr int CHATS = 1'000;
constexpr int MESSAGES_PER_CHAT = 100;
constexpr int RUNS = 3;
constexpr char HOME_ID[] = "home-node";

[[noreturn]] void give_up(std::string const& what)
{
    std::fprintf(stderr, "mailbox-catch-up: %s\n", what.c_str());
    std::exit(1);
}

// What the computers of the one account share: the service they talk to and the key that wraps
// each one's own.
struct Account {
    std::string service_url;
    account::Key wrap {};
};

// A signed-in computer's folder: the settings and secrets the account client and the team key read.
void write_signed_in(stdfs::path const& root, std::string const& id, Account const& account, std::string const& token)
{
    // Port 0 lets the system pick a free port. Every computer's wrapped key is sealed under the
    // same wrap key, around a text that carries its own id.
    bench::put(root / "accounts" / "guest" / "config.toml",
        fmt::format("[node]\nid = \"{0}\"\nname = \"{0}\"\n[server]\nbind = \"127.0.0.1\"\nport = 0\n"
                    "[account]\nservice_url = \"{1}\"\naccount_id = \"acc-1\"\nwrapped_key = \"{2}\"\n",
            id, account.service_url, *account::seal(account.wrap, "key-of-" + id)));
    // The secrets of two computers differ only in the token. The mailbox half of main relies on
    // this when it hands home's team key to the away computer as well.
    bench::put(root / "accounts" / "guest" / "secrets.toml",
        fmt::format("account_token = \"{}\"\nwrap_key = \"{}\"\n", token, encoding::hex_encode(account.wrap)));
}

// An engine inside this process, with no node started for it; the folder's settings must be
// written first.
engine::SharedEngine open_engine(stdfs::path const& root)
{
    auto made = engine::create(config::DataPaths {root / "accounts" / "guest", root});
    if (!made)
        give_up("engine: " + made.error().full_text());
    return *made;
}

sync::TeamKey key_of(engine::Engine const& engine)
{
    auto const key = sync::team_key(QLM_MUST(config::load_secrets(engine.paths.account_dir)));
    if (!key)
        give_up("no team key");
    return *key;
}

void seed_home(engine::Engine& home)
{
    // The fixed seed gives the same bytes on every run of the benchmark, and random bytes leave
    // compression nothing to gain.
    std::mt19937_64 random(129);
    std::string bytes(FILE_BYTES, '\0');
    for (int i = 0; i < FILES; ++i) {
        for (auto& byte : bytes)
            byte = static_cast<char>(random());
        // The files spread over ten agent folders, thirty in each: file-0, file-10 and file-20 all
        // go to agent-0.
        bench::put(home.paths.account_dir / "agents" / ("agent-" + std::to_string(i % 10)) / ("file-" + std::to_string(i) + ".bin"),
            bytes);
    }
    std::vector<records::SessionRow> chats;
    std::vector<records::MessageRow> messages;
    for (int chat = 0; chat < CHATS; ++chat) {
        auto const id = "chat-" + std::to_string(chat);
        chats.push_back({id, "maya", std::nullopt, "Chat " + std::to_string(chat), "anthropic", "claude",
            "2026-01-01T00:00:00Z", "2026-01-02T00:00:00Z", HOME_ID});
        for (int n = 0; n < MESSAGES_PER_CHAT; ++n) {
            // The messages of a chat are a second apart, so their times keep their order: message
            // 75 gets 00:01:15. The ids begin with the chat's, which keeps them unique across all
            // chats.
            messages.push_back({id + "-m" + std::to_string(n), id, n % 2 ? "assistant" : "user",
                "A message of a chat that the computer away has not seen yet, a sentence or two long. " + std::to_string(n),
                std::nullopt, "text", std::nullopt, fmt::format("2026-01-01T00:{:02}:{:02}Z", n / 60, n % 60), HOME_ID});
        }
    }
    if (!store::apply_sync_batch(home.store, chats, messages, {}))
        give_up("seeding the store");
}

// Adds up the counts in the chats' digests, so the check does not have to read 100,000 messages.
std::size_t messages_in(engine::Engine const& engine)
{
    std::size_t count = 0;
    for (auto const& digest : QLM_MUST(store::session_digests(engine.store)))
        count += digest.msg_count;
    return count;
}

void check_caught_up(engine::Engine const& away)
{
    if (auto const count = messages_in(away); count != static_cast<std::size_t>(CHATS * MESSAGES_PER_CHAT))
        give_up(fmt::format("the computer away holds {} messages", count));
    std::size_t files = 0;
    // Only the seeded files end in .bin, so other files the scan may find do not disturb the
    // count; each match adds one.
    for (auto const& file : sync::scan_files(away.paths.account_dir))
        files += file.path.ends_with(".bin");
    if (files != FILES)
        give_up(fmt::format("the computer away holds {} files", files));
}

// The state is copied while the lock is held, so the caller can read it afterwards without the
// mutex. An id with no route yet makes at() throw, so call this only after a relay that named the
// computer.
engine::RouteState route_of(engine::Engine const& engine, std::string const& id)
{
    std::lock_guard lock(engine.sync_state->routes_mutex);
    return engine.sync_state->routes.at(id);
}

} // namespace

int main(int argc, char** argv)
{
    if (!bench::selected("mailbox-catch-up", argc, argv))
        return 0;
    qlm::bench::Scratch const scratch_folder("qlm-bench-mailbox");
    auto const& scratch = scratch_folder.path();
    fakes::FakeAccountService service;
    Account const account {service.base_url(), account::derive_key("pw", "acc-1", account::KeyPurpose::Wrap)};
    // The service must accept a token before the computer that holds it calls, so making one and
    // registering it are a single step.
    auto const token = [&service](std::string const& id) {
        service.accept_token("tok-" + id);
        return "tok-" + id;
    };

    auto const home_root = scratch / "home";
    write_signed_in(home_root, HOME_ID, account, token(HOME_ID));
    double mailbox = 0;
    {
        // This block ends home's engine before the direct half starts a node on the same folder.
        auto home = open_engine(home_root);
        seed_home(*home);
        auto const key = key_of(*home);
        int run = 0;
        // Each run takes a new id and folder, away-mailbox-0 to away-mailbox-2, so home has left
        // nothing for that computer before and it starts with an empty store. The timing covers
        // writing its settings, opening its engine and the final check; the direct half carries
        // the same steps.
        mailbox = bench::best_seconds(RUNS, [&] {
            auto const id = "away-mailbox-" + std::to_string(run++);
            write_signed_in(scratch / id, id, account, token(id));
            auto away = open_engine(scratch / id);
            // Home cannot reach it: no address known, so all goes to its mailbox.
            QLM_MUST(sync::relay_through_mailbox(*home, {account::NodeEntry {id, "Away", {}}}, key, HOME_ID));
            // Here the route's last error is the sign of success: it must end by saying that the
            // changes were left in the mailbox. No error at all would mean they had gone another
            // way.
            auto const left = route_of(*home, id);
            if (!left.last_error || !left.last_error->ends_with("left in the mailbox"))
                give_up("home did not leave its changes: " + left.last_error.value_or(""));
            // With no other computers listed, the away side has nobody to exchange with and can
            // only take in its mail. The mailbox must then be empty, or part of the changes was
            // not taken.
            QLM_MUST(sync::relay_through_mailbox(*away, {}, key, id));
            if (!service.mail_names(id).empty())
                give_up("items stayed in the mailbox");
            check_caught_up(*away);
        });
    }

    double direct = 0;
    {
        // The node serves the folder seeded above, so both halves move the same files and
        // messages. It gets the account settings again, with home's key sealed anew under the same
        // wrap key.
        auto home = bench::start_node(home_root, HOME_ID,
            fmt::format("[account]\nservice_url = \"{}\"\naccount_id = \"acc-1\"\nwrapped_key = \"{}\"\n",
                account.service_url, *account::seal(account.wrap, std::string("key-of-") + HOME_ID)));
        auto const address = fmt::format("127.0.0.1:{}", home->port());
        int run = 0;
        direct = bench::best_seconds(RUNS, [&] {
            auto const id = "away-direct-" + std::to_string(run++);
            write_signed_in(scratch / id, id, account, token(id));
            auto away = open_engine(scratch / id);
            auto const key = key_of(*away);
            // Exchanges until one brings nothing: each pull is bounded by a bundle's limits.
            for (int exchange = 0;; ++exchange) {
                // The away computer leads the exchange here: it is given home's address and pulls
                // from it, while in the mailbox half home made the first move.
                QLM_MUST(sync::relay_through_mailbox(
                    *away, {account::NodeEntry {HOME_ID, "Home", {address}}}, key, id));
                auto const route = route_of(*away, HOME_ID);
                if (route.last_error)
                    give_up("the direct exchange failed: " + *route.last_error);
                // The loop stops only when files, chats and messages are all zero; a pull that
                // brings just one kind still calls for another. The last, empty exchange is part
                // of the time.
                if (route.pulled.files == 0 && route.pulled.sessions == 0 && route.pulled.messages == 0)
                    break;
                // A bound against a loop without end: counting from 0, it gives up when the 102nd
                // exchange still brings something.
                if (exchange > 100)
                    give_up("the exchanges never ended");
            }
            check_caught_up(*away);
        });
    }
    // The mailbox's time is the figure measured and the direct exchange its baseline.
    bench::report("mailbox-catch-up", mailbox, direct, "s");
    return 0;
}
