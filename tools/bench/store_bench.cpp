// The conversation store against plain SQLite doing the same work on the same file in WAL mode, its
// statements prepared once:
//   store-append         append_message, 2,000 times, over the same three writes per message in
//                        one transaction each (message, chat's updated_at, change-log row)
//   store-list-messages  list_messages of a chat of 10,000 messages over the same SELECT, each row
//                        read into a struct of strings
//   store-list-chats     list_sessions of 10,000 chats, likewise
//   store-digests        session_digests of those chats, likewise
//   store-apply-batch    apply_sync_batch of a new chat with 10,000 messages over plain INSERTs of
//                        the same rows in one transaction
// The file lives in /dev/shm when there is one, so that the disk's flush time does not hide the
// work of the code itself.
#include "core/base/result.hpp"
#include "core/store/store.hpp"
#include "tools/bench/bench.hpp"
#include "tools/bench/sqlite_columns.hpp"

#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace store = qlm::store;

// Fills one database through the store, then times the store and a bare SQLite connection on that
// same file. Each bench function returns at once unless its name is selected; otherwise it
// prepares its statements on the shared Baseline, hands one callable per side to best_in_turns and
// reports the two times. The store has to open the file first, since Baseline creates no tables.
// Rows written by the append and batch benchmarks stay, so the order of the calls in main decides
// how large the tables are for the later ones.
constexpr int APPENDS = 2000;
// Both the size of the seeded long chat and the count that each side of store-list-messages must
// read back.
constexpr int CHAT_MESSAGES = 10000;
constexpr int CHATS = 10000;
// With 10,000 chats this seeds 30,000 messages, next to the 10,000 of the long chat.
constexpr int MESSAGES_PER_LISTED_CHAT = 3;
constexpr int BATCH_MESSAGES = 10000;
// Also sizes the rows made beforehand: one set per run for appends, two batches per run for
// apply-batch. The callables step through them without a bounds check, so each must be called
// exactly once per turn.
constexpr int RUNS = 5;

// Runs ours and the baseline in turns, so that both meet tables of about the same size, and gives
// the fastest run of each.
template <typename Ours, typename Theirs>
std::pair<double, double> best_in_turns(int runs, Ours&& ours, Theirs&& theirs)
{
    // Larger than any real time, so the first turn replaces it. With runs = 0 it would be returned
    // as it is.
    double best_ours = 1e300;
    double best_theirs = 1e300;
    for (int i = 0; i < runs; ++i) {
        // One run per call keeps the sides alternating; asking for all runs at once would let one
        // side finish before the other met the grown tables.
        best_ours = std::min(best_ours, qlm::bench::best_seconds(1, ours));
        best_theirs = std::min(best_theirs, qlm::bench::best_seconds(1, theirs));
    }
    return {best_ours, best_theirs};
}

// Accepts the three codes that mean success, for a plain call, a finished statement and a row at
// hand. Anything else prints the connection's last message and ends the process, so a failed
// baseline is never reported as a time.
void check(int code, sqlite3* db)
{
    if (code != SQLITE_OK && code != SQLITE_DONE && code != SQLITE_ROW) {
        std::fprintf(stderr, "baseline: %s\n", sqlite3_errmsg(db));
        std::exit(1);
    }
}

// A plain connection with the store's settings, and statements prepared once.
struct Baseline {
    sqlite3* db = nullptr;
    // Owns what prepare hands out; callers use the pointers but must not finalize them.
    std::vector<sqlite3_stmt*> statements;

    explicit Baseline(std::filesystem::path const& path)
    {
        check(sqlite3_open(path.c_str(), &db), db);
        // The store keeps its own connection to this file, and SQLite lets one connection write at
        // a time. A locked database is retried for up to 5,000 ms before it becomes an error.
        sqlite3_busy_timeout(db, 5000);
        // WAL mode is kept in the file, but foreign_keys is a setting of each connection and has
        // to be turned on here too.
        check(sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA foreign_keys=ON;", nullptr, nullptr, nullptr),
            db);
    }
    ~Baseline()
    {
        // Statements go before the connection: sqlite3_close refuses with SQLITE_BUSY while one is
        // still open, and the connection would stay open.
        for (auto* statement : statements)
            sqlite3_finalize(statement);
        sqlite3_close(db);
    }

