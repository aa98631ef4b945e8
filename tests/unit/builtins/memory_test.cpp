/*
 * Exercises the memory tools, which save facts and search or read past chats, on a temporary
 * account with a real SQLite database. The fixture saves three agents and fills the database
 * through a writing connection; run() then calls a tool by name, as Maya unless another agent is
 * given. Two tests walk through tables of inputs and compare the answers word for word, so times,
 * limits and wording are all pinned. The last one lets a thread search while the main thread
 * writes.
 */
#include "core/builtins/builtins.hpp"

#include "core/fs/fs.hpp"
#include "core/store/store.hpp"
#include "tests/support/scratch.hpp"
#include "tests/support/sqlite_raw.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <thread>

namespace qlm::builtins {
namespace {

using namespace std::chrono_literals;

// The cut answer is its permitted length plus this marker: the marker does not count towards the
// limit.
constexpr char CUT_MARKER[] = "\n\u2026[the rest is cut off]";

std::string repeated(std::string_view piece, std::size_t count)
{
    std::string out;
    for (std::size_t i = 0; i < count; ++i)
        out += piece;
    return out;
}

// An account folder with three agents (Maya directs Tom, Tom directs Eve) and their chats in a
// real koltrane.db, written through the store with the times each case needs. Times are shown in
// a zone 5:30 ahead of UTC.
class MemoryTools : public testing::Test {
protected:
    void SetUp() override
    {
        // In a TZ value the sign is reversed: -5:30 means ahead of UTC, so 10:00Z is shown as
        // 15:30. tzset() makes the C library take up the change.
        zone.emplace("TZ", "IST-5:30");
        tzset();
        // directs holds slugs, and authority goes one step: Maya reaches Tom but not Eve, whom Tom
        // directs. Maya alone gets the flag for team memory.
        maya = QLM_MUST(agents::save_spec(paths, "maya", spec("Maya", {"tom"}, true)));
        tom = QLM_MUST(agents::save_spec(paths, "tom", spec("Tom", {"eve"}, false)));
        QLM_MUST(agents::save_spec(paths, "eve", spec("Eve", {}, false)));
        writer.emplace(QLM_MUST(store::open(config::database_path(paths), "node-a")));
        context.account_dir = dir.path();
        context.data_root = dir.path();

        // The phrase "stove goes" appears in several messages, but just the assistant's text
        // message should be found. The tool call, the summary and the system message are bait for
        // search_chats and read_chat alike. The uneven blanks and the CRLF test what each tool
        // trims.
        chat("k1", "maya", "Kitchen plan", "2025-06-01T10:00:00Z");
        message("k1", "user", "I want new STOVES and a sink\r\nAlso a fridge", "2025-06-01T09:00:00Z");
        message("k1", "assistant", "  The stove   goes left  \nThe sink goes right", "2025-06-01T09:01:00Z");
        message("k1", "tool", "builtin__files__search: stove goes", "2025-06-01T09:02:00Z", "tool");
        message("k1", "assistant", "stove goes, summed up", "2025-06-01T09:03:00Z", "summary");
        message("k1", "system", "stove goes by the system", "2025-06-01T09:04:00Z");
        // The word stove is in the title alone, which tests a match without any matching line.
        chat("t1", "maya", "Garden stove ideas", "2025-05-01T12:00:00Z");
        message("t1", "user", "plants only", "2025-05-01T11:00:00Z");
        chat("many", "maya", "Long chat", "2025-04-01T08:00:00Z");
        for (int i = 0; i < 10; ++i)
            message("many", "user", fmt::format("tile line {}\ntile line {}", 2 * i + 1, 2 * i + 2),
                fmt::format("2025-04-01T07:{:02}:00Z", i));
        chat("wide", "maya", "Wide", "2025-04-02T08:00:00Z");
        message("wide", "user", "  quartz " + repeated("\u00e9", 400), "2025-04-02T07:00:00Z");
        // Thirteen chats, a minute apart, for a list that holds twelve. The oldest, b00, is the
        // one that has to drop out.
        for (int i = 0; i < 13; ++i) {
            chat(fmt::format("b{:02}", i), "maya", fmt::format("Budget {}", i),
                fmt::format("2025-03-01T08:{:02}:00Z", i));
            message(fmt::format("b{:02}", i), "user", "budget talk", "2025-03-01T07:00:00Z");
        }
        // Windows in days are measured from now, so these chats need times relative to now. 12
        // hours falls within one day, 40 days lies between the default of 30 and the 45 asked for,
        // and 4000 days is beyond the maximum of 3650.
        auto ago = [](auto span) { return store::time_text(time::now() - span); };
        chat("d-recent", "maya", "Recent", ago(12h));
        message("d-recent", "user", "orchid recent", ago(12h));
        chat("d-old", "maya", "Old", ago(24h * 40));
        message("d-old", "user", "orchid old", ago(24h * 40));
        chat("d-ancient", "maya", "Ancient", ago(24h * 4000));
        message("d-ancient", "user", "orchid ancient", ago(24h * 4000));
        chat("huge", "maya", "Huge", "2025-01-01T00:00:00Z");
        // 300,000 characters are more than the highest limit of read_chat, so each of its limits
        // really cuts.
        message("huge", "user", repeated("\u00e9", 300'000), "2025-01-01T00:00:00Z");

        chat("tom1", "tom", "Tom tiles", "2025-02-01T11:00:00Z");
        message("tom1", "assistant", "grout is dry", "2025-02-01T10:00:00Z");
        chat("eve1", "eve", "Eve", "2025-02-01T11:00:00Z");
        message("eve1", "assistant", "grout for eve", "2025-02-01T10:00:00Z");
        // Two chats without a usable owner: one has no agent, the other holds the display name
        // "Tom" where the slug "tom" belongs.
        chat("orphan", "", "Nobody's", "2025-02-01T11:00:00Z");
        chat("named", "Tom", "By name", "2025-02-01T11:00:00Z");
    }

    void TearDown() override
    {
        // The variable has to be restored before tzset() is called, or the C library would keep
        // the test's zone for the tests that follow.
        zone.reset();
        tzset();
    }

    static config::AgentSpec spec(std::string name, std::vector<std::string> directs, bool writes_team)
    {
        config::AgentSpec spec;
        spec.name = std::move(name);
        spec.directs = std::move(directs);
        spec.can_write_team_memory = writes_team;
        return spec;
    }

    void chat(std::string id, std::string agent, std::string title, std::string updated_at)
    {
        // The row is positional, and updated_at fills both time columns. It goes through the sync
        // call because that accepts times from the caller; append_text, used further down, takes
        // none.
        store::SessionRow row {std::move(id), std::move(agent), std::nullopt, std::move(title), "fake", "m",
            updated_at, updated_at, "node-a"};
        QLM_MUST(store::apply_sync_batch(*writer, std::span(&row, 1), {}, {}));
    }

    void message(std::string chat, std::string role, std::string content, std::string created_at,
        std::string kind = "text")
    {
        // The counter gives each message its own id, m1, m2 and so on. Without a given kind a
        // message counts as ordinary text.
        store::MessageRow row {fmt::format("m{}", ++m_messages), std::move(chat), std::move(role),
            std::move(content), std::nullopt, std::move(kind), std::nullopt, std::move(created_at), "node-a"};
        QLM_MUST(store::apply_sync_batch(*writer, {}, std::span(&row, 1), {}));
    }

    Result<Output> run(std::string_view tool, json::Value input, agents::AgentEntry const* agent = nullptr)
    {
        // Null stands for Maya, since a default argument cannot refer to a member of the object.
        return run_builtin(&context, agent ? *agent : maya, "memory", tool, input);
    }

    std::optional<test_support::ScopedEnv> zone;
    test_support::TempDir dir;
    // Built from dir, so it has to be declared after it.
    config::DataPaths paths {dir.path(), dir.path()};
    agents::AgentEntry maya;
    agents::AgentEntry tom;
    // The Engine's own connection to the file, the one that writes.
    std::optional<store::Store> writer;
    BuiltinContext context;

private:
    int m_messages = 0;
};

TEST_F(MemoryTools, RememberAddsALineThatReachesThePrompt)
{
    // Blanks and line breaks at the end of a fact are trimmed, while a line break inside it is
    // kept. A fact may thus cover two lines of the file, with the dash on the first.
    auto saved = run("remember", json::Object {{"fact", "likes oak  \n"}});
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->text, "saved to your memory");
    ASSERT_TRUE(run("remember", json::Object {{"fact", "two\nlines"}}));
    EXPECT_EQ(fs::read_file(maya.dir / "memory.md").value_or("?"), "- likes oak\n- two\nlines\n");
    // The saved file goes into the prompt as it is, under its own heading. This ties the tool to
    // the place where the memory is used.
    EXPECT_NE(agents::prompt_with_memory(maya, std::nullopt)
                  .find("# Your memory (persists across chats)\n- likes oak\n- two\nlines\n"),
        std::string::npos);
}

TEST_F(MemoryTools, TeamMemoryOnlyForAgentsWithTheFlag)
{
    // The file already has a line by the person. It must still be there at the end, with the new
    // line after it.
    test_support::put(dir.path() / "team-memory.md", "- [Person] keep receipts\n");
    auto saved = run("remember_team", json::Object {{"fact", "the van is blue"}});
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->text, "saved to team memory");
    // Tom lacks the flag. The error names him by slug, whereas a saved line is marked with the
    // display name.
    auto refused = run("remember_team", json::Object {{"fact", "mine"}}, &tom);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "agent tom may not write team memory");
    // Also shows that the refused fact "mine" did not reach the file.
    EXPECT_EQ(fs::read_file(dir.path() / "team-memory.md").value_or("?"),
        "- [Person] keep receipts\n- [Maya] the van is blue\n");
}

// The agent is settled first, by name or slug, with blanks around it and letter case ignored, and
// then the query. A blank query with an unknown agent therefore gives the error about the agent.
TEST_F(MemoryTools, SearchChats)
{
    // 09:01Z appears as 14:31. Matching and printing go line by line: blanks at the ends are
    // trimmed, those inside stay, and the message's second line, about the sink, is left out.
    std::string const kitchen_goes = "Chat 'Kitchen plan' (id k1, last active 2025-06-01):\n"
                                     "  Maya (2025-06-01 14:31): The stove   goes left";
    std::string const closing = "\n\nUse read_chat with an id for the whole chat.";
    std::string const tom_grout
        = "1 matching chat of Tom:\nChat 'Tom tiles' (id tom1, last active 2025-02-01):\n"
          "  Tom (2025-02-01 15:30): grout is dry"
        + closing;
    // The refusal uses the display name Eve even when the question said "eve".
    std::string const authority
        = "I can only look into the chats of agents I have authority over, and Eve is not "
          "one of them. Authority is given under Settings \u203a Agents \u203a Edit Maya "
          "\u203a Authority.";
    std::string tiles = "1 matching chat of Maya:\nChat 'Long chat' (id many, last active 2025-04-01):";
    for (int line = 1; line <= 6; ++line)
        tiles += fmt::format("\n  person (2025-04-01 12:{}): tile line {}", 30 + (line - 1) / 2, line);
    struct Case {
        char const* name;
        json::Object input;
        // The whole answer, or its beginning when `holds` lists what else it must hold.
        std::string expected;
        // When set, the call has to fail, and expected is compared with the error message instead
        // of the answer.
        bool is_error = false;
        std::vector<std::string> holds = {};
        // Pieces that must not occur in the answer. Filling this list, like holds, turns expected
        // into a mere beginning.
        std::vector<std::string> lacks = {};
    };
    // Stops before the date, which depends on the day of the run. The count of 1 at the front
    // already rules out the older chats.
    std::string const recent_only = "1 matching chat of Maya:\nChat 'Recent' (id d-recent, last active ";
    // Words match in any order and inside longer words, and chats come newest first. The cut line
    // is "quartz " with 7 characters plus 293 more, 300 in all. Days are held between 1 and 3650,
    // and a text such as "45" counts as missing and gives 30, which leaves out the chat 40 days
    // old. The message for no match repeats the number asked for, such as -5 or 5000, and not the
    // one used.
    std::vector<Case> const cases = {
        {"blanks between words", {{"query", "stove    GOES"}, {"days", 3650}},
            "1 matching chat of Maya:\n" + kitchen_goes + closing},
        {"words in any order", {{"query", "goes stove"}, {"days", 3650}},
            "1 matching chat of Maya:\n" + kitchen_goes + closing},
        {"inside a longer word, and by title only", {{"query", "STOVE"}, {"days", 3650}},
            "2 matching chats of Maya:\nChat 'Kitchen plan' (id k1, last active 2025-06-01):\n"
            "  person (2025-06-01 14:30): I want new STOVES and a sink\n"
            "  Maya (2025-06-01 14:31): The stove   goes left\n\n"
            "Chat 'Garden stove ideas' (id t1, last active 2025-05-01)"
                + closing},
        {"twenty matching lines listed as six", {{"query", "tile"}, {"days", 3650}}, tiles + closing},
        {"a line cut to 300 characters", {{"query", "QUARTZ"}, {"days", 3650}},
            "1 matching chat of Maya:\nChat 'Wide' (id wide, last active 2025-04-02):\n  person (2025-04-02 "
            "12:30): "
            "quartz "
                + repeated("\u00e9", 293) + closing},
        {"thirteen chats listed as twelve", {{"query", "budget"}, {"days", 3650}},
            "12 matching chats of Maya:\nChat 'Budget 12' (id b12, last active 2025-03-01):\n"
            "  person (2025-03-01 12:30): budget talk\n\n",
            false, {"(id b01,", closing}, {"(id b00,"}},
        {"days 0 looks back one day", {{"query", "orchid"}, {"days", 0}}, recent_only, false, {closing},
            {"d-old"}},
        {"days -5 looks back one day", {{"query", "orchid"}, {"days", -5}}, recent_only, false, {closing},
            {"d-old"}},
        {"days missing is 30", {{"query", "orchid"}}, recent_only, false, {closing}, {"d-old"}},
        {"days as a text is 30", {{"query", "orchid"}, {"days", "45"}}, recent_only, false, {closing},
            {"d-old"}},
        {"days 45", {{"query", "orchid"}, {"days", 45}},
            "2 matching chats of Maya:\nChat 'Recent' (id d-recent,", false, {"Chat 'Old' (id d-old,"},
            {"d-ancient"}},
        {"days 5000 looks back 3650", {{"query", "orchid"}, {"days", 5000}},
            "2 matching chats of Maya:\nChat 'Recent' (id d-recent,", false, {"(id d-old,"}, {"d-ancient"}},
        {"nothing, days 0", {{"query", "zzz"}, {"days", 0}},
            "Nothing in Maya's chats of the last 0 days matches 'zzz'."},
        {"nothing, days -5", {{"query", "zzz"}, {"days", -5}},
            "Nothing in Maya's chats of the last -5 days matches 'zzz'."},
        {"nothing, days 5000", {{"query", "zzz"}, {"days", 5000}},
            "Nothing in Maya's chats of the last 5000 days matches 'zzz'."},
        {"nothing keeps the query's letter case", {{"query", "  Zebra  Crossing "}},
            "Nothing in Maya's chats of the last 30 days matches 'Zebra  Crossing'."},
        {"a directed agent by name", {{"query", "grout"}, {"days", 3650}, {"agent", "Tom"}}, tom_grout},
        {"a directed agent by slug", {{"query", "grout"}, {"days", 3650}, {"agent", " tom "}}, tom_grout},
        {"a directed agent in other letter case", {{"query", "grout"}, {"days", 3650}, {"agent", "TOM"}},
            tom_grout},
        {"oneself by name in other letter case", {{"query", "grout"}, {"days", 3650}, {"agent", "mAYA"}},
            "Nothing in Maya's chats of the last 3650 days matches 'grout'."},
        {"oneself by slug", {{"query", "goes stove"}, {"days", 3650}, {"agent", "maya"}},
            "1 matching chat of Maya:\n" + kitchen_goes + closing},
        {"an agent not directed", {{"query", "grout"}, {"agent", "Eve"}}, authority, true},
        {"authority is one step deep", {{"query", "grout"}, {"agent", "eve"}}, authority, true},
        {"no such agent", {{"query", "grout"}, {"agent", " Nobody "}}, "There is no agent called 'Nobody'.",
            true},
        {"the agent is checked before the query", {{"query", " "}, {"agent", "Nobody"}},
            "There is no agent called 'Nobody'.", true},
        {"an empty query", {{"query", " \t "}}, "Say what to look for.", true},
        {"no query", {}, "Say what to look for.", true},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto answer = run("search_chats", c.input);
        std::string text = answer ? answer->text : answer.error().message();
        EXPECT_EQ(!answer, c.is_error);
        // Both lists must be empty for a full comparison. Cases whose dates move with the clock,
        // or whose answer is long, use the beginning and single pieces.
        if (c.holds.empty() && c.lacks.empty())
            EXPECT_EQ(text, c.expected);
        else
            EXPECT_TRUE(text.starts_with(c.expected)) << text;
        for (auto const& piece : c.holds)
            EXPECT_NE(text.find(piece), std::string::npos) << piece << " in " << text;
        for (auto const& piece : c.lacks)
            EXPECT_EQ(text.find(piece), std::string::npos) << piece << " in " << text;
    }
}

TEST_F(MemoryTools, ReadChat)
{
    std::string const huge_head
        = "Chat 'Huge' with Maya (last active 2025-01-01 05:30):\n[2025-01-01 05:30 person] ";
    // The limit counts characters and includes the heading. The heading is 80 plain ASCII
    // characters, so with a limit of 2000 there is room for 1920 of the letters, followed by the
    // marker.
    auto huge_cut = [&](std::size_t chars) {
        return huge_head + repeated("\u00e9", chars - huge_head.size()) + CUT_MARKER;
    };
    std::string const eve
        = "I can only look into the chats of agents I have authority over, and Eve is not one of "
          "them. Authority is given under Settings \u203a Agents \u203a Edit Maya \u203a Authority.";
    struct Case {
        char const* name;
        json::Object input;
        std::string expected;
        bool is_error = false;
    };
    // Messages are shown as stored, with their blanks and CRLF, unlike the trimmed lines of a
    // search. max_chars is held between 2,000 and 200,000, and is 40,000 when missing. Eve's chat
    // is refused with her name, while an owner that is empty or no slug gets the general message.
    // An unknown id has an error of its own.
    std::vector<Case> const cases = {
        {"one's own chat, spoken messages only", {{"id", " k1 "}},
            "Chat 'Kitchen plan' with Maya (last active 2025-06-01 15:30):\n"
            "[2025-06-01 14:30 person] I want new STOVES and a sink\r\nAlso a fridge\n"
            "[2025-06-01 14:31 Maya] The stove   goes left  \nThe sink goes right\n"},
        {"a directed agent's chat", {{"id", "tom1"}},
            "Chat 'Tom tiles' with Tom (last active 2025-02-01 16:30):\n[2025-02-01 15:30 Tom] grout is "
            "dry\n"},
        {"max_chars 100 cuts at 2,000", {{"id", "huge"}, {"max_chars", 100}}, huge_cut(2000)},
        {"max_chars 10,000,000 cuts at 200,000", {{"id", "huge"}, {"max_chars", 10'000'000}},
            huge_cut(200'000)},
        {"max_chars missing cuts at 40,000", {{"id", "huge"}}, huge_cut(40'000)},
        {"another agent's chat", {{"id", "eve1"}}, eve, true},
        {"a chat without an agent", {{"id", "orphan"}}, "That chat belongs to another agent.", true},
        {"a chat whose agent is a name", {{"id", "named"}}, "That chat belongs to another agent.", true},
        {"no such chat", {{"id", "nope"}}, "There is no chat with that id.", true},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto answer = run("read_chat", c.input);
        EXPECT_EQ(!answer, c.is_error);
        EXPECT_EQ(answer ? answer->text : answer.error().message(), c.expected);
    }
}

// The chat tools read through a connection of their own: a writer's open transaction neither
// holds them up nor shows them what it has not committed, and the writer's appends go through
// while searches run.
TEST_F(MemoryTools, SearchesAndTheWriterDoNotWaitForEachOther)
{
    json::Object query {{"query", "pelican"}, {"days", 3650}};
    test_support::RawDb raw(config::database_path(paths));
    // BEGIN IMMEDIATE takes SQLite's write lock at once, so the search below runs while another
    // connection holds it with an uncommitted row.
    ASSERT_TRUE(
        raw.exec("BEGIN IMMEDIATE; INSERT INTO messages(id, session_id, role, content, created_at, kind, "
                 "origin_node) VALUES ('p1', 'k1', 'user', 'a pelican', '2025-06-01T09:30:00+00:00', 'text', "
                 "'node-b')"));
    // Must return at once and without the pelican. Waiting for the lock would stall the test,
    // because the COMMIT comes later on this same thread.
    auto during = run("search_chats", query);
    ASSERT_TRUE(during);
    EXPECT_EQ(during->text, "Nothing in Maya's chats of the last 3650 days matches 'pelican'.");
    ASSERT_TRUE(raw.exec("COMMIT"));
    // The same query finds the row once it is committed, so the empty answer before was due to the
    // open transaction. 09:30 UTC is shown as 15:00.
    auto after = run("search_chats", query);
    ASSERT_TRUE(after);
    EXPECT_NE(after->text.find("  person (2025-06-01 15:00): a pelican"), std::string::npos) << after->text;

    std::atomic<bool> writing = true;
    std::atomic<int> searches = 0;
    std::thread searcher([&] {
        // The second condition guarantees at least one search, even if all the appends are done
        // before this thread gets going.
        while (writing || searches == 0) {
            auto answer = run("search_chats", json::Object {{"query", "heron"}});
            EXPECT_TRUE(answer) << answer.error().message();
            ++searches;
        }
    });
    // The appends run on the main thread through the fixture's connection while the other thread
    // searches. Each has to succeed, so a lock error on either side fails the test.
    for (int i = 0; i < 200; ++i)
        EXPECT_TRUE(store::append_text(
            *writer, "d-recent", records::Role::user, "heron " + std::to_string(i), std::nullopt));
    // Cleared before join(), as the searching thread loops for as long as this is true.
    writing = false;
    searcher.join();
    // The numbers run from 0 to 199, so just the very last append contains "199". Finding it shows
    // that a search sees what was committed shortly before.
    auto last = run("search_chats", json::Object {{"query", "heron 199"}});
    ASSERT_TRUE(last);
    EXPECT_NE(last->text.find(": heron 199"), std::string::npos) << last->text;
}

} // namespace
} // namespace qlm::builtins
