#include "tests/unit/turn/fixture.hpp"

#include "core/config/data_dir.hpp"
#include "tests/support/sqlite_raw.hpp"
#include "tests/support/wait_until.hpp"
#include "tests/support/wal_sync_fault.hpp"

#include <future>

namespace qlm::engine::test {
namespace {

using records::Role;
using test_support::WalSyncFault;

// Made the default layer before any test of this program runs: the store's own layer wraps the
// default of the moment the process first opens a store, and any test may be the first to.
WalSyncFault& g_fault = WalSyncFault::install();

// The store of the turn is opened on the file layer whose log syncs the test holds or fails.
class DurableMessage : public TurnFixture {
protected:
    // The messages on disk and on their way, whatever reads them.
    std::string rows_on_disk(char const* table) const
    {
        test_support::RawDb raw(config::database_path(paths));
        return raw.text(std::string("SELECT count(*) FROM ") + table);
    }

    // What the chat shows and what it gives other computers.
    std::string seen() const
    {
        auto const& store = engine->store;
        std::string out = "messages " + std::to_string(QLM_MUST(store::message_stats(store, chat.id)).count);
        out += " updated " + store::time_text(QLM_MUST(store::get_session(store, chat.id))->updated_at);
        for (auto const& digest : QLM_MUST(store::session_digests(store)))
            out += " digest " + std::to_string(digest.msg_count) + " " + digest.last_msg;
        out += " changed " + std::to_string(QLM_MUST(store::changed_since(store, "")).messages.size());
        out += " logged " + std::to_string(QLM_MUST(store::sync_log_since(store, 0, 1000)).size());
        return out;
    }