    sqlite3_stmt* prepare(char const* sql)
    {
        sqlite3_stmt* statement = nullptr;
        // The -1 reads the SQL up to its terminating zero. The persistent flag tells SQLite that
        // the statement will be kept and reused many times.
        check(sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &statement, nullptr), db);
        statements.push_back(statement);
        return statement;
    }

    void run(sqlite3_stmt* statement)
    {
        // Takes a single step, which completes a statement that returns no rows. A SELECT needs
        // its own loop, as in the list benchmarks.
        check(sqlite3_step(statement), db);
        // Makes the statement ready for new bindings and another step. Reset keeps the old
        // bindings, so a parameter that is not bound again carries the previous row's value.
        sqlite3_reset(statement);
    }
};

void bind_text(sqlite3_stmt* statement, int index, std::string const& text)
{
    // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so the string may change or go
    // away before the step. The explicit length spares a search for a terminating zero.
    sqlite3_bind_text(statement, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

void bind_text(sqlite3_stmt* statement, int index, std::optional<std::string> const& text)
{
    // An empty optional becomes SQL NULL, while an empty string stays an empty string. The
    // dereferenced value picks the overload above, so this does not call itself.
    if (text)
        bind_text(statement, index, *text);
    else
        sqlite3_bind_null(statement, index);
}

using qlm::bench::column;
using qlm::bench::optional_column;

// Makes a valid, repeatable time from a number; days stop at 28 so that they exist in each month.
// For i = 61: month 2, day 6, hour 13, minute 1, second 1, millisecond 61, so
// "2025-02-06T13:01:01.061+00:00". Times do not rise with i: 11 falls in December and 12 in
// January, so rows inserted in order of i are not in time order.
std::string stamp(int i)
{
    char text[64];
    std::snprintf(text, sizeof text, "2025-%02d-%02dT%02d:%02d:%02d.%03d+00:00", 1 + i % 12, 1 + i % 28,
        i % 24, i % 60, (i / 60) % 60, i % 1000);
    return text;
}

store::SessionRow chat_row(std::string id, int i)
{
    // Spreads the chats over 20 agents, so i = 45 belongs to agent-5. The origin "node-b" differs
    // from the "node-a" the store is opened as, so the rows look like another node's.
    return {std::move(id), "agent-" + std::to_string(i % 20), std::nullopt,
        "A chat about item " + std::to_string(i), "anthropic", "claude", stamp(i), stamp(i), "node-b"};
}

// Messages of a chat as a real one has them: mostly text of a few sentences, every tenth a tool
// result with its event.
std::vector<store::MessageRow> messages_of(std::string const& chat, int count)
{
    std::vector<store::MessageRow> out;
    out.reserve(static_cast<std::size_t>(count));
    for (int m = 0; m < count; ++m) {
        // Ids join chat and position, such as "chat-7-2", so they stay distinct across the seeded
        // chats. The values are positional and must follow the order of MessageRow's fields.
        store::MessageRow row {chat + "-" + std::to_string(m), chat, m % 2 ? "assistant" : "user",
            "Some words of the message, long enough to be a real one: the plan for the week, what is "
            "left to do, and which of the files still need a look before Friday. Number "
                + std::to_string(m),
            std::nullopt, "text", std::nullopt, stamp(m), "node-b"};
        // True for m = 9, 19, 29 and so on: 1,000 rows in a chat of 10,000, none in the listed
        // chats of three messages.
        if (m % 10 == 9) {
            row.role = "tool";
            row.kind = "tool";
            row.data = R"({"id":"call_)" + std::to_string(m)
                + R"(","input":{"path":"notes/week.md"},"is_error":false,"name":"read_file","output":"done"})";
        }
        out.push_back(std::move(row));
    }
    return out;
}

// What a caller of the baseline gets for a message or a chat: the columns as strings.
struct RawMessage {
    // Rows are filled by position from the SELECT, so the order of these fields and of its columns
    // must change together. Optional fields are those read with optional_column, which keeps NULL
    // apart from an empty string.
    std::string id, session_id, role, content;
    std::optional<std::string> model;
    std::string created_at, kind;
    std::optional<std::string> data;
};
struct RawChat {
    std::string id, agent;
    std::optional<std::string> project;
    std::string title, provider, model, created_at, updated_at;
};
struct RawDigest {
    std::string id, updated_at;
    std::int64_t count;
    // Empty for a chat without messages, by the COALESCE in the query.
    std::string last;
};

