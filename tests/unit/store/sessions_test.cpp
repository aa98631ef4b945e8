/*
 * Exercises the chats of the store: creating, reading, listing, changing and deleting them, and
 * the marks kept for them in kv. Writes go mostly through the store's functions; results are then
 * checked through its reads and through RawDb or log_rows, which look at the tables over a
 * separate connection. A successful change has to show both in the sessions row and as a sync_log
 * entry with an exact payload, while a refused one logs nothing. Lists run from the newest change
 * to the oldest, so the order in which a test creates and changes chats decides the expected
 * positions.
 */
#include "core/json/json.hpp"
#include "core/store/store.hpp"
#include "tests/unit/store/store_fixture.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <regex>

namespace qlm::store {
namespace {

using test_support::RawDb;

// The time of an entry is left out because it differs from run to run; seq is used only for the
// order in log_rows.
struct LogRow {
    std::string node_id;
    std::string entity;
    std::string entity_id;
    std::string op;
    std::string payload;
};

// Opens a new connection on each call, so it sees what has been committed by then. Entries come in
// the order they were logged, which is why the tests take back() as the latest one. The columns
// are NOT NULL in the schema, so they are dereferenced unchecked.
std::vector<LogRow> log_rows(std::filesystem::path const& path)
{
    RawDb raw(path);
    std::vector<LogRow> out;
    for (auto const& row :
        raw.rows("SELECT node_id, entity, entity_id, op, payload FROM sync_log ORDER BY seq"))
        out.push_back({*row[0], *row[1], *row[2], *row[3], *row[4]});
    return out;
}

// The whole text must match, with a fraction of 3, 6 or 9 digits or none, and the offset written
// as +00:00. "2025-01-01T00:00:00.500+00:00" passes; the same time with ".5" or with a final Z
// does not.
bool is_store_time(std::string const& text)
{
    static std::regex const form(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00)");
    return std::regex_match(text, form);
}

TEST_F(StoreTest, CreateSessionStoresTheRowAndLogsTheChat)
{
    auto chat = create_session(store, "ada", "web", "Plans", ModelRef {"anthropic", "claude"});
    ASSERT_TRUE(chat) << chat.error().full_text();
    EXPECT_EQ(chat->created_at, chat->updated_at);
    EXPECT_EQ(chat->id.size(), 36u);

    RawDb raw(path);
    auto rows
        = raw.rows("SELECT id, agent, project, title, provider, model, created_at, updated_at, origin_node "
                   "FROM sessions");
    ASSERT_EQ(rows.size(), 1u);
    auto const& row = rows[0];
    EXPECT_EQ(*row[0], chat->id);
    EXPECT_EQ(*row[1], "ada");
    EXPECT_EQ(*row[2], "web");
    EXPECT_EQ(*row[5], "claude");
    EXPECT_EQ(*row[6], *row[7]);
    EXPECT_TRUE(is_store_time(*row[6])) << *row[6];
    // The stored text must give back exactly the instant that was returned, so a caller holding
    // the new chat and one reading it later agree on its times.
    EXPECT_EQ(parse_time(*row[6]), chat->created_at);
    EXPECT_EQ(*row[8], "node-a");

    auto log = log_rows(path);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].node_id, "node-a");
    EXPECT_EQ(log[0].entity, "session");
    EXPECT_EQ(log[0].entity_id, chat->id);
    EXPECT_EQ(log[0].op, "upsert");
    // The same instants, written with Z inside the payload.
    EXPECT_EQ(log[0].payload, json::to_string(session_to_value(*chat)));
    EXPECT_THAT(log[0].payload, ::testing::HasSubstr(R"("project":"web")"));
    EXPECT_EQ(
        json::parse(log[0].payload).value()["created_at"].string(), time::format_rfc3339(chat->created_at));
}

