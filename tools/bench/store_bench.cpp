// store-list-sessions: list_sessions of all 20,000 chats over the same SELECT stepped by hand, each
// row copied into strings. store-list-agent: the chats of one agent of 20. store-digests: the
// digests of every chat (5 messages each) over the same statement by hand. store-apply-batch:
// apply_sync_batch of one new chat with 20,000 messages over plain INSERTs of the same rows in one
// transaction.
#include "core/base/result.hpp"
#include "core/store/store.hpp"
#include "tools/bench/bench.hpp"

#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace store = qlm::store;

constexpr int CHATS = 20000;
constexpr int AGENTS = 20;
constexpr int MESSAGES_PER_CHAT = 5;
constexpr int BATCH_MESSAGES = 20000;

struct Baseline {
    sqlite3* db = nullptr;
    explicit Baseline(std::filesystem::path const& path)
    {
        sqlite3_open(path.c_str(), &db);
        sqlite3_busy_timeout(db, 5000);
    }
    ~Baseline() { sqlite3_close(db); }

    // Steps the statement and copies every column of every row, as a caller that wants the values.
    std::size_t rows(char const* sql, char const* bound = nullptr)
    {
        sqlite3_stmt* statement = nullptr;
        sqlite3_prepare_v2(db, sql, -1, &statement, nullptr);
        if (bound)
            sqlite3_bind_text(statement, 1, bound, -1, SQLITE_TRANSIENT);
        std::vector<std::vector<std::string>> out;
        int columns = sqlite3_column_count(statement);
        while (sqlite3_step(statement) == SQLITE_ROW) {
            auto& row = out.emplace_back();
            for (int i = 0; i < columns; ++i) {
                auto const* text = reinterpret_cast<char const*>(sqlite3_column_text(statement, i));
                row.emplace_back(text ? text : "");
            }
        }
        sqlite3_finalize(statement);
        return out.size();
    }
};

std::vector<store::SessionRow> chats()
{
    std::vector<store::SessionRow> out;
    for (int i = 0; i < CHATS; ++i) {
        char stamp[64];
        std::snprintf(stamp, sizeof stamp, "2025-%02d-%02dT%02d:%02d:%02d.%03d+00:00", 1 + i % 12, 1 + i % 28,
            i % 24, i % 60, (i / 60) % 60, i % 1000);
        out.push_back({"chat-" + std::to_string(i), "agent-" + std::to_string(i % AGENTS), std::nullopt,
            "A chat about item " + std::to_string(i), "anthropic", "claude", stamp, stamp, "node-b"});
    }
    return out;
}

std::vector<store::MessageRow> messages_of(std::vector<store::SessionRow> const& sessions, int each)
{
    std::vector<store::MessageRow> out;
    for (auto const& chat : sessions)
        for (int m = 0; m < each; ++m)
            out.push_back({chat.id + "-" + std::to_string(m), chat.id, m % 2 ? "assistant" : "user",
                "Some words of the message, long enough to be a real one.", std::nullopt, "text",
                std::nullopt, chat.created_at, "node-b"});
    return out;
}

} // namespace

