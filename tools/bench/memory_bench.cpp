// The chat search of the memory tools against plain SQLite doing the same reading:
//   memory-search  search_chats over 1,000 chats of 100 messages each (a query that matches none,
//                  so every message is read), over a read-only connection that runs the same two
//                  SELECTs, its statements prepared once, reads every row into strings and
//                  lower-cases the contents.
// The file lives in /dev/shm when there is one, so that the disk does not hide the work itself.
#include "core/agents/agents.hpp"
#include "core/base/result.hpp"
#include "core/base/text.hpp"
#include "core/builtins/builtins.hpp"
#include "core/store/store.hpp"
#include "tools/bench/bench.hpp"

#include <fmt/format.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace store = qlm::store;

constexpr int CHATS = 1000;
constexpr int MESSAGES_PER_CHAT = 100;
constexpr int RUNS = 5;

void check(int code, sqlite3* db)
{
    if (code != SQLITE_OK && code != SQLITE_DONE && code != SQLITE_ROW) {
        std::fprintf(stderr, "baseline: %s\n", sqlite3_errmsg(db));
        std::exit(1);
    }
}

std::string column(sqlite3_stmt* statement, int index)
{
    auto const* text = sqlite3_column_text(statement, index);
    return text ? std::string(reinterpret_cast<char const*>(text),
               static_cast<std::size_t>(sqlite3_column_bytes(statement, index)))
                : std::string();
}

// Chats a day apart, each with 100 messages of a few lines in words of several scripts.
void seed(store::Store const& writer)
{
    std::vector<store::SessionRow> chats;
    std::vector<store::MessageRow> messages;
    auto start = qlm::time::now() - std::chrono::hours(24);
    for (int chat = 0; chat < CHATS; ++chat) {
        auto id = fmt::format("chat-{:04}", chat);
        auto when = store::time_text(start - std::chrono::minutes(chat));
        chats.push_back({id, "maya", std::nullopt, fmt::format("Kitchen plan {}", chat), "fake", "m", when,
            when, "node-a"});
        for (int message = 0; message < MESSAGES_PER_CHAT; ++message)
            messages.push_back({fmt::format("{}-{:03}", id, message), id, message % 2 ? "assistant" : "user",
                fmt::format(
                    "The Oak worktop number {} goes along the North wall.\nÜber die Spüle: {} Zentimeter "
                    "Abstand.\nThen the tiles, grout and the sealing of the edges.",
                    message, chat),
                std::nullopt, "text", std::nullopt, when, "node-a"});
    }
    QLM_MUST(store::apply_sync_batch(writer, chats, messages, {}));
}

std::size_t baseline(std::filesystem::path const& database)
{
    sqlite3* db = nullptr;
    check(sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), db);
    sqlite3_stmt* sessions = nullptr;
    sqlite3_stmt* messages = nullptr;
    check(sqlite3_prepare_v2(db,
              "SELECT id, agent, project, title, provider, model, created_at, updated_at FROM sessions WHERE "
              "(?1 IS NULL OR agent = ?1) ORDER BY updated_at DESC",
              -1, &sessions, nullptr),
        db);
    check(sqlite3_prepare_v2(db,
              "SELECT id, session_id, role, content, model, created_at, kind, data FROM messages WHERE "
              "session_id=?1 ORDER BY created_at ASC, rowid ASC",
              -1, &messages, nullptr),
        db);
    sqlite3_bind_text(sessions, 1, "maya", -1, SQLITE_STATIC);
    std::vector<std::string> ids;
    while (sqlite3_step(sessions) == SQLITE_ROW) {
        ids.push_back(column(sessions, 0));
        for (int i = 1; i < 8; ++i)
            // Read only as a page would read it; the values are not needed.
            (void)column(sessions, i);
    }
    std::size_t found = 0;
    for (auto const& id : ids) {
        sqlite3_reset(messages);
        sqlite3_bind_text(messages, 1, id.c_str(), -1, SQLITE_TRANSIENT);
        while (sqlite3_step(messages) == SQLITE_ROW) {
            std::vector<std::string> row;
            for (int i = 0; i < 8; ++i)
                row.push_back(column(messages, i));
            found += qlm::text::to_lower(row[3]).find("pelican") != std::string::npos;
        }
    }
    sqlite3_finalize(messages);
    sqlite3_finalize(sessions);
    sqlite3_close(db);
    return found;
}

} // namespace

int main(int argc, char** argv)
{
    if (!qlm::bench::selected("memory-search", argc, argv))
        return 0;
    qlm::bench::Scratch const scratch("qlm-memory-bench", qlm::bench::memory_folder());
    auto const& folder = scratch.path();
    qlm::config::DataPaths paths {folder, folder};
    qlm::config::AgentSpec spec;
    spec.name = "Maya";
    auto maya = QLM_MUST(qlm::agents::save_spec(paths, "maya", spec));
    auto database = qlm::config::database_path(paths);
    {
        auto writer = QLM_MUST(store::open(database, "node-a"));
        seed(writer);
    }
    qlm::builtins::BuiltinContext context;
    context.account_dir = folder;
    context.data_root = folder;
    qlm::json::Value query = qlm::json::Object {{"query", "pelican"}, {"days", 3650}};

    double ours = 1e300;
    double theirs = 1e300;
    for (int i = 0; i < RUNS; ++i) {
        ours = std::min(ours, qlm::bench::best_seconds(1, [&] {
            auto answer = qlm::builtins::run_builtin(&context, maya, "memory", "search_chats", query);
            if (!answer || !answer->text.starts_with("Nothing in")) {
                std::fprintf(stderr, "search_chats: unexpected answer\n");
                std::exit(1);
            }
        }));
        theirs = std::min(theirs, qlm::bench::best_seconds(1, [&] {
            if (baseline(database) != 0)
                std::exit(1);
        }));
    }
    qlm::bench::report("memory-search", ours, theirs, "s");
    return 0;
}