TEST_F(StoreTest, GetAndOriginOfAChat)
{
    auto chat = new_chat();
    auto got = get_session(store, chat.id);
    ASSERT_TRUE(got && *got);
    EXPECT_EQ((*got)->id, chat.id);
    EXPECT_EQ((*got)->model, (ModelRef {"anthropic", "claude"}));
    EXPECT_EQ((*got)->created_at, chat.created_at);
    EXPECT_EQ((*got)->project, std::nullopt);

    // A chat that is not there is a successful result holding nullopt, not an error. That is why
    // the checks above test the result first and the optional inside it second.
    EXPECT_EQ(get_session(store, "nope").value(), std::nullopt);
    EXPECT_EQ(session_origin(store, chat.id).value(), "node-a");
    EXPECT_EQ(session_origin(store, "nope").value(), std::nullopt);
}

TEST_F(StoreTest, ListSessionsNewestChangeFirstWithAgentFilter)
{
    auto first = new_chat("ada", "first");
    auto second = new_chat("bob", "second");
    auto third = new_chat("ada", "third");
    auto titles = [&](std::optional<std::string_view> agent) {
        std::vector<std::string> out;
        auto chats = list_sessions(store, agent).value();
        for (auto const& chat : chats)
            out.push_back(chat.title);
        return out;
    };
    EXPECT_EQ(titles(std::nullopt), (std::vector<std::string> {"third", "second", "first"}));
    EXPECT_EQ(titles("ada"), (std::vector<std::string> {"third", "first"}));
    EXPECT_EQ(titles("nobody"), (std::vector<std::string> {}));

    // Adding a message counts as a change of its chat, so "first" moves from last place to the
    // front. The rename below then lifts "second" above it.
    ASSERT_TRUE(append_user(store, first.id, "hello", std::nullopt));
    EXPECT_EQ(titles(std::nullopt), (std::vector<std::string> {"first", "third", "second"}));
    ASSERT_TRUE(set_session_title(store, second.id, "second, renamed"));
    EXPECT_EQ(titles(std::nullopt)[0], "second, renamed");
    // Made only to be the third chat of the list.
    (void)third;
}

TEST_F(StoreTest, MarkedListReadsEachChatsOwnEntriesInListOrder)
{
    auto first = new_chat("ada", "first");
    auto second = new_chat("bob", "second");
    auto third = new_chat("ada", "third");
    // The dates of 2020 put this chat at the end of every list here. Its id "x" is what the
    // misleading keys "sharedXof.x" and "x" below aim at.
    SessionRow foreign {"x", "ada", std::nullopt, "foreign", "local", "q", "2020-01-01T00:00:00+00:00",
        "2020-01-01T00:00:00+00:00", "desk2"};
    ASSERT_TRUE(apply_sync_batch(store, std::vector<SessionRow> {foreign}, {}, {}));
    ASSERT_TRUE(kv_set(store, "mirror." + first.id, "m1"));
    ASSERT_TRUE(kv_set(store, "shared_of." + first.id, ""));
    ASSERT_TRUE(kv_set(store, "shared_of." + third.id, "s3"));
    // Entries that only look like marks: another chat id that begins with this one, the prefix's
    // "_" read as a wildcard, a key without the prefix.
    ASSERT_TRUE(kv_set(store, "shared_of." + third.id + "0", "longer id"));
    ASSERT_TRUE(kv_set(store, "sharedXof.x", "wildcard"));
    ASSERT_TRUE(kv_set(store, "x", "bare id"));

    // The marks of a chat come back in the order of these prefixes: index 0 is for "mirror.",
    // index 1 for "shared_of.". A chat without an entry under a prefix has nullopt in that place.
    std::string_view const prefixes[] = {"mirror.", "shared_of."};
    struct Want {
        std::string title;
        std::string origin;
        std::vector<std::optional<std::string>> marks;
    };
    auto listed = [&](std::optional<std::string_view> agent) {
        std::vector<Want> out;
        auto const chats = list_marked_sessions(store, agent, prefixes).value();
        for (auto const& marked : chats)
            out.push_back({marked.row.title, marked.row.origin_node, marked.marks});
        return out;
    };
    // Setting kv entries does not count as a change of a chat, so the order is still that of
    // creation, newest first: third, second, first, then the foreign chat.
    auto const all = listed(std::nullopt);
    ASSERT_EQ(all.size(), 4U);
    // The same chats in the same order as list_sessions.
    auto const plain = list_sessions(store, std::nullopt).value();
    for (std::size_t i = 0; i < all.size(); ++i)
        EXPECT_EQ(all[i].title, plain[i].title);
    using Marks = std::vector<std::optional<std::string>>;
    // "s3" and not "longer id": the key made of this chat's id plus "0" belongs to another id.
    EXPECT_EQ(all[0].marks, (Marks {std::nullopt, "s3"}));
    EXPECT_EQ(all[1].marks, (Marks {std::nullopt, std::nullopt}));
    EXPECT_EQ(all[2].marks, (Marks {"m1", ""}));
    EXPECT_EQ(all[2].origin, "node-a");
    EXPECT_EQ(all[3].title, "foreign");
    EXPECT_EQ(all[3].origin, "desk2");
    EXPECT_EQ(all[3].marks, (Marks {std::nullopt, std::nullopt}));

    // Three chats and not two, since the foreign one also has the agent "ada".
    auto const ada = listed("ada");
    ASSERT_EQ(ada.size(), 3U);
    EXPECT_EQ(ada[0].title, "third");
    EXPECT_EQ(ada[1].title, "first");
    EXPECT_TRUE(list_marked_sessions(store, "nobody", prefixes).value().empty());
    // Without prefixes the chats are still listed, each with an empty vector of marks and no
    // nullopt placeholders.
    auto const none = list_marked_sessions(store, std::nullopt, {}).value();
    ASSERT_EQ(none.size(), 4U);
    EXPECT_TRUE(none[0].marks.empty());
    // Made only so the list holds a chat without marks; it is not read by name.
    (void)second;
}