int main(int argc, char** argv)
{
    namespace bench = qlm::bench;
    auto folder = std::filesystem::temp_directory_path() / ("qlm-store-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    auto path = folder / "koltrane.db";
    {
        auto opened = store::open(path, "node-a");
        if (!opened) {
            std::fprintf(stderr, "cannot open the store: %s\n", opened.error().full_text().c_str());
            return 1;
        }
        store::Store db = *opened;
        auto sessions = chats();
        auto messages = messages_of(sessions, MESSAGES_PER_CHAT);
        QLM_MUST(store::apply_sync_batch(db, sessions, messages, {}));
        Baseline baseline(path);
        int const runs = 5;

        if (bench::selected("store-list-sessions", argc, argv)) {
            double ours
                = bench::best_seconds(runs, [&] { QLM_MUST(store::list_sessions(db, std::nullopt)); });
            double theirs = bench::best_seconds(runs, [&] {
                baseline.rows(
                    "SELECT id, agent, project, title, provider, model, created_at, updated_at FROM sessions "
                    "WHERE (?1 IS NULL OR agent = ?1) ORDER BY updated_at DESC");
            });
            bench::report("store-list-sessions", ours, theirs, "s");
        }
        if (bench::selected("store-list-agent", argc, argv)) {
            double ours = bench::best_seconds(runs, [&] { QLM_MUST(store::list_sessions(db, "agent-7")); });
            double theirs = bench::best_seconds(runs, [&] {
                baseline.rows(
                    "SELECT id, agent, project, title, provider, model, created_at, updated_at FROM sessions "
                    "WHERE (?1 IS NULL OR agent = ?1) ORDER BY updated_at DESC",
                    "agent-7");
            });
            bench::report("store-list-agent", ours, theirs, "s");
        }
        if (bench::selected("store-digests", argc, argv)) {
            double ours = bench::best_seconds(runs, [&] { QLM_MUST(store::session_digests(db)); });
            double theirs = bench::best_seconds(runs, [&] {
                baseline.rows(
                    "SELECT s.id, s.updated_at, (SELECT COUNT(*) FROM messages m WHERE m.session_id=s.id), "
                    "COALESCE((SELECT MAX(created_at) FROM messages m WHERE m.session_id=s.id), '') "
                    "FROM sessions s");
            });
            bench::report("store-digests", ours, theirs, "s");
        }
        if (bench::selected("store-apply-batch", argc, argv)) {
            store::SessionRow chat {"batch", "agent-0", std::nullopt, "Batch", "p", "m",
                "2026-01-01T00:00:00+00:00", "2026-01-01T00:00:00+00:00", "node-b"};
            auto batch = messages_of({chat}, BATCH_MESSAGES);
            int round = 0;
            double ours = bench::best_seconds(3, [&] {
                // A new chat id per run, so that every run inserts every row.
                auto renamed = chat;
                renamed.id = "ours-" + std::to_string(round++);
                auto rows = batch;
                for (auto& row : rows) {
                    row.session_id = renamed.id;
                    row.id = renamed.id + row.id;
                }
                QLM_MUST(store::apply_sync_batch(db, std::vector<store::SessionRow> {renamed}, rows, {}));
            });
            double theirs = bench::best_seconds(3, [&] {
                std::string id = "base-" + std::to_string(round++);
                auto rows = batch;
                for (auto& row : rows) {
                    row.session_id = id;
                    row.id = id + row.id;
                }
                sqlite3_exec(baseline.db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
                sqlite3_stmt* session = nullptr;
                sqlite3_prepare_v2(baseline.db,
                    "INSERT INTO sessions(id, agent, project, title, provider, model, created_at, "
                    "updated_at, "
                    "origin_node) VALUES (?1,?2,NULL,?3,?4,?5,?6,?7,?8)",
                    -1, &session, nullptr);
                char const* values[] = {id.c_str(), chat.agent.c_str(), chat.title.c_str(),
                    chat.provider.c_str(), chat.model.c_str(), chat.created_at.c_str(),
                    chat.updated_at.c_str(), chat.origin_node.c_str()};
                for (int i = 0; i < 8; ++i)
                    sqlite3_bind_text(session, i + 1, values[i], -1, SQLITE_TRANSIENT);
                sqlite3_step(session);
                sqlite3_finalize(session);
                sqlite3_stmt* insert = nullptr;
                sqlite3_prepare_v2(baseline.db,
                    "INSERT OR IGNORE INTO messages(id, session_id, role, content, model, kind, data, "
                    "created_at, "
                    "origin_node) VALUES (?1,?2,?3,?4,NULL,?5,NULL,?6,?7)",
                    -1, &insert, nullptr);
                for (auto const& row : rows) {
                    char const* texts[]
                        = {row.id.c_str(), row.session_id.c_str(), row.role.c_str(), row.content.c_str(),
                            row.kind.c_str(), row.created_at.c_str(), row.origin_node.c_str()};
                    for (int i = 0; i < 7; ++i)
                        sqlite3_bind_text(insert, i + 1, texts[i], -1, SQLITE_TRANSIENT);
                    sqlite3_step(insert);
                    sqlite3_reset(insert);
                }
                sqlite3_finalize(insert);
                sqlite3_exec(baseline.db, "COMMIT", nullptr, nullptr, nullptr);
            });
            bench::report("store-apply-batch", ours, theirs, "s");
        }
    }
    std::error_code code;
    std::filesystem::remove_all(folder, code);
    return 0;
}