    WalSyncFault& fault = g_fault;
};

// The person's message is on disk while the model holds the request, but nothing reads it or
// carries it away until the reply opens; a refused request then leaves nothing of it.
TEST_F(DurableMessage, AMessageWhoseRequestIsRefusedIsNeverSeen)
{
    // Shared with the handler, which may still be waking when the test ends.
    auto const answer_due = std::make_shared<fakes::Signal>();
    server.on("POST", "/v1/chat/completions").handle([answer_due](fakes::RecordedRequest const&) {
        answer_due->wait();
        return fakes::FakeReply {
            401, R"({"error":{"message":"bad key"}})", {{"content-type", "application/json"}}};
    });
    auto const before = seen();
    auto started = std::async(std::launch::async, [&] { return start_turn(engine, chat.id, "Hi", {}); });

    ASSERT_TRUE(test_support::wait_until(
        [&] { return !server.requests().empty() && rows_on_disk("held_messages") == "1"; }));
    EXPECT_EQ(seen(), before);
    EXPECT_TRUE(messages().empty());
    EXPECT_TRUE(QLM_MUST(store::live_history(engine->store, chat.id))->messages.empty());
    answer_due->notify();

    auto turn = started.get();
    ASSERT_FALSE(turn);
    EXPECT_NE(turn.error().full_text().find("bad key"), std::string::npos) << turn.error().full_text();
    EXPECT_EQ(rows_on_disk("held_messages"), "0");
    EXPECT_EQ(rows_on_disk("messages"), "0");
    EXPECT_EQ(seen(), before);
    // The chat keeps its title: nothing of the turn was stored.
    EXPECT_EQ(QLM_MUST(store::get_session(engine->store, chat.id))->title, "New chat");
}

TEST_F(DurableMessage, TheModelIsAskedWhileTheMessageIsMadeDurableAndNothingAnswersBefore)
{
    server.on("POST", "/v1/chat/completions").stream(200, {text_reply({"Hello."})});
    fault.arm(WalSyncFault::Next::Hold);
    auto started = std::async(std::launch::async, [&] { return start_turn(engine, chat.id, "Hi", {}); });

    // The request is out while the person's message still waits for the disk...
    ASSERT_TRUE(test_support::wait_until([&] { return fault.holding() && !server.requests().empty(); }));
    // ...and nothing of the reply is handed on until it is on disk.
    EXPECT_EQ(started.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    fault.release();

    auto turn = started.get();
    ASSERT_TRUE(turn) << turn.error().full_text();
    auto events = drain(std::move(*turn));
    EXPECT_EQ(types(events), (std::vector<std::string> {"text", "done"}));
    auto stored = messages();
    ASSERT_EQ(stored.size(), 2U);
    EXPECT_EQ(stored[0].role, Role::user);
    EXPECT_EQ(stored[0].content, "Hi");
    EXPECT_EQ(stored[1].content, "Hello.");
}

TEST_F(DurableMessage, AFirstPieceThatComesAfterTheMessageIsOnDiskIsHandedOnAtOnce)
{
    fakes::Signal piece_due;
    server.on("POST", "/v1/chat/completions")
        .stream(200, [&, sent = 0](std::stop_token const& stop) mutable -> std::optional<std::string> {
            switch (sent++) {
            case 0:
                return piece_due.wait(stop) ? std::optional(chunk(json::Object {{"content", "Late"}}))
                                            : std::nullopt;
            case 1: return text_reply({" reply."});
            default: return std::nullopt;
            }
        });
    fault.arm(WalSyncFault::Next::Hold);
    auto started = std::async(std::launch::async, [&] { return start_turn(engine, chat.id, "Hi", {}); });
    ASSERT_TRUE(test_support::wait_until([&] { return fault.holding() && !server.requests().empty(); }));
    fault.release();
    // On disk now, the message is stored whole, and the turn start waits for the reply alone.
    ASSERT_TRUE(test_support::wait_until([&] { return messages().size() == 1; }));
    EXPECT_EQ(messages()[0].content, "Hi");
    EXPECT_EQ(started.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    piece_due.notify();

    auto turn = started.get();
    ASSERT_TRUE(turn) << turn.error().full_text();
    auto events = drain(std::move(*turn));
    EXPECT_EQ(types(events), (std::vector<std::string> {"text", "text", "done"}));
    EXPECT_EQ(std::get<records::TextEvent>(events[0]).text, "Late");
    auto stored = messages();
    ASSERT_EQ(stored.size(), 2U);
    EXPECT_EQ(stored[1].content, "Late reply.");
}

// A message that is no longer held when the reply opens, its chat deleted meanwhile, fails the
// send with the chat's absence before anything of the reply is handed on, and nothing is kept.
TEST_F(DurableMessage, AMessageGoneWhenTheReplyOpensEndsTheTurn)
{
    // Shared with the handler, which may still be waking when the test ends.
    auto const answer_due = std::make_shared<fakes::Signal>();
    server.on("POST", "/v1/chat/completions").handle([answer_due](fakes::RecordedRequest const&) {
        answer_due->wait();
        return fakes::FakeReply {
            200, text_reply({"Hello", " there."}), {{"content-type", "text/event-stream"}}};
    });
    auto started = std::async(std::launch::async, [&] { return start_turn(engine, chat.id, "Hi", {}); });
    ASSERT_TRUE(test_support::wait_until(
        [&] { return !server.requests().empty() && rows_on_disk("held_messages") == "1"; }));
    QLM_MUST(store::delete_session(engine->store, chat.id));
    answer_due->notify();

    auto failed = started.get();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "no such session");
    EXPECT_EQ(rows_on_disk("held_messages"), "0");
    EXPECT_EQ(rows_on_disk("messages"), "0");
}

// A chat renamed while the model holds the first message's reply keeps the person's name; one left
// untitled takes the message's.
TEST_F(DurableMessage, ARenameWhileTheModelHoldsTheFirstReplyIsKept)
{
    struct Case {
        char const* name;
        char const* renamed_meanwhile;
        char const* title;
    };
    Case const cases[] = {
        {"renamed", "Kitchen plans", "Kitchen plans"},
        {"left untitled", nullptr, "Hi there"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        chat
            = QLM_MUST(store::create_session(engine->store, "maya", std::nullopt, "New chat", {"fake", "m"}));
        // Shared with the handler, which may still be waking when the test ends.
        auto const answer_due = std::make_shared<fakes::Signal>();
        server.on("POST", "/v1/chat/completions").handle([answer_due](fakes::RecordedRequest const&) {
            answer_due->wait();
            return fakes::FakeReply {200, text_reply({"Hello."}), {{"content-type", "text/event-stream"}}};
        });
        auto const asked = server.requests().size();
        auto started
            = std::async(std::launch::async, [&] { return start_turn(engine, chat.id, "Hi there", {}); });
        ASSERT_TRUE(test_support::wait_until([&] { return server.requests().size() > asked; }));
        if (c.renamed_meanwhile)
            QLM_MUST(store::set_session_title(engine->store, chat.id, c.renamed_meanwhile));
        answer_due->notify();

        auto turn = started.get();
        ASSERT_TRUE(turn) << turn.error().full_text();
        drain(std::move(*turn));
        EXPECT_EQ(QLM_MUST(store::get_session(engine->store, chat.id))->title, c.title);
    }
}

TEST_F(DurableMessage, AMessageTheDiskRefusesFailsTheSendAndKeepsNoAnswer)
{
    server.on("POST", "/v1/chat/completions").stream(200, {text_reply({"Unseen."})});
    // The first send of a chat fills the kept history; the second is the one that fails.
    chat.title = "Kept";
    drain(QLM_MUST(start_turn(engine, chat.id, "First", {})));
    auto const before = messages();
    ASSERT_EQ(before.size(), 2U);
    auto const changes = QLM_MUST(store::sync_log_since(engine->store, 0, 1000)).size();

    fault.arm(WalSyncFault::Next::Fail);
    auto failed = start_turn(engine, chat.id, "Lost", {});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), ErrorKind::Io) << failed.error().full_text();
    // The model had been asked, but neither the message nor an answer is kept, nor handed to
    // other computers, and the kept history does not hold the lost message.
    EXPECT_EQ(server.requests().size(), 2U);
    auto const after = messages();
    ASSERT_EQ(after.size(), before.size());
    EXPECT_EQ(after.back().content, before.back().content);
    EXPECT_EQ(QLM_MUST(store::sync_log_since(engine->store, 0, 1000)).size(), changes);
    EXPECT_EQ(QLM_MUST(store::live_history(engine->store, chat.id))->messages.size(), before.size());

    // The store goes on: the next send is stored and answered, and its model sees no lost message.
    auto events = drain(QLM_MUST(start_turn(engine, chat.id, "Again", {})));
    EXPECT_EQ(types(events), (std::vector<std::string> {"text", "done"}));
    auto const last = messages();
    ASSERT_EQ(last.size(), before.size() + 2);
    EXPECT_EQ(last[before.size()].content, "Again");
    EXPECT_EQ(json::to_string(request(2)).find("Lost"), std::string::npos);
}

} // namespace
} // namespace qlm::engine::test