TEST_F(StoreTest, EachChatOfTheMarkedListIsItsOwnRowThoughOneRowIsReadInto)
{
    // Rows whose texts grow, shrink and come and go, so that a text kept from the row before shows.
    std::vector<SessionRow> rows;
    // The days run from 09 down to 04, so the rows are already in list order and can be compared
    // with what is seen as they stand. The titles shrink from 30 characters to 5, and the projects
    // come at i = 0 and 3 only. More than seven rows would make 30 - 5 * i negative, which the
    // cast turns into a huge length.
    for (int i = 0; i < 6; ++i) {
        auto const time = fmt::format("2024-01-0{}T00:00:00+00:00", 9 - i);
        rows.push_back({fmt::format("c{}", i), i % 2 ? "a" : "an agent with a long name",
            i % 3 == 0 ? std::optional<std::string>("a project with a long name") : std::nullopt,
            std::string(static_cast<std::size_t>(30 - 5 * i), 't'), "p", "m", time, time,
            i % 2 ? "n" : "a node id of some length"});
    }
    ASSERT_TRUE(apply_sync_batch(store, rows, {}, {}));
    ASSERT_TRUE(kv_set(store, "shared_of.c2", "s2"));
    std::string_view const prefixes[] = {"shared_of."};
    std::vector<SessionRow> seen;
    std::vector<std::optional<std::string>> marks;
    ASSERT_TRUE(each_marked_session(store, std::nullopt, prefixes,
        [&](SessionRow const& row, std::span<std::optional<std::string> const> of_chat) {
            // The row passed in is reused for the next chat, so it has to be copied here; a kept
            // reference or pointer would show a later chat's values.
            seen.push_back(row);
            // A failed ASSERT leaves only this callback, not the test, and the listing itself goes
            // on.
            ASSERT_EQ(of_chat.size(), 1U);
            marks.push_back(of_chat[0]);
        }));
    EXPECT_EQ(seen, rows);
    EXPECT_EQ(marks, (std::vector<std::optional<std::string>> {
                         std::nullopt, std::nullopt, "s2", std::nullopt, std::nullopt, std::nullopt}));
}