void bench_append(store::Store const& db, Baseline& baseline, int argc, char** argv)
{
    if (!qlm::bench::selected("store-append", argc, argv))
        return;
    // Each side appends to a chat of its own, so neither adds rows to the chat the other is
    // updating.
    auto ours_chat
        = QLM_MUST(store::create_session(db, "ada", std::nullopt, "Ours", {"anthropic", "claude"}));
    auto base_chat
        = QLM_MUST(store::create_session(db, "ada", std::nullopt, "Base", {"anthropic", "claude"}));
    std::string const content = "A message of a few words, as a person types it into the chat box.";

    // IMMEDIATE takes the write lock at the start, so waiting for it happens here and not at the
    // first INSERT.
    auto* begin = baseline.prepare("BEGIN IMMEDIATE");
    auto* commit = baseline.prepare("COMMIT");
    auto* insert = baseline.prepare("INSERT INTO messages(id, session_id, role, content, model, kind, data, "
                                    "created_at, origin_node) VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9)");
    auto* touch = baseline.prepare("UPDATE sessions SET updated_at=?1 WHERE id=?2");
    auto* log = baseline.prepare(
        "INSERT INTO sync_log(node_id, ts, entity, entity_id, op, payload) VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
    // The baseline's rows, their ids, times and payloads made beforehand, one set per run.
    struct Row {
        std::string id, at, payload;
    };
    // A separate set for each run, because a message id used in one run would already be in the
    // table in the next.
    std::vector<std::vector<Row>> sets(RUNS);
    for (int run = 0; run < RUNS; ++run)
        for (int i = 0; i < APPENDS; ++i) {
            char id[40];
            // Run and position give an id in the shape of a UUID: run 2, i = 15 becomes
            // "00000002-0000-4000-8000-000000000015". That is 36 characters, which fits the 40
            // with its terminating zero.
            std::snprintf(id, sizeof id, "%08x-0000-4000-8000-%012d", run, i);
            std::string at = stamp(i);
            // The first 23 characters of the stamp end at the milliseconds, so
            // "2025-01-01T00:00:00.000+00:00" becomes "2025-01-01T00:00:00.000Z". The content is
            // pasted in without escaping, which holds only while it has no quotes, backslashes or
            // control characters.
            sets[static_cast<std::size_t>(run)].push_back({id, at,
                R"({"content":")" + content + R"(","created_at":")" + at.substr(0, 23) + R"(Z","id":")" + id
                    + R"(","kind":"text","model":null,"role":"user","session_id":")" + base_chat.id + "\"}"});
        }
    std::size_t run = 0;
    auto [ours, theirs] = best_in_turns(
        RUNS,
        [&] {
            for (int i = 0; i < APPENDS; ++i)
                QLM_MUST(store::append_message(
                    db, ours_chat.id, store::Role::user, content, std::nullopt, "text", std::nullopt));
        },
        [&] {
            // Moves on to the next unused set; the counter belongs to the baseline side alone.
            auto const& rows = sets[run++];
            // Built once per run, outside the loop, because bind_text takes strings and building
            // them for each row would add to the baseline's time.
            std::string const user = "user", text = "text", node = "node-a", message = "message",
                              upsert = "upsert";
            for (auto const& row : rows) {
                baseline.run(begin);
                bind_text(insert, 1, row.id);
                bind_text(insert, 2, base_chat.id);
                bind_text(insert, 3, user);
                bind_text(insert, 4, content);
                sqlite3_bind_null(insert, 5);
                bind_text(insert, 6, text);
                sqlite3_bind_null(insert, 7);
                bind_text(insert, 8, row.at);
                bind_text(insert, 9, node);
                baseline.run(insert);
                bind_text(touch, 1, row.at);
                bind_text(touch, 2, base_chat.id);
                baseline.run(touch);
                bind_text(log, 1, node);
                bind_text(log, 2, row.at);
                bind_text(log, 3, message);
                bind_text(log, 4, row.id);
                bind_text(log, 5, upsert);
                bind_text(log, 6, row.payload);
                baseline.run(log);
                baseline.run(commit);
            }
        });
    qlm::bench::report("store-append", ours, theirs, "s");
}

