// A mail trigger fires on a message delivered to dovecot, through the mailbox the node installs.

#include "core/config/secrets.hpp"
#include "core/triggers/triggers.hpp"
#include "server/node.hpp"
#include "tests/mail/mail_servers.hpp"
#include "tests/unit/turn/fixture.hpp"

#include <gmock/gmock.h>

namespace qlm::triggers {
namespace {

using engine::test::text_reply;
using engine::test::TurnFixture;
using test_support::Dovecot;

// Runs one pass of the trigger loop against an IMAP server and a fake model, following a single
// message all the way through. The message, account, password and trigger are all in place before
// run_pass, since that one pass has to find them. The firing may go on after the pass returns, so
// the test waits first for the model's request and then for the run record to end.
TEST_F(TurnFixture, AMailTriggerFiresOnADeliveredMessageAndLeavesItUnread)
{
    auto dovecot = Dovecot::start();
    ASSERT_TRUE(dovecot) << dovecot.error().full_text();
    ASSERT_EQ((*dovecot)->save("From: Ann <ann@example.org>\r\nSubject: Tax papers\r\n\r\nPlease file them.\r\n"), "");
    server.on("POST", "/v1/chat/completions").stream(200, {text_reply({"Filed."})});
    ASSERT_TRUE(config::update_secrets(dir.path(), [](config::Secrets& secrets) -> Result<> {
        secrets["email_work_password"] = Dovecot::PASSWORD;
        return {};
    }));
    config::TriggerConfig trigger;
    trigger.id = "tax";
    trigger.kind = config::TriggerKind::mail;
    trigger.agent = "maya";
    trigger.account = "work";
    trigger.model = "fake/m";
    trigger.prompt = "{{from}} wrote {{subject}}: {{body}}";
    {
        // The handle ends with this block, before the pass runs.
        auto settings = engine->config.write();
        config::EmailAccount work;
        work.address = "maya@example.org";
        work.imap_host = "localhost";
        work.user = Dovecot::USER;
        work.password = "secret:email_work_password";
        settings->email.emplace("work", work);
        settings->triggers = {trigger};
    }
    auto const before = mailbox();
    set_mailbox(server::mail_triggers_mailbox());
    auto sources = default_sources();
    sources.pause = [] {};
    TriggerLoopState state;
    run_pass(engine, state, sources);
    ASSERT_TRUE(server.wait_for_requests(1, std::chrono::seconds(30)));
    set_mailbox(before);
    // The firing's run record says when it is over; the Engine outlives it.
    bool ended = false;
    // No record yet counts as not ended, as does one ending in "|running"; 3000 sleeps of 10 ms
    // give up after about 30 seconds.
    for (int i = 0; i < 3000 && !ended; ++i) {
        auto runs = QLM_MUST(store::kv_list_prefix(engine->store, "run:tax:"));
        ended = !runs.empty() && !runs[0].second.ends_with("|running");
        if (!ended)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(ended);
    auto const text = json::to_string(request(0));
    EXPECT_THAT(text, ::testing::HasSubstr("Ann <ann@example.org> wrote Tax papers: Please file them."));
    // \Seen is IMAP's flag for a read message; fetching a body without peeking sets it.
    EXPECT_THAT((*dovecot)->flags(1), ::testing::Not(::testing::HasSubstr("\\Seen")));
}

} // namespace
} // namespace qlm::triggers
