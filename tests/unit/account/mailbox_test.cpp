/*
 * Runs whole sync rounds with sync::run_cycle against the fake account service and checks what is
 * left in and taken from mailboxes. SetUp signs in and lists a second computer at an address that
 * cannot be reached, so changes for it go out as sealed items. Outgoing tests put files under
 * agents/, then look at node-far's mail, the progress kept in the store under sync.relay.* and the
 * recorded route. Incoming tests add items to node-me's mail, then look at what remains and what
 * was stored. Within a test the rounds share one engine and store, so each builds on the one
 * before.
 */
#include "core/base/encoding.hpp"
#include "core/store/store.hpp"
#include "core/sync/round/round.hpp"
#include "core/sync/sync.hpp"
#include "tests/support/sqlite_raw.hpp"
#include "tests/unit/account/fixture.hpp"

#include <gtest/gtest.h>

#include <mutex>

namespace qlm::account::test {
namespace {

class MailboxTest : public AccountTest {
protected:
    void SetUp() override
    {
        // The base sets the clocks and clears the process-wide caches, so it has to run before the
        // engine is made and signed in.
        AccountTest::SetUp();
        auto const wrap = start_signed_in_with_wrap_key();
        // The other computer cannot be reached: everything goes by mailbox.
        service.set_answer("nodes", 200,
            fmt::format(R"({{"nodes":[{{"node_id":"node-me","name":"Desk","wrapped_key":"x"}},)"
                        R"({{"node_id":"node-far","name":"Far","addresses":["127.0.0.1:1"],"online":true,)"
                        R"("wrapped_key":"{}"}}]}})",
                *seal(wrap, "far-key")));
        key = *sync::team_key(QLM_MUST(config::load_secrets(paths.account_dir)));
    }

    // An item as a sending computer leaves it: encoded, sealed with the team key, then base64. The
    // first test undoes the same steps in reverse to look into what was left.
    std::string item(records::Bundle const& bundle) const
    {
        std::string text;
        records::encode_bundle(text, bundle);
        return encoding::base64_encode(sync::seal_with_team_key(key, encoding::bytes_of(text)));
    }

    engine::RouteState route_of(std::string const& id) const
    {
        std::lock_guard lock(engine->sync_state->routes_mutex);
        return engine->sync_state->routes.at(id);
    }

    std::optional<std::string> relay_error() const
    {
        std::lock_guard lock(engine->sync_state->relay_error_mutex);
        return engine->sync_state->relay_error;
    }

    // A chat with one message whose id is built from the chat's, such as c1 and c1-1: two chats do
    // not share a message id, and a second delivery brings the very same ids.
    static records::Bundle chat_bundle(std::string const& id)
    {
        records::Bundle bundle;
        bundle.sessions = {{id, "maya", std::nullopt, "T", "p", "m", "2026-01-01T00:00:00Z", "2026-01-01T00:00:00Z", "n"}};
        bundle.messages = {{id + "-1", id, "user", "hello", std::nullopt, "text", std::nullopt, "2026-01-01T00:00:01Z", "n"}};
        return bundle;
    }

