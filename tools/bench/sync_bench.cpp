// The two costs of a first sync. sync-manifest: the manifest's scan of 10,000 synced files (1 GiB)
// over reading each file and digesting it with OpenSSL's SHA-256. sync-apply: taking in the
// received chat rows over the same rows inserted through the SQLite C interface.
#include "core/store/store.hpp"
#include "core/sync/sync.hpp"
#include "tools/bench/bench.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace stdfs = std::filesystem;

namespace {

constexpr int FILES = 10'000;
constexpr std::size_t FILE_BYTES = 107'374; // 10,000 of them make 1 GiB
constexpr int CHATS = 1'000;
constexpr int MESSAGES_PER_CHAT = 100;
constexpr int RUNS = 3;

[[noreturn]] void die(std::string const& what)
{
    std::fprintf(stderr, "%s\n", what.c_str());
    std::exit(1);
}

void manifest(stdfs::path const& scratch)
{
    auto const root = scratch / "manifest";
    std::mt19937_64 random(54);
    std::string bytes(FILE_BYTES, '\0');
    std::vector<std::string> paths;
    for (int i = 0; i < FILES; ++i) {
        for (auto& byte : bytes)
            byte = static_cast<char>(random());
        auto const path = root / "agents" / ("agent-" + std::to_string(i % 100)) / ("file-" + std::to_string(i) + ".bin");
        stdfs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << bytes;
        paths.push_back(path.string());
    }
    std::size_t listed = 0;
    auto const ours = qlm::bench::best_seconds(RUNS, [&] { listed = qlm::sync::scan_files(root).size(); });
    if (listed != FILES)
        die("the scan listed " + std::to_string(listed) + " files");
    // The baseline reads each file into one buffer and digests it with OpenSSL's SHA-256, which
    // uses the processor's SHA instructions where it has them: the fastest hasher here.
    std::vector<unsigned char> buffer(FILE_BYTES + 1);
    auto const baseline = qlm::bench::best_seconds(RUNS, [&] {
        unsigned char digest[EVP_MAX_MD_SIZE];
        for (auto const& path : paths) {
            int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0)
                die("cannot open " + path);
            std::size_t size = 0;
            for (ssize_t got; (got = ::read(fd, buffer.data() + size, buffer.size() - size)) > 0;)
                size += static_cast<std::size_t>(got);
            ::close(fd);
            if (size != FILE_BYTES
                || EVP_Digest(buffer.data(), size, digest, nullptr, EVP_sha256(), nullptr) != 1)
                die("OpenSSL could not digest " + path);
        }
    });
    qlm::bench::report("sync-manifest", ours, baseline, "s");
}

struct Rows {
    std::vector<qlm::records::SessionRow> sessions;
    std::vector<qlm::records::MessageRow> messages;
};

Rows rows()
{
    Rows made;
    for (int chat = 0; chat < CHATS; ++chat) {
        auto const id = "chat-" + std::to_string(chat);
        made.sessions.push_back({id, "maya", std::nullopt, "Chat " + std::to_string(chat), "anthropic", "claude",
            "2026-01-01T00:00:00Z", "2026-01-02T00:00:00Z", "node-bench"});
        for (int n = 0; n < MESSAGES_PER_CHAT; ++n) {
            made.messages.push_back({id + "-m" + std::to_string(n), id, n % 2 ? "assistant" : "user",
                "A message of a first sync, long enough to be a sentence or two of a real chat. " + std::to_string(n),
                std::nullopt, "text", std::nullopt, "2026-01-01T00:00:" + std::to_string(10 + n % 50) + "Z",
                "node-bench"});
        }
    }
    return made;
}

void bind_text(sqlite3_stmt* statement, int index, std::string const& text)
{
    sqlite3_bind_text(statement, index, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
}

void bind_optional(sqlite3_stmt* statement, int index, std::optional<std::string> const& text)
{
    if (text)
        bind_text(statement, index, *text);
    else
        sqlite3_bind_null(statement, index);
}

void step(sqlite3* db, sqlite3_stmt* statement)
{
    if (sqlite3_step(statement) != SQLITE_DONE)
        die(std::string("sqlite: ") + sqlite3_errmsg(db));
    sqlite3_reset(statement);
}

void insert_plain(stdfs::path const& file, Rows const& made)
{
    sqlite3* db = nullptr;
    if (sqlite3_open(file.c_str(), &db) != SQLITE_OK)
        die("cannot open the baseline database");
    sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* chat = nullptr;
    sqlite3_prepare_v2(db,
        "INSERT INTO sessions (id, agent, project, title, provider, model, created_at, updated_at, origin_node) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
        -1, &chat, nullptr);
    for (auto const& row : made.sessions) {
        bind_text(chat, 1, row.id);
        bind_text(chat, 2, row.agent);
        bind_optional(chat, 3, row.project);
        bind_text(chat, 4, row.title);
        bind_text(chat, 5, row.provider);
        bind_text(chat, 6, row.model);
        bind_text(chat, 7, row.created_at);
        bind_text(chat, 8, row.updated_at);
        bind_text(chat, 9, row.origin_node);
        step(db, chat);
    }
    sqlite3_stmt* message = nullptr;
    sqlite3_prepare_v2(db,
        "INSERT INTO messages (id, session_id, role, content, model, kind, data, created_at, origin_node) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
        -1, &message, nullptr);
    for (auto const& row : made.messages) {
        bind_text(message, 1, row.id);
        bind_text(message, 2, row.session_id);
        bind_text(message, 3, row.role);
        bind_text(message, 4, row.content);
        bind_optional(message, 5, row.model);
        bind_text(message, 6, row.kind);
        bind_optional(message, 7, row.data);
        bind_text(message, 8, row.created_at);
        bind_text(message, 9, row.origin_node);
        step(db, message);
    }
    sqlite3_finalize(chat);
    sqlite3_finalize(message);
    if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK)
        die("the baseline commit failed");
    sqlite3_close(db);
}

void apply(stdfs::path const& scratch)
{
    auto const made = rows();
    // Fresh files with the schema as the store makes it, for both sides.
    std::vector<qlm::store::Store> stores;
    std::vector<stdfs::path> baseline_files;
    for (int i = 0; i < 2 * RUNS; ++i) {
        auto const file = scratch / ("apply-" + std::to_string(i) + ".db");
        auto store = qlm::store::open(file, "node-here");
        if (!store)
            die("cannot open a store");
        if (i < RUNS)
            stores.push_back(std::move(*store));
        else
            baseline_files.push_back(file);
    }
    int next = 0;
    auto const ours = qlm::bench::best_seconds(RUNS, [&] {
        auto applied = qlm::store::apply_sync_batch(stores[static_cast<std::size_t>(next++)], made.sessions,
            made.messages, {});
        if (!applied || applied->messages != made.messages.size())
            die("the store did not take every message");
    });
    next = 0;
    auto const baseline = qlm::bench::best_seconds(
        RUNS, [&] { insert_plain(baseline_files[static_cast<std::size_t>(next++)], made); });
    qlm::bench::report("sync-apply", ours, baseline, "s");
}

} // namespace

int main(int argc, char** argv)
{
    auto const scratch = stdfs::temp_directory_path() / ("qlm-bench-sync-" + std::to_string(::getpid()));
    stdfs::create_directories(scratch);
    if (qlm::bench::selected("sync-manifest", argc, argv))
        manifest(scratch);
    if (qlm::bench::selected("sync-apply", argc, argv))
        apply(scratch);
    std::error_code ignored;
    stdfs::remove_all(scratch, ignored);
    return 0;
}
