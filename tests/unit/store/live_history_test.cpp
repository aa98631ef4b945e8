/*
 * Checks that the live history a store keeps in memory equals what its file holds, and that
 * keeping it saves the reading. The correctness tests change a chat in many ways and after each
 * change compare the kept history with one rebuilt from the newest summary and the messages after
 * it. The cost tests take the difference of the store's running work counters around a call and
 * compare chats of different lengths. These need a first call to load the chat, because that one
 * does read all its live messages.
 */
#include "core/json/json.hpp"
#include "core/store/store.hpp"
#include "tests/unit/store/store_fixture.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace qlm::store {
namespace {

using test_support::RawDb;

// The live history as the file holds it, read without anything kept.
struct Expected {
    std::optional<std::string> summary_id;
    std::vector<std::string> ids;
    std::vector<std::uint64_t> data_bytes;
};

Expected from_file(Store const& store, std::string_view chat)
{
    // Built from the plain queries, without live_history, so that the two sides of a comparison
    // come by different ways. The summary has to be read first, since it names the message after
    // which the listing starts.
    Expected expected;
    auto summary = QLM_MUST(newest_summary(store, chat));
    std::string after;
    if (summary) {
        expected.summary_id = summary->id;
        after = std::string(covered_up_to(*summary));
    }
    for (auto const& message : QLM_MUST(list_messages_after(store, chat, after))) {
        expected.ids.push_back(message.id);
        // The size is that of the data written out again, not of the text in the file: the data of
        // peer_message has 19 characters as stored but counts as 15. A message without data counts
        // as 0.
        expected.data_bytes.push_back(message.data ? json::to_string(*message.data).size() : 0);
    }
    return expected;
}

Expected from_kept(LiveHistory const& live)
{
    Expected kept;
    if (live.summary)
        kept.summary_id = live.summary->id;
    for (auto const& message : live.messages)
        kept.ids.push_back(message.id);
    // Taken over as it is, not recomputed, so a size list that has fallen out of step with the
    // messages shows up in the comparison.
    kept.data_bytes = live.data_bytes;
    return kept;
}

void expect_same(Expected const& kept, Expected const& expected, std::string const& step)
{
    EXPECT_EQ(kept.summary_id, expected.summary_id) << step;
    EXPECT_EQ(kept.ids, expected.ids) << step;
    EXPECT_EQ(kept.data_bytes, expected.data_bytes) << step;
}

MessageRow peer_message(std::string_view chat, std::string id, std::string created_at)
{
    return MessageRow {.id = std::move(id),
        .session_id = std::string(chat),
        .role = "user",
        .content = "from a peer",
        .model = std::nullopt,
        .kind = "text",
        // Not compact: the kept size is that of the compact form.
        .data = R"({ "agent" : "ada" })",
        .created_at = std::move(created_at),
        .origin_node = "node-b"};
}

TEST_F(StoreTest, KeptHistoryFollowsEveryChangeOfTheChat)
{
    auto chat = new_chat();
    auto other = new_chat("bo");
    std::vector<std::string> ids;
    // Keeps the ids in the order of the calls, so that a later step can name an earlier message by
    // its index.
    auto add = [&](std::string_view text) {
        ids.push_back(QLM_MUST(append_text(store, chat.id, Role::user, text, std::nullopt)).id);
    };
    add("first");
    add("second");

    struct Step {
        std::string name;
        std::function<void()> change;
    };
    // The steps run in this order on one chat and each builds on what the former ones left, so
    // moving one changes what the later ones test.
    Step const steps[] = {
        {"first read", [] {}},
        {"a message", [&] { add("third"); }},
        {"a message with data",
            [&] {
                ids.push_back(
                    QLM_MUST(append_user(store, chat.id, "with data",
                                 json::Value(json::Object {{"attachments", json::Array {"a.png"}}})))
                        .id);
            }},
        {"a message of another chat",
            [&] { QLM_MUST(append_text(store, other.id, Role::user, "elsewhere", std::nullopt)); }},
        {"a summary",
            [&] {
                // Index 1 is "second", so the live messages now begin at "third" and the kept
                // history has to drop its older part.
                QLM_MUST(append_summary(
                    store, chat.id, "So far.", json::Value(json::Object {{"covers", ids[1]}})));
            }},
        {"a message after the summary", [&] { add("fifth"); }},
        {"a tool result",
            [&] {
                QLM_MUST(append_tool_result(store, chat.id, "read: ok",
                    ToolEvent {"c1", "read", json::Value(json::Object {{"path", "a"}}), "ok", false}));
            }},
        {"a peer's message older than every other",
            [&] {
                // The date puts this row ahead of all that the test stored before it, so the order
                // of arrival and the order of the chat part ways here.
                MessageRow rows[] = {peer_message(chat.id, "peer-old", "2001-01-01T00:00:00+00:00")};
                QLM_MUST(apply_sync_batch(store, {}, rows, {}));
            }},
        {"a peer's newer message",
            [&] {
                // The far date makes this the last message of the chat. The next step then stores
                // one with the present time, which has to go in before it and not at the end.
                MessageRow rows[] = {peer_message(chat.id, "peer-new", "2999-01-01T00:00:00+00:00")};
                QLM_MUST(apply_sync_batch(store, {}, rows, {}));
            }},
        {"a message that sorts before the peer's", [&] { add("now"); }},
        {"a write of another connection",
            [&] {
                // The row goes in past the store's own functions, so none of them can update the
                // kept history; the next read has to notice the change by itself.
                RawDb raw(path);
                raw.exec("INSERT INTO messages(id, session_id, role, content, kind, created_at, origin_node) "
                         "VALUES ('raw', '"
                    + chat.id + "', 'user', 'raw', 'text', '2999-06-01T00:00:00+00:00', 'node-c')");
            }},
        {"a summary that covers no message",
            [&] {
                QLM_MUST(append_summary(
                    store, chat.id, "Lost.", json::Value(json::Object {{"covers", "no such id"}})));
            }},
        {"the chat's deletion", [&] { QLM_MUST(delete_session(store, chat.id)); }},
    };
    for (auto const& step : steps) {
        // The change comes first, so the read below meets a kept history that may be out of date.
        // The very first step changes nothing and loads the chat.
        step.change();
        auto live = QLM_MUST(live_history(store, chat.id));
        expect_same(from_kept(*live), from_file(store, chat.id), step.name);
        // Asked again unchanged, it is the same; read with marks, too.
        expect_same(from_kept(*QLM_MUST(live_history(store, chat.id))), from_file(store, chat.id), step.name);
        expect_same(from_kept(*QLM_MUST(marked_live_history(store, chat.id, {})).live),
            from_file(store, chat.id), step.name + ", with marks");
    }
}

TEST_F(StoreTest, MarksAreReadWithTheKeptHistory)
{
    auto chat = new_chat();
    auto other = new_chat("bo");
    QLM_MUST(append_text(store, chat.id, Role::user, "first", std::nullopt));
    QLM_MUST(kv_set(store, "set." + chat.id, "1"));
    // Another chat's value under the same prefix must not turn up among this chat's marks.
    QLM_MUST(kv_set(store, "set." + other.id, "other"));
    QLM_MUST(kv_set(store, "empty." + chat.id, ""));
    QLM_MUST(kv_set(store, "missing.", "no chat"));
    // A mark is looked up under the prefix followed by the chat's id, and the answers come in the
    // order asked. The repeated "set." is answered twice, "missing." finds nothing because its key
    // has no id after it, and "empty." gives an empty value, not nullopt.
    std::string_view const prefixes[] = {"set.", "missing.", "empty.", "set."};
    auto read = QLM_MUST(marked_live_history(store, chat.id, prefixes));
    EXPECT_EQ(read.marks, (std::vector<std::optional<std::string>> {"1", std::nullopt, "", "1"}));
    expect_same(from_kept(*read.live), from_file(store, chat.id), "marked");

    // What another connection changed is read as it is now, the history and the marks alike.
    RawDb raw(path);
    raw.exec("UPDATE kv SET v='2' WHERE k='set." + chat.id + "'");
    raw.exec("INSERT INTO messages(id, session_id, role, content, kind, created_at, origin_node) VALUES "
             "('raw', '" + chat.id + "', 'user', 'raw', 'text', '2999-06-01T00:00:00+00:00', 'node-c')");
    read = QLM_MUST(marked_live_history(store, chat.id, prefixes));
    EXPECT_EQ(read.marks, (std::vector<std::optional<std::string>> {"2", std::nullopt, "", "2"}));
    expect_same(from_kept(*read.live), from_file(store, chat.id), "changed elsewhere");
    // Dated 2999, the raw row sorts last, which shows that it was read and not merely that both
    // sides agree.
    EXPECT_EQ(read.live->messages.back().id, "raw");
}

TEST_F(StoreTest, AGivenHistoryStaysAsItWas)
{
    auto chat = new_chat();
    QLM_MUST(append_text(store, chat.id, Role::user, "one", std::nullopt));
    auto before = QLM_MUST(live_history(store, chat.id));
    QLM_MUST(append_text(store, chat.id, Role::assistant, "two", std::nullopt));
    // A caller may hold a history while the chat goes on, so a new message must leave the one
    // already handed out untouched and appear in the next one asked for.
    EXPECT_EQ(before->messages.size(), 1U);
    EXPECT_EQ(QLM_MUST(live_history(store, chat.id))->messages.size(), 2U);
}

// The work of one call of live_history.
Work work_of(Store const& store, std::string_view chat)
{
    // The counters only tell the work so far, so the cost of the call is the difference of two
    // readings; nothing else may use the store in between.
    auto before = work_done(store);
    QLM_MUST(live_history(store, chat));
    auto after = work_done(store);
    return {.statements = after.statements - before.statements,
        .rows = after.rows - before.rows,
        .steps = after.steps - before.steps};
}

TEST_F(StoreTest, AChatInUseIsNotReadAgain)
{
    auto small = new_chat();
    auto large = new_chat();
    for (int i = 0; i < 3; ++i)
        QLM_MUST(append_text(store, small.id, Role::user, "m", std::nullopt));
    for (int i = 0; i < 60; ++i)
        QLM_MUST(append_text(store, large.id, Role::user, "m", std::nullopt));

    // The first use reads the chat.
    EXPECT_GE(work_of(store, large.id).rows, 60U);
    // Loads the short chat too, so that neither of the two pays for a first read in the rounds
    // below.
    work_of(store, small.id);

    // Later uses, with messages stored in between, cost the same whatever the chat's length.
    for (int round = 0; round < 3; ++round) {
        QLM_MUST(append_text(store, small.id, Role::assistant, "r", std::nullopt));
        QLM_MUST(append_text(store, large.id, Role::assistant, "r", std::nullopt));
        auto small_work = work_of(store, small.id);
        auto large_work = work_of(store, large.id);
        EXPECT_EQ(large_work.rows, small_work.rows) << "round " << round;
        EXPECT_EQ(large_work.statements, small_work.statements) << "round " << round;
        EXPECT_EQ(large_work.steps, small_work.steps) << "round " << round;
        // Equal counts would also come from two chats that are both read in vain, so the number
        // itself is bounded: at most the one message added since.
        EXPECT_LE(large_work.rows, 1U) << "round " << round;
    }
    EXPECT_EQ(QLM_MUST(live_history(store, large.id))->messages.size(), 63U);
}

// A chat of `count` messages whose summary covers all but the newest four, as compaction leaves it.
StoreSession compacted_chat(Store const& store, std::size_t count)
{
    auto chat = QLM_MUST(create_session(store, "a", std::nullopt, "Chat", {"p", "m"}));
    std::string covers;
    for (std::size_t i = 0; i < count; ++i) {
        // The remainder keeps each text at nine characters, "message 0" to "message 9", so the
        // messages of a long chat are no larger than those of a short one.
        auto stored = QLM_MUST(append_text(store, chat.id, i % 2 ? Role::assistant : Role::user,
            "message " + std::to_string(i % 10), std::nullopt));
        // With a count of 10 this holds at i = 6. Adding on the left avoids an unsigned
        // subtraction, which would wrap for a count below four; covers then stays empty.
        if (i + 4 == count)
            covers = stored.id;
    }
    QLM_MUST(append_summary(store, chat.id, "So far.", json::Value(json::Object {{"covers", covers}})));
    return chat;
}

TEST_F(StoreTest, ASendInALongChatCostsWhatOneInAShortChatDoes)
{
    // Whatever a send does on the store, the person's message, the history and the reply: at the
    // same live history, a chat of thousands of messages visits no more rows than one of ten.
    auto long_chat = compacted_chat(store, 1000);
    auto short_chat = compacted_chat(store, 10);
    // Measures a whole send, with both writes and the read between them, so a cost that grows with
    // the chat is found wherever it lies.
    auto work_of_send = [&](StoreSession const& chat) {
        auto before = work_done(store);
        QLM_MUST(append_text(store, chat.id, Role::user, "Next", std::nullopt));
        QLM_MUST(live_history(store, chat.id));
        QLM_MUST(append_text(store, chat.id, Role::assistant, "Fine", "p/m"));
        auto after = work_done(store);
        return Work {.statements = after.statements - before.statements,
            .rows = after.rows - before.rows,
            .steps = after.steps - before.steps};
    };
    // The first use of each reads its live history.
    work_of_send(long_chat);
    work_of_send(short_chat);
    for (int round = 0; round < 3; ++round) {
        auto long_work = work_of_send(long_chat);
        auto short_work = work_of_send(short_chat);
        EXPECT_EQ(long_work.statements, short_work.statements) << "round " << round;
        EXPECT_EQ(long_work.rows, short_work.rows) << "round " << round;
        EXPECT_EQ(long_work.steps, short_work.steps) << "round " << round;
    }
    // Both still carry the same live history: the newest four and what was sent since.
    auto long_live = QLM_MUST(live_history(store, long_chat.id));
    EXPECT_EQ(long_live->messages.size(), QLM_MUST(live_history(store, short_chat.id))->messages.size());
    // The 8 are the messages sent above: one unmeasured send and three rounds make four sends,
    // each with a question and a reply.
    EXPECT_LE(long_live->messages.size(), 4U + 1U + 8U);
}

TEST_F(StoreTest, TheChatsKeptAreBounded)
{
    auto first = new_chat();
    for (int i = 0; i < 10; ++i)
        QLM_MUST(append_text(store, first.id, Role::user, "m", std::nullopt));
    work_of(store, first.id);
    // Shows that the chat was kept at all; without this, the reread at the end would prove nothing
    // about pushing it out.
    EXPECT_LE(work_of(store, first.id).rows, 1U);
    // As many other chats in use as are kept push the first out: it is read again.
    for (int i = 0; i < 64; ++i)
        work_of(store, new_chat().id);
    // One row at least for each of the ten messages, where a kept chat cost no more than one.
    EXPECT_GE(work_of(store, first.id).rows, 10U);
    EXPECT_EQ(QLM_MUST(live_history(store, first.id))->messages.size(), 10U);
}

} // namespace
} // namespace qlm::store