TEST_F(StoreTest, TheMarkedListRunsTheSameStatementsWhateverTheNumberOfChats)
{
    std::string_view const prefixes[] = {"mirror.", "shared_of."};
    // The totals of work_done keep growing over the life of the store, so one listing's work is
    // the difference between a reading before it and one after it.
    auto work_of_list = [&] {
        auto const before = work_done(store);
        std::size_t chats = 0;
        QLM_MUST(each_marked_session(store, std::nullopt, prefixes,
            [&](SessionRow const&, std::span<std::optional<std::string> const>) { ++chats; }));
        auto const after = work_done(store);
        return std::pair {chats, Work {.statements = after.statements - before.statements,
                                    .rows = after.rows - before.rows}};
    };
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(kv_set(store, "shared_of." + new_chat("ada", "few").id, "s"));
    auto const [few, few_work] = work_of_list();
    for (int i = 0; i < 40; ++i)
        new_chat("ada", "many");
    auto const [many, many_work] = work_of_list();
    EXPECT_EQ(few, 3U);
    EXPECT_EQ(many, 43U);
    // A lookup per chat would make this count grow with the 40 added chats.
    EXPECT_EQ(many_work.statements, few_work.statements);
    // Each chat and each mark read once.
    EXPECT_EQ(many_work.rows - few_work.rows, 40U);
}

TEST_F(StoreTest, ChangesWriteTheirPayloads)
{
    // The chat has to exist before the table of cases is built, because the expected payloads
    // contain its id.
    auto chat = new_chat();
    struct Case {
        char const* name;
        std::function<Result<>()> change;
        std::string payload;
    };
    // The cases run in this order on one chat, so the final checks see the second move's agent and
    // missing project. Payloads are compared as text: keys in alphabetical order, the id plus what
    // was changed, and a removed project written as null. In the raw strings, \" is the JSON
    // escape itself, so the title's quotes must be escaped in the log.
    Case const cases[] = {
        {"move with project", [&] { return move_session(store, chat.id, "bob", "web"); },
            R"({"agent":"bob","id":")" + chat.id + R"(","project":"web"})"},
        {"move without project", [&] { return move_session(store, chat.id, "ada", std::nullopt); },
            R"({"agent":"ada","id":")" + chat.id + R"(","project":null})"},
        {"title", [&] { return set_session_title(store, chat.id, "New \"title\""); },
            R"({"id":")" + chat.id + R"(","title":"New \"title\""})"},
        {"model",
            [&] {
                return set_session_model(store, chat.id, ModelRef {"local", "qwen"});
            },
            R"({"id":")" + chat.id + R"(","model":{"model":"qwen","provider":"local"}})"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto before = get_session(store, chat.id).value().value();
        ASSERT_TRUE(c.change());
        auto after = get_session(store, chat.id).value().value();
        // Equal times are allowed, because two changes may follow each other within one step of
        // the clock.
        EXPECT_GE(after.updated_at, before.updated_at);
        auto log = log_rows(path);
        EXPECT_EQ(log.back().entity, "session");
        EXPECT_EQ(log.back().op, "upsert");
        EXPECT_EQ(log.back().entity_id, chat.id);
        EXPECT_EQ(log.back().payload, c.payload);
    }
    auto final = get_session(store, chat.id).value().value();
    EXPECT_EQ(final.agent, "ada");
    EXPECT_EQ(final.project, std::nullopt);
    EXPECT_EQ(final.title, "New \"title\"");
    EXPECT_EQ(final.model, (ModelRef {"local", "qwen"}));
}

// A change answered for a chat that has gone would be a change nobody keeps.
TEST_F(StoreTest, ChangesOfAChatThatDoesNotExistFailAndLogNothing)
{
    auto const gone = new_chat();
    ASSERT_TRUE(delete_session(store, gone.id));
    // Counted after the delete, so the entries for creating and deleting the chat are already
    // included and any further one comes from a refused change.
    auto const logged = log_rows(path).size();
    struct Case {
        char const* name;
        std::function<Result<>(std::string const& id)> change;
    };
    Case const cases[] = {
        {"title", [&](auto const& id) { return set_session_title(store, id, "x"); }},
        {"move", [&](auto const& id) { return move_session(store, id, "ada", std::nullopt); }},
        {"model",
            [&](auto const& id) {
                return set_session_model(store, id, ModelRef {"p", "m"});
            }},
    };
    for (auto const& c : cases) {
        // Two ways of being absent must give the same answer: an id that was never used, and one
        // that was deleted and has a tombstone.
        for (auto const& id : {std::string("ghost"), gone.id}) {
            SCOPED_TRACE(std::string(c.name) + " " + id);
            auto const changed = c.change(id);
            ASSERT_FALSE(changed);
            EXPECT_EQ(changed.error().message(), "no such session");
            EXPECT_EQ(changed.error().kind(), ErrorKind::NotFound);
            // The refused change must not have brought a row into being either.
            EXPECT_EQ(get_session(store, id).value(), std::nullopt);
        }
    }
    EXPECT_EQ(log_rows(path).size(), logged);
}