void bench_list_messages(store::Store const& db, Baseline& baseline, int argc, char** argv)
{
    if (!qlm::bench::selected("store-list-messages", argc, argv))
        return;
    // Equal times fall back to rowid, the order of insertion, so the result has one fixed order.
    auto* select
        = baseline.prepare("SELECT id, session_id, role, content, model, created_at, kind, data FROM "
                           "messages WHERE session_id=?1 ORDER BY created_at ASC, rowid ASC");
    // Must match the chat that main seeds; with another name both counts below would be wrong and
    // the benchmark would exit.
    std::string const chat = "long-chat";
    auto [ours, theirs] = best_in_turns(
        RUNS,
        [&] {
            if (QLM_MUST(store::list_messages(db, chat)).size() != CHAT_MESSAGES)
                std::exit(1);
        },
        [&] {
            std::vector<RawMessage> out;
            bind_text(select, 1, chat);
            // An error ends this loop just as the last row does; the count check after it catches
            // a short read.
            while (sqlite3_step(select) == SQLITE_ROW)
                out.push_back({column(select, 0), column(select, 1), column(select, 2), column(select, 3),
                    optional_column(select, 4), column(select, 5), column(select, 6),
                    optional_column(select, 7)});
            // Ends the read, so that the statement can be bound again in the next run and holds no
            // old view of the database meanwhile.
            sqlite3_reset(select);
            if (out.size() != CHAT_MESSAGES)
                std::exit(1);
        });
    qlm::bench::report("store-list-messages", ours, theirs, "s");
}

void bench_list_chats(store::Store const& db, Baseline& baseline, int argc, char** argv)
{
    if (!qlm::bench::selected("store-list-chats", argc, argv))
        return;
    // A NULL parameter turns the agent filter off, which matches the std::nullopt given to
    // list_sessions.
    auto* select
        = baseline.prepare("SELECT id, agent, project, title, provider, model, created_at, updated_at "
                           "FROM sessions WHERE (?1 IS NULL OR agent = ?1) ORDER BY updated_at DESC");
    auto [ours, theirs] = best_in_turns(
        RUNS, [&] { QLM_MUST(store::list_sessions(db, std::nullopt)); },
        [&] {
            std::vector<RawChat> out;
            sqlite3_bind_null(select, 1);
            while (sqlite3_step(select) == SQLITE_ROW)
                out.push_back(
                    {column(select, 0), column(select, 1), optional_column(select, 2), column(select, 3),
                        column(select, 4), column(select, 5), column(select, 6), column(select, 7)});
            sqlite3_reset(select);
        });
    qlm::bench::report("store-list-chats", ours, theirs, "s");
}

void bench_digests(store::Store const& db, Baseline& baseline, int argc, char** argv)
{
    if (!qlm::bench::selected("store-digests", argc, argv))
        return;
    // The count and the latest time come from subqueries, so a chat without messages still yields
    // a row, with 0 and ''. MAX compares the times as text, which works for stamps written in one
    // fixed-width layout.
    auto* select = baseline.prepare(
        "SELECT s.id, s.updated_at, (SELECT COUNT(*) FROM messages m WHERE m.session_id=s.id), "
        "COALESCE((SELECT MAX(created_at) FROM messages m WHERE m.session_id=s.id), '') FROM sessions s");
    auto [ours, theirs] = best_in_turns(
        RUNS, [&] { QLM_MUST(store::session_digests(db)); },
        [&] {
            std::vector<RawDigest> out;
            while (sqlite3_step(select) == SQLITE_ROW)
                out.push_back({column(select, 0), column(select, 1), sqlite3_column_int64(select, 2),
                    column(select, 3)});
            sqlite3_reset(select);
        });
    qlm::bench::report("store-digests", ours, theirs, "s");
}

