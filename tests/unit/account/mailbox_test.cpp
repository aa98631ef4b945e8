#include "core/base/encoding.hpp"
#include "core/store/store.hpp"
#include "core/sync/round/round.hpp"
#include "core/sync/sync.hpp"
#include "tests/unit/account/fixture.hpp"

#include <gtest/gtest.h>

#include <mutex>

namespace qlm::account::test {
namespace {

class MailboxTest : public AccountTest {
protected:
    void SetUp() override
    {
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
    for (int n = 0; n < 3; ++n)
        put(paths.account_dir / "agents" / "ada" / (std::to_string(n) + ".md"), std::string(3 << 20, char('a' + n)));
    // Too large for any batch: counted, never left.
    put(paths.account_dir / "agents" / "ada" / "big.md", std::string(5 << 20, 'z'));
    service.refuse_mail_put_from(2);

    ASSERT_TRUE(sync::run_cycle(engine));
    EXPECT_EQ(service.mail_names("node-far").size(), 1U);
    EXPECT_EQ(QLM_MUST(store::kv_get(engine->store, "sync.relay.sent.node-far")), std::nullopt);
    auto const parts = QLM_MUST(store::kv_get(engine->store, "sync.relay.parts.node-far"));
    ASSERT_TRUE(parts);
    EXPECT_EQ(parts->size(), 68U) << *parts; // one digest
    auto first = route_of("node-far");
    EXPECT_EQ(first.name, "Far");
    EXPECT_EQ(first.waiting_large, 1U);
    EXPECT_FALSE(first.last_ok);
    ASSERT_TRUE(first.last_error);
    EXPECT_NE(first.last_error->find("; mailbox: part 2 of 3: mailbox full"), std::string::npos) << *first.last_error;

    service.refuse_mail_put_from(std::nullopt);
    ASSERT_TRUE(sync::run_cycle(engine));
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
    changes.messages.clear();
    for (int n = 0; n < 9; ++n)
        changes.messages.push_back({"m" + std::to_string(n), "c1", "user", std::string(300, 'x'), std::nullopt, "text",
            std::nullopt, "2026-01-01T00:00:0" + std::to_string(n) + "Z", "n"});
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

} // namespace
} // namespace qlm::account::test