TEST_F(StoreTest, DeleteSessionRemovesMessagesAndRecordsTheTombstone)
{
    auto chat = new_chat();
    auto other = new_chat();
    ASSERT_TRUE(append_user(store, chat.id, "one", std::nullopt));
    ASSERT_TRUE(append_user(store, other.id, "kept", std::nullopt));

    ASSERT_TRUE(delete_session(store, chat.id));
    EXPECT_EQ(get_session(store, chat.id).value(), std::nullopt);
    EXPECT_TRUE(list_messages(store, chat.id).value().empty());
    EXPECT_EQ(list_messages(store, other.id).value().size(), 1u);
    auto log = log_rows(path);
    EXPECT_EQ(log.back().op, "delete");
    EXPECT_EQ(log.back().payload, R"({"id":")" + chat.id + R"("})");

    RawDb raw(path);
    std::string first_ts = raw.text("SELECT ts FROM tombstones WHERE id='" + chat.id + "'");
    EXPECT_TRUE(is_store_time(first_ts)) << first_ts;
    // Deleting again succeeds, renews the time and logs once more.
    raw.exec("UPDATE tombstones SET ts='2000-01-01T00:00:00+00:00'");
    ASSERT_TRUE(delete_session(store, chat.id));
    EXPECT_GT(raw.text("SELECT ts FROM tombstones WHERE id='" + chat.id + "'"), "2000-01-01T00:00:00+00:00");
    EXPECT_EQ(raw.count("tombstones"), 1);
    // The log was read before the second delete, so exactly one entry may have been added since.
    EXPECT_EQ(log_rows(path).size(), log.size() + 1);
    // A chat that never existed still leaves its tombstone.
    ASSERT_TRUE(delete_session(store, "ghost"));
    EXPECT_EQ(raw.count("tombstones"), 2);
}

TEST_F(StoreTest, StoredTimesThatCannotBeReadAreTheEarliestTime)
{
    auto chat = new_chat();
    RawDb raw(path);
    // The first text is no time at all and reads as the default TimePoint. The second is readable
    // despite its space, one-digit fraction and offset: 12:00:00.5 at +02:00 is 10:00:00.500 in
    // UTC.
    raw.exec("UPDATE sessions SET created_at='yesterday', updated_at='2025-06-01 12:00:00.5+02:00'");
    auto got = get_session(store, chat.id).value().value();
    EXPECT_EQ(got.created_at, time::TimePoint {});
    EXPECT_EQ(time::format_rfc3339(got.updated_at), "2025-06-01T10:00:00.500Z");
}

TEST_F(StoreTest, ARowWithAColumnOfAnotherTypeFailsTheListing)
{
    new_chat("ada", "fine");
    auto broken = new_chat("ada", "broken");
    RawDb raw(path);
    // A blob keeps its type even in a TEXT column, so the title can no longer be read as text. One
    // such row fails the whole listing, though the other chat is fine, and the message names the
    // column.
    raw.exec("UPDATE sessions SET title=x'00ff' WHERE id='" + broken.id + "'");
    auto listed = list_sessions(store, std::nullopt);
    ASSERT_FALSE(listed);
    EXPECT_THAT(listed.error().message(), ::testing::HasSubstr("title"));
    // The result itself is an error here, which differs from the successful nullopt of a chat that
    // does not exist.
    EXPECT_FALSE(get_session(store, broken.id));
}

} // namespace
} // namespace qlm::store