void bench_apply_batch(store::Store const& db, Baseline& baseline, int argc, char** argv)
{
    if (!qlm::bench::selected("store-apply-batch", argc, argv))
        return;
    auto* begin = baseline.prepare("BEGIN IMMEDIATE");
    auto* commit = baseline.prepare("COMMIT");
    auto* add_chat
        = baseline.prepare("INSERT INTO sessions(id, agent, project, title, provider, model, created_at, "
                           "updated_at, origin_node) VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9)");
    // OR IGNORE skips a row whose id is already there instead of failing. A reused batch would
    // therefore insert nothing and look fast.
    auto* add_message
        = baseline.prepare("INSERT OR IGNORE INTO messages(id, session_id, role, content, model, kind, "
                           "data, created_at, origin_node) VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9)");
    // A new chat id each run, so that every run inserts every row; the rows made beforehand.
    std::vector<std::pair<store::SessionRow, std::vector<store::MessageRow>>> batches;
    // Both sides draw from one list, hence twice the runs: the first turn gives batch-0 to the
    // store and batch-1 to the baseline, the fifth gives batch-8 and batch-9.
    for (int i = 0; i < 2 * RUNS; ++i) {
        auto chat = chat_row("batch-" + std::to_string(i), 7);
        batches.emplace_back(chat, messages_of(chat.id, BATCH_MESSAGES));
    }
    std::size_t next = 0;
    auto [ours, theirs] = best_in_turns(
        RUNS,
        [&] {
            // Binds by reference, so the 10,000 rows are not copied inside the measured time.
            auto const& [chat, rows] = batches[next++];
            QLM_MUST(store::apply_sync_batch(db, std::vector<store::SessionRow> {chat}, rows, {}));
        },
        [&] {
            auto const& [chat, rows] = batches[next++];
            baseline.run(begin);
            bind_text(add_chat, 1, chat.id);
            bind_text(add_chat, 2, chat.agent);
            bind_text(add_chat, 3, chat.project);
            bind_text(add_chat, 4, chat.title);
            bind_text(add_chat, 5, chat.provider);
            bind_text(add_chat, 6, chat.model);
            bind_text(add_chat, 7, chat.created_at);
            bind_text(add_chat, 8, chat.updated_at);
            bind_text(add_chat, 9, chat.origin_node);
            // The chat goes in before its messages: foreign keys are on for this connection, and a
            // message naming a chat that does not exist yet could be refused.
            baseline.run(add_chat);
            for (auto const& row : rows) {
                bind_text(add_message, 1, row.id);
                bind_text(add_message, 2, row.session_id);
                bind_text(add_message, 3, row.role);
                bind_text(add_message, 4, row.content);
                bind_text(add_message, 5, row.model);
                bind_text(add_message, 6, row.kind);
                bind_text(add_message, 7, row.data);
                bind_text(add_message, 8, row.created_at);
                bind_text(add_message, 9, row.origin_node);
                baseline.run(add_message);
            }
            // One commit covers the chat and all its messages; committing per row would measure
            // transactions instead of inserts.
            baseline.run(commit);
        });
    qlm::bench::report("store-apply-batch", ours, theirs, "s");
}

} // namespace

int main(int argc, char** argv)
{
    // Declared outside the block below, so both connections are closed before the scratch folder
    // object is destroyed.
    qlm::bench::Scratch const scratch("qlm-store-bench", qlm::bench::memory_folder());
    auto const& folder = scratch.path();
    {
        auto opened = store::open(folder / "koltrane.db", "node-a");
        if (!opened) {
            std::fprintf(stderr, "cannot open the store: %s\n", opened.error().full_text().c_str());
            return 1;
        }
        store::Store db = *opened;
        std::vector<store::SessionRow> chats;
        std::vector<store::MessageRow> messages;
        // The seeding runs whichever benchmark is selected, and outside the measured time.
        for (int i = 0; i < CHATS; ++i) {
            chats.push_back(chat_row("chat-" + std::to_string(i), i));
            auto some = messages_of(chats.back().id, MESSAGES_PER_LISTED_CHAT);
            messages.insert(messages.end(), some.begin(), some.end());
        }
        QLM_MUST(store::apply_sync_batch(db, chats, messages, {}));
        // Replaces the list, so the second batch carries the long chat alone and does not send the
        // 10,000 others again.
        chats = {chat_row("long-chat", 0)};
        QLM_MUST(store::apply_sync_batch(db, chats, messages_of("long-chat", CHAT_MESSAGES), {}));

        // Opened once the store has made the tables; SQLite would otherwise create an empty file,
        // and the first prepare would fail.
        Baseline baseline(folder / "koltrane.db");
        // Appending adds 2,000 messages per side and run, 20,000 in all, before the lists are
        // read. The batch benchmark comes last because its ten batches add another 100,000
        // messages, which would weigh on the digests.
        bench_append(db, baseline, argc, argv);
        bench_list_messages(db, baseline, argc, argv);
        bench_list_chats(db, baseline, argc, argv);
        bench_digests(db, baseline, argc, argv);
        bench_apply_batch(db, baseline, argc, argv);
    }
    return 0;
}