    sync::TeamKey key {};
};

TEST_F(MailboxTest, ADeliveryStoppedAtAPartPutsOnlyTheRestNextTime)
{
    // Each file is 3 MiB and ends up in a batch of its own, which gives the three parts checked
    // below; big.md at 5 MiB is the one counted in waiting_large.
    for (int n = 0; n < 3; ++n)
        put(paths.account_dir / "agents" / "ada" / (std::to_string(n) + ".md"), std::string(3 << 20, char('a' + n)));
    // Too large for any batch: counted, never left.
    put(paths.account_dir / "agents" / "ada" / "big.md", std::string(5 << 20, 'z'));
    service.refuse_mail_put_from(2);

    ASSERT_TRUE(sync::run_cycle(engine));
    EXPECT_EQ(service.mail_names("node-far").size(), 1U);
    // The sent mark is written only once every part is left. Until then the parts entry remembers
    // the digests of the parts already put, so that the next round can skip them.
    EXPECT_EQ(QLM_MUST(store::kv_get(engine->store, "sync.relay.sent.node-far")), std::nullopt);
    auto const parts = QLM_MUST(store::kv_get(engine->store, "sync.relay.parts.node-far"));
    ASSERT_TRUE(parts);
    // A JSON list with one text: 64 characters of digest, two quotes and two brackets make 68.
    EXPECT_EQ(parts->size(), 68U) << *parts; // one digest
    auto first = route_of("node-far");
    EXPECT_EQ(first.name, "Far");
    EXPECT_EQ(first.waiting_large, 1U);
    EXPECT_FALSE(first.last_ok);
    ASSERT_TRUE(first.last_error);
    // Parts are counted from 1 in messages but from 000 in item names, so part 2 is the item
    // ending in -001.
    EXPECT_NE(first.last_error->find("; mailbox: part 2 of 3: mailbox full"), std::string::npos) << *first.last_error;

    service.refuse_mail_put_from(std::nullopt);
    ASSERT_TRUE(sync::run_cycle(engine));
    // One item from the first round and two from this one. The numbers run on, because a skipped
    // part keeps its place in the batch order.
    auto const names = service.mail_names("node-far");
    ASSERT_EQ(names.size(), 3U);
    EXPECT_TRUE(names[0].starts_with("nodeme-") && names[0].ends_with("-000.bundle")) << names[0];
    EXPECT_TRUE(names[1].ends_with("-001.bundle")) << names[1];
    EXPECT_TRUE(names[2].ends_with("-002.bundle")) << names[2];
    EXPECT_EQ(QLM_MUST(store::kv_get(engine->store, "sync.relay.parts.node-far")), "[]");
    EXPECT_TRUE(QLM_MUST(store::kv_get(engine->store, "sync.relay.sent.node-far")));
    auto const done = route_of("node-far");
    EXPECT_EQ(done.route, "mailbox");
    EXPECT_TRUE(done.last_ok);
    // last_error is also filled on success: it tells why the direct way failed and then what the
    // mailbox did.
    EXPECT_TRUE(done.last_error->ends_with("); left in the mailbox")) << *done.last_error;

    // Each item opens to a bundle with one file of the three.
    std::size_t files = 0;
    for (auto const& name : names) {
        auto const data = encoding::base64_decode(*service.mail_data("node-far", name));
        ASSERT_TRUE(data);
        auto const opened = QLM_MUST(sync::open_with_team_key(key, *data));
        files += QLM_MUST(records::bundle_from_json(std::string(opened.begin(), opened.end()))).files.size();
    }
    EXPECT_EQ(files, 3U);

    // Nothing new: no put.
    ASSERT_TRUE(sync::run_cycle(engine));
    EXPECT_EQ(service.mail_names("node-far").size(), 3U);
    EXPECT_TRUE(route_of("node-far").last_error->ends_with("); nothing new to leave"));
}

TEST_F(MailboxTest, TheTakePhaseKeepsWhatALaterRoundMayReadAndDropsWhatNeverOpens)
{
    auto other = key;
    other[0] ^= 1;
    records::Bundle poison;
    poison.files = {{"agents/ada/x.md", 1, "!!"}};
    std::string stranger_text;
    records::encode_bundle(stranger_text, chat_bundle("c9"));
    service.add_mail("node-me", "a-000.bundle", item(chat_bundle("c1")));
    service.add_mail("node-me", "with space", item(chat_bundle("c8")));
    service.add_mail("node-me", "bad-b64", "!!!");
    service.add_mail("node-me", "", "");
    service.add_mail("node-me", "unfetched", item(chat_bundle("c7")));
    service.add_mail("node-me", "poison", item(poison));
    service.add_mail(
        "node-me", "stranger", encoding::base64_encode(sync::seal_with_team_key(other, encoding::bytes_of(stranger_text))));
    service.add_mail("node-me", "a-001.bundle", item(chat_bundle("c2")));
    service.fail_mail_get("unfetched");
    service.set_mail_order(fakes::FakeAccountService::MailOrder::Reversed);

    ASSERT_TRUE(sync::run_cycle(engine));
    // Kept are a name that is not asked for, data that cannot be decoded or applied, and an item
    // whose fetch failed. The stranger's item was read in full and does not open with the team
    // key, so it is deleted.
    EXPECT_EQ(service.mail_names("node-me"), (std::vector<std::string> {"with space", "bad-b64", "unfetched", "poison"}));
    EXPECT_EQ(QLM_MUST(store::export_session(engine->store, std::vector<std::string> {"c1", "c2", "c7", "c8", "c9"})).size(),
        2U);
    // Last failure wins; taken in reverse, that is the bad base64.
    ASSERT_TRUE(relay_error());
    for (auto const& request : service.requests("mail_get"))
        EXPECT_EQ(request.body.find("with space"), std::string::npos);

    // Mended: the next round takes what waited.
    service.fail_mail_get("");
    advance(std::chrono::hours(1));
    ASSERT_TRUE(sync::run_cycle(engine));
    EXPECT_EQ(service.mail_names("node-me"), (std::vector<std::string> {"with space", "bad-b64", "poison"}));
    EXPECT_EQ(QLM_MUST(store::export_session(engine->store, std::vector<std::string> {"c7"})).size(), 1U);
}

TEST_F(MailboxTest, BatchesTakenOutOfOrderTwiceOrAgainLoseNoMessageAndAddNone)
{
    // One chat's messages over several batches, as another computer leaves them.
    records::Bundle changes = chat_bundle("c1");
    // The message from chat_bundle would be a tenth; without it the final count is exactly the
    // nine added below.
    changes.messages.clear();
    for (int n = 0; n < 9; ++n)
        changes.messages.push_back({"m" + std::to_string(n), "c1", "user", std::string(300, 'x'), std::nullopt, "text",
            std::nullopt, "2026-01-01T00:00:0" + std::to_string(n) + "Z", "n"});
    // Nine texts of 300 characters come to 2700, more than twice the limit of 1200, so at least
    // three batches are needed.
    auto const split = sync::split_into_batches(changes, 1200);
    ASSERT_GE(split.batches.size(), 3U);
    std::vector<std::string> names;
    for (std::size_t i = 0; i < split.batches.size(); ++i) {
        names.push_back(fmt::format("nodefar-1-{:03}.bundle", i));
        service.add_mail("node-me", names.back(), item(split.batches[i]));
    }
    struct Case {
        fakes::FakeAccountService::MailOrder order;
        bool first_get_fails;
        bool deletes_lost;
    };
    using Order = fakes::FakeAccountService::MailOrder;
    // Each case runs one round on the same store. The first leaves a gap by failing the fetch of
    // part 000, the second applies the items but cannot delete them, and the third runs without a
    // fault, so every message is delivered more than once over the loop.
    for (auto const [order, first_get_fails, deletes_lost] :
        {Case {Order::Reversed, true, false}, Case {Order::Shuffled, false, true}, Case {Order::Twice, false, false}}) {
        SCOPED_TRACE(static_cast<int>(order));
        service.set_mail_order(order);
        service.fail_mail_get(first_get_fails ? names[0] : "");
        // The receiver stopped between applying and deleting: every item comes again.
        if (deletes_lost)
            service.set_answer("mail_del", 500, R"({"error":"gone"})");
        else
            service.clear_answer("mail_del");
        ASSERT_TRUE(sync::run_cycle(engine));
        advance(std::chrono::hours(1));
        if (!first_get_fails && !deletes_lost) {
            EXPECT_TRUE(service.mail_names("node-me").empty());
        }
        // Put back whatever a fault took away, as the sender's next delivery would.
        for (std::size_t i = 0; i < names.size(); ++i)
            if (!service.mail_data("node-me", names[i]))
                service.add_mail("node-me", names[i], item(split.batches[i]));
    }
    auto const messages = QLM_MUST(store::list_messages(engine->store, "c1"));
    ASSERT_EQ(messages.size(), 9U);
}

// Whether "mail_get" was ever asked for this name.
bool fetched(fakes::FakeAccountService const& service, std::string const& name)
{
    for (auto const& request : service.requests("mail_get")) {
        auto const body = json::parse(request.body);
        // Compares the parsed name, since a search in the raw body would find the empty name in
        // every request and a short name inside a longer one.
        if (body && (*body)["name"].as_string() == name)
            return true;
    }
    return false;
}

TEST_F(MailboxTest, EachTamperedItemIsKeptOrDroppedAsALaterRoundCouldReadIt)
{
    auto flipped_data = [&] {
        auto sealed = sync::seal_with_team_key(key, [] {
            std::string text;
            records::encode_bundle(text, chat_bundle("c-flipped"));
            return encoding::bytes_of(text);
        }());
        // One bit in the middle of the sealed bytes, changed before base64, so the item still
        // decodes and fails only on opening.
        sealed[sealed.size() / 2] ^= 0x20;
        return encoding::base64_encode(sealed);
    };
    auto other = key;
    other[5] ^= 1;
    auto sealed_with = [](sync::TeamKey const& with, std::string const& text) {
        return encoding::base64_encode(sync::seal_with_team_key(with, encoding::bytes_of(text)));
    };
    std::string stranger_text;
    records::encode_bundle(stranger_text, chat_bundle("c-stranger"));
    records::Bundle faulty = chat_bundle("c-faulty");
    faulty.files = {{"agents/ada/x.md", 1, "!!"}};
    // Applied directly once to learn the message that the round must note for the same bundle.
    // This runs on the test's own engine, so it must also leave nothing of c-faulty stored, which
    // the last loop checks.
    auto const apply_error = sync::apply_bundle(*engine, faulty);
    ASSERT_FALSE(apply_error);
    // Four characters already make a full base64 group, so the single padding sign after them is
    // an error.
    auto const b64_error = encoding::base64_decode("QUJD=");
    ASSERT_FALSE(b64_error);

    // One item and what a round must do with it: `kept` is whether it is still in the mailbox,
    // `asked` whether its data was requested at all, and `note` what the relay error then says.
    struct Case {
        char const* what;
        std::string name;
        std::string data;
        bool no_data_member; // "mail_get" answers {} for it
        bool kept;
        bool asked;
        std::optional<std::string> note;
        char const* chat; // stored afterwards, or nullptr
    };
    // Items that note nothing come first: a kept, noted item is noted again every round.
    Case const cases[] = {
        {"the empty name", "", item(chat_bundle("c-empty")), false, false, true, std::nullopt, "c-empty"},
        {"a flipped byte", "flipped.bundle", flipped_data(), false, false, true, std::nullopt, nullptr},
        {"another team's key", "stranger.bundle", sealed_with(other, stranger_text), false, false, true, std::nullopt, nullptr},
        {"opens but is no bundle", "array.bundle", sealed_with(key, "[1,2]"), false, false, true, std::nullopt, nullptr},
        {"no data member", "nodata.bundle", item(chat_bundle("c-nodata")), true, false, true, std::nullopt, nullptr},
        {"a space", "with space.bundle", item(chat_bundle("c-space")), false, true, false, std::nullopt, nullptr},
        {"a slash", "a/b.bundle", item(chat_bundle("c-slash")), false, true, false, std::nullopt, nullptr},
        {"a letter outside ASCII", "caf\xc3\xa9.bundle", item(chat_bundle("c-cafe")), false, true, false, std::nullopt, nullptr},
        // Each round notes the last failure: the base64 error after the apply error.
        {"a bundle that does not apply", "faulty.bundle", item(faulty), false, true, true,
            apply_error.error().message(), nullptr},
        {"bad base64", "bad.bundle", "QUJD=", false, true, true, b64_error.error().message(), nullptr},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        service.add_mail("node-me", c.name, c.data);
        if (c.no_data_member)
            service.set_answer("mail_get", 200, "{}");
        advance(std::chrono::hours(1));
        ASSERT_TRUE(sync::run_cycle(engine));
        service.clear_answer("mail_get");
        auto const names = service.mail_names("node-me");
        EXPECT_EQ(std::count(names.begin(), names.end(), c.name), c.kept ? 1 : 0);
        EXPECT_EQ(fetched(service, c.name), c.asked);
        EXPECT_EQ(relay_error(), c.note);
        if (c.chat) {
            EXPECT_EQ(QLM_MUST(store::export_session(engine->store, std::vector<std::string> {c.chat})).size(), 1U);
        }
    }
    // Neither a dropped nor a kept item may have stored its chat, so of all the rows only c-empty
    // arrives.
    for (auto const* chat : {"c-flipped", "c-stranger", "c-nodata", "c-space", "c-slash", "c-cafe", "c-faulty"}) {
        EXPECT_TRUE(QLM_MUST(store::export_session(engine->store, std::vector<std::string> {chat})).empty()) << chat;
    }
}

TEST_F(MailboxTest, AnItemDeliveredAgainAfterItsDeletionAddsNothing)
{
    auto bundle = chat_bundle("c1");
    bundle.messages.push_back({"c1-2", "c1", "assistant", "hi", std::nullopt, "text", std::nullopt, "2026-01-01T00:00:02Z", "n"});
    service.add_mail("node-me", "nodefar-1-000.bundle", item(bundle));
    service.return_after_delete("nodefar-1-000.bundle");
    ASSERT_TRUE(sync::run_cycle(engine));
    // The first round applied and deleted the item, yet it is listed again; the second round takes
    // it once more, and this time the deletion lasts.
    EXPECT_EQ(service.mail_names("node-me"), (std::vector<std::string> {"nodefar-1-000.bundle"}));
    advance(std::chrono::hours(1));
    ASSERT_TRUE(sync::run_cycle(engine));
    EXPECT_TRUE(service.mail_names("node-me").empty());
    // These are c1-1 and c1-2, each once. A repeat is no failure either, so no relay error is
    // noted.
    EXPECT_EQ(QLM_MUST(store::list_messages(engine->store, "c1")).size(), 2U);
    EXPECT_EQ(relay_error(), std::nullopt);
}

TEST_F(MailboxTest, ATurnRecordsTheListedAddressesAndTheRouteOfEachOutcome)
{
    // Nothing changed yet: no put, nothing stored, the route says so.
    ASSERT_TRUE(sync::run_cycle(engine));
    {
        std::lock_guard lock(engine->sync_state->reported_mutex);
        EXPECT_EQ(engine->sync_state->reported.at("node-far"), (std::vector<std::string> {"127.0.0.1:1"}));
        EXPECT_FALSE(engine->sync_state->reported.contains("node-me"));
    }
    auto const quiet = route_of("node-far");
    EXPECT_EQ(quiet.name, "Far");
    EXPECT_TRUE(quiet.last_attempt);
    // last_attempt is set but last_ok is not: a turn with nothing to leave does not count as a
    // delivery.
    EXPECT_FALSE(quiet.last_ok);
    EXPECT_EQ(quiet.route, "mailbox");
    ASSERT_TRUE(quiet.last_error);
    EXPECT_TRUE(quiet.last_error->starts_with("not reachable directly (")) << *quiet.last_error;
    EXPECT_TRUE(quiet.last_error->ends_with("); nothing new to leave")) << *quiet.last_error;
    EXPECT_TRUE(service.requests("mail_put").empty());
    EXPECT_EQ(QLM_MUST(store::kv_get(engine->store, "sync.relay.sent.node-far")), std::nullopt);
    EXPECT_EQ(QLM_MUST(store::kv_get(engine->store, "sync.relay.parts.node-far")), std::nullopt);

    // A change, then a full mailbox at the first part: nothing moves but the error.
    put(paths.account_dir / "agents" / "ada" / "note.md", "note");
    service.refuse_mail_put_from(1);
    advance(std::chrono::hours(1));
    ASSERT_TRUE(sync::run_cycle(engine));
    auto const refused = route_of("node-far");
    EXPECT_EQ(refused.route, "mailbox");
    EXPECT_FALSE(refused.last_ok);
    ASSERT_TRUE(refused.last_error);
    // A single small file makes one part, and its refusal leaves no sent mark, so the change stays
    // due for the next turn.
    EXPECT_TRUE(refused.last_error->ends_with("; mailbox: part 1 of 1: mailbox full")) << *refused.last_error;
    EXPECT_EQ(QLM_MUST(store::kv_get(engine->store, "sync.relay.sent.node-far")), std::nullopt);
    EXPECT_NE(refused.last_attempt, quiet.last_attempt);

    // A stored left-parts list that is not a list of texts counts as none: the batch is put.
    ASSERT_TRUE(store::kv_set(engine->store, "sync.relay.parts.node-far", R"(["x",1])"));
    service.refuse_mail_put_from(std::nullopt);
    advance(std::chrono::hours(1));
    ASSERT_TRUE(sync::run_cycle(engine));
    EXPECT_EQ(service.mail_names("node-far").size(), 1U);
    EXPECT_EQ(QLM_MUST(store::kv_get(engine->store, "sync.relay.parts.node-far")), "[]");
    EXPECT_TRUE(route_of("node-far").last_ok);
}

TEST_F(MailboxTest, AWatermarkThatCannotBeStoredEndsTheTurnsWithoutARecord)
{
    // Two computers, both to be served by mailbox, so that a failure in the first turn shows
    // whether the second one starts.
    service.set_answer("nodes", 200,
        R"({"nodes":[{"node_id":"node-far","name":"Far","addresses":["127.0.0.1:1"],"wrapped_key":"x"},)"
        R"({"node_id":"node-later","name":"Later","addresses":["127.0.0.1:1"],"wrapped_key":"x"}]})");
    put(paths.account_dir / "agents" / "ada" / "note.md", "note");
    {
        test_support::RawDb db(paths.account_dir / "koltrane.db");
        // The trigger is part of the database itself, so it also stops the engine's own writes. It
        // matches only the sent keys; the parts entry can still be written.
        ASSERT_TRUE(db.exec("CREATE TRIGGER no_watermark BEFORE INSERT ON kv WHEN NEW.k LIKE 'sync.relay.sent.%' "
                            "BEGIN SELECT RAISE(ABORT, 'disk full'); END"));
    }
    auto const ended = sync::run_cycle(engine);
    ASSERT_FALSE(ended);
    EXPECT_NE(ended.error().full_text().find("disk full"), std::string::npos) << ended.error().full_text();
    {
        std::lock_guard lock(engine->sync_state->routes_mutex);
        // The turn failed before its route was recorded, and the round ended there: node-far's
        // addresses were noted, while node-later's turn did not begin.
        EXPECT_TRUE(engine->sync_state->routes.empty());
    }
    {
        std::lock_guard lock(engine->sync_state->reported_mutex);
        EXPECT_TRUE(engine->sync_state->reported.contains("node-far"));
        EXPECT_FALSE(engine->sync_state->reported.contains("node-later"));
    }
    // The item was put and its digest kept: the next delivery only completes.
    EXPECT_EQ(service.mail_names("node-far").size(), 1U);
    EXPECT_NE(QLM_MUST(store::kv_get(engine->store, "sync.relay.parts.node-far")), "[]");
    {
        test_support::RawDb db(paths.account_dir / "koltrane.db");
        ASSERT_TRUE(db.exec("DROP TRIGGER no_watermark"));
    }
    advance(std::chrono::hours(1));
    ASSERT_TRUE(sync::run_cycle(engine));
    // Still one item for node-far: the kept digest spared it a second put, and only the sent mark
    // was missing. node-later gets its first item now.
    EXPECT_EQ(service.mail_names("node-far").size(), 1U);
    EXPECT_EQ(service.mail_names("node-later").size(), 1U);
    EXPECT_EQ(QLM_MUST(store::kv_get(engine->store, "sync.relay.parts.node-far")), "[]");
    EXPECT_TRUE(route_of("node-far").last_ok);
    EXPECT_TRUE(route_of("node-later").last_ok);
}

} // namespace
} // namespace qlm::account::test
