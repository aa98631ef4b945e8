// The costs of a first sync of 100,000 messages in 1,000 chats:
//   sync-manifest        the scan of 10,000 synced files (1 GiB) against reading each file whole and
//                        digesting it with OpenSSL's SHA-256 (the processor's SHA instructions).
//   sync-apply           the received bundle's opened text read and stored (the rows parsed, the chats
//                        and their messages taken in, APPLY_BATCH_MESSAGES to a transaction) against
//                        the same rows inserted through the SQLite C interface with statements
//                        prepared once, on a connection with the store's settings (write-ahead log,
//                        a full sync at each commit, foreign keys checked): the chats in one
//                        transaction, then the messages in one transaction per batch of the same
//                        size. Best of five each, the two taking turns.
//   sync-memory-pull     two nodes on loopback, the one holding the messages and the other empty:
//   sync-memory-serve    the peak resident memory of the node that pulls them (and of the node that
//                        answers) during POST /api/sync/now (again until every message came), against that
//                        node's resident memory settled before the round (two readings 5 s apart agree) plus
//                        64 MiB, the most a sync may add: a ratio of 1 or less is within it. The -300k lines
//                        are the same with 300,000 messages in 3,000 chats.
//   sync-memory-serve-again  a second empty node then pulls the 100,000 messages from the same
//                        serving node: the serving node's peak during that second serve against its
//                        peak during the first.
//   sync-memory-serve-after  the serving node's resident memory settled after both serves against
//                        its own settled before the first plus 32 MiB.
#include "core/config/data_dir.hpp"
#include "core/engine/engine.hpp"
#include "core/http/http_client.hpp"
#include "core/store/store.hpp"
#include "core/sync/sync.hpp"
#include "tools/bench/bench.hpp"
#include "tools/bench/node_child.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <openssl/evp.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace stdfs = std::filesystem;

namespace {

constexpr int FILES = 10'000;
constexpr std::size_t FILE_BYTES = 107'374; // 10,000 of them make 1 GiB
constexpr int CHATS = 1'000;
constexpr int MESSAGES_PER_CHAT = 100;
constexpr int RUNS = 3;
constexpr std::size_t APPLY_RUNS = 5;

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

Rows rows(int chats = CHATS)
{
    Rows made;
    for (int chat = 0; chat < chats; ++chat) {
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

std::optional<std::string_view> view_of(std::optional<std::string> const& text)
{
    return text ? std::optional<std::string_view>(*text) : std::nullopt;
}

// Binds the values to ?1, ?2, ... in order, none as NULL.
void bind_row(sqlite3_stmt* statement, std::initializer_list<std::optional<std::string_view>> values)
{
    int index = 0;
    for (auto const& value : values) {
        ++index;
        if (value)
            sqlite3_bind_text(statement, index, value->data(), static_cast<int>(value->size()), SQLITE_STATIC);
        else
            sqlite3_bind_null(statement, index);
    }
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
    auto const run = [&](char const* sql) {
        if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK)
            die(std::string("baseline: ") + sqlite3_errmsg(db));
    };
    // The store's own settings: a write-ahead log synced at each commit, each message's chat checked.
    run("PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; PRAGMA foreign_keys=ON");
    sqlite3_stmt* chat = nullptr;
    sqlite3_prepare_v2(db,
        "INSERT INTO sessions (id, agent, project, title, provider, model, created_at, updated_at, "
        "origin_node) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
        -1, &chat, nullptr);
    run("BEGIN");
    for (auto const& row : made.sessions) {
        bind_row(chat, {row.id, row.agent, view_of(row.project), row.title, row.provider, row.model, row.created_at,
                           row.updated_at, row.origin_node});
        step(db, chat);
    }
    run("COMMIT");
    sqlite3_stmt* message = nullptr;
    sqlite3_prepare_v2(db,
        "INSERT INTO messages (id, session_id, role, content, model, kind, data, created_at, origin_node) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
        -1, &message, nullptr);
    for (std::size_t begun = 0; begun < made.messages.size(); begun += qlm::sync::APPLY_BATCH_MESSAGES) {
        run("BEGIN");
        auto const end = std::min(made.messages.size(), begun + qlm::sync::APPLY_BATCH_MESSAGES);
        for (std::size_t i = begun; i < end; ++i) {
            auto const& row = made.messages[i];
            bind_row(message, {row.id, row.session_id, row.role, row.content, view_of(row.model), row.kind,
                                  view_of(row.data), row.created_at, row.origin_node});
            step(db, message);
        }
        run("COMMIT");
    }
    sqlite3_finalize(chat);
    sqlite3_finalize(message);
    sqlite3_close(db);
}

std::string bundle_text(Rows const& made)
{
    qlm::records::Bundle bundle;
    bundle.from = qlm::records::Hello {"node-there", "There", {}, ""};
    bundle.sessions = made.sessions;
    bundle.messages = made.messages;
    std::string text;
    qlm::records::encode_bundle(text, bundle);
    return text;
}

void put_config(stdfs::path const& account, std::string const& id, std::string const& peers)
{
    qlm::bench::put(account / "config.toml",
        fmt::format("[node]\nid = \"{}\"\nname = \"Node {}\"\n[server]\nbind = \"127.0.0.1\"\nport = 0\n"
                    "require_auth = false\n[sync]\nenabled = true\ninterval_secs = 3600\n{}",
            id, id, peers));
}

void apply(stdfs::path const& scratch)
{
    auto const made = rows();
    auto const text = bundle_text(made);
    // Fresh folders with the schema as the store makes it, for both sides.
    std::vector<qlm::engine::SharedEngine> engines;
    std::vector<stdfs::path> baseline_files;
    for (std::size_t i = 0; i < 2 * APPLY_RUNS; ++i) {
        auto const folder = scratch / ("apply-" + std::to_string(i));
        qlm::config::DataPaths const paths {folder, folder};
        put_config(paths.account_dir, "node-here", "");
        auto engine = qlm::engine::create(paths);
        if (!engine)
            die("cannot open an engine: " + engine.error().message());
        if (i < APPLY_RUNS)
            engines.push_back(std::move(*engine));
        else
            baseline_files.push_back(qlm::config::database_path(paths));
    }
    // Ours and the baseline take turns, so that both see the same load on a busy machine.
    double ours = 1e300;
    double baseline = 1e300;
    for (std::size_t run = 0; run < APPLY_RUNS; ++run) {
        ours = std::min(ours, qlm::bench::best_seconds(1, [&] {
            auto read = qlm::sync::read_bundle_text(text);
            if (!read)
                die("the bundle did not read: " + read.error().message());
            auto applied = qlm::sync::apply_bundle_text(*engines[run], std::move(*read));
            if (!applied || applied->messages != made.messages.size())
                die("the store did not take every message");
        }));
        baseline = std::min(baseline, qlm::bench::best_seconds(1, [&] { insert_plain(baseline_files[run], made); }));
    }
    qlm::bench::report("sync-apply", ours, baseline, "s");
}

constexpr char TEAM_KEY_HEX[] = "202122232425262728292a2b2c2d2e2f303132333435363738393a3b3c3d3e3f";
constexpr double ALLOWANCE_KIB = 64 * 1024;
constexpr double LEFT_AFTER_KIB = 32 * 1024;

qlm::config::DataPaths prepare_node(stdfs::path const& root)
{
    qlm::config::DataPaths const paths {root / "accounts" / "guest", root};
    qlm::bench::put(
        paths.account_dir / "secrets.toml", fmt::format("sync_team_key = \"{}\"\n", TEAM_KEY_HEX));
    qlm::bench::put(root / "logs", "a file where the log folder would go\n");
    return paths;
}

// A node without peers, started and settled, that then pulls everything from the serving node in
// rounds; the peak resident memory of both during the rounds, each against its own before them.
struct Pulled {
    double idle_pull = 0;
    double idle_serve = 0;
    double peak_pull = 0;
    double peak_serve = 0;
};

// The pulling node starts without its peer, so that its loop's first round, a few seconds after
// the start, finds nothing to do; the peer is added once both nodes have settled.
Pulled pull_everything(
    stdfs::path const& root, std::string const& id, qlm::bench::Child const& serving, std::uint64_t messages)
{
    auto const paths = prepare_node(root);
    put_config(paths.account_dir, id, "");
    qlm::bench::Child pulling(qlm::bench::node_options(paths.data_root), qlm::bench::node_ready());
    pulling.wait_ready();
    auto const base = fmt::format("http://127.0.0.1:{}", pulling.port());
    // Asked once so that the first read's work is done before the memory is measured.
    (void)qlm::http::send(qlm::http::Request {.url = base + "/api/sync/status"});
    auto const idle = qlm::bench::settled_kib({pulling.pid(), serving.pid()});
    put_config(paths.account_dir, id,
        fmt::format("[[sync.peers]]\nid = \"node-serving\"\nname = \"Node node-serving\"\naddresses = "
                    "[\"127.0.0.1:{}\"]\n",
            serving.port()));
    auto const reloaded = qlm::http::send(qlm::http::Request {.method = "POST", .url = base + "/api/reload",
        .headers = {{"content-type", "application/json"}}, .body = "{}"});
    if (!reloaded || reloaded->status != 200)
        die("the pulling node did not reload its settings");
    for (int pid : {pulling.pid(), serving.pid()})
        std::ofstream(fmt::format("/proc/{}/clear_refs", pid)) << "5";
    qlm::http::Request round {.method = "POST", .url = base + "/api/sync/now",
        .headers = {{"content-type", "application/json"}}, .body = "{}"};
    round.options.total_timeout = std::chrono::minutes(5);
    // A round moves 64 MiB by its estimates; more follows in the next rounds, made here at once.
    // What arrived is read from the store: a round asked for while the node's own runs comes after
    // it, and the status shows the counts of the later one only.
    auto const held = [&]() -> std::uint64_t {
        auto const store = qlm::store::open_reader(qlm::config::database_path(paths));
        if (!store)
            die("cannot read the pulling node's store: " + store.error().message());
        std::uint64_t count = 0;
        for (auto const& digest : QLM_MUST(qlm::store::session_digests(*store)))
            count += static_cast<std::uint64_t>(digest.msg_count);
        return count;
    };
    for (int rounds = 0; held() < messages && rounds < 10; ++rounds) {
        auto const ran = qlm::http::send(round);
        if (!ran || ran->status != 200)
            die("the round failed: " + (ran ? ran->body : ran.error().message()));
    }
    if (auto const pulled = held(); pulled != messages)
        die(fmt::format("the rounds pulled {} messages of {}", pulled, messages));
    return {.idle_pull = idle[0],
        .idle_serve = idle[1],
        .peak_pull = qlm::bench::status_kib(pulling.pid(), "VmHWM"),
        .peak_serve = qlm::bench::status_kib(serving.pid(), "VmHWM")};
}

// An empty node pulls every message from one that holds them. With `again`, a second empty node
// does the same from the same serving node: its peak against the first's, and the serving node's
// memory once settled after both against its own before the first.
void memory(
    stdfs::path const& scratch, int chats, std::string const& suffix, bool pull, bool serve, bool again)
{
    auto const made = rows(chats);
    auto const serving_paths = prepare_node(scratch / ("serving" + suffix));
    put_config(serving_paths.account_dir, "node-serving", "");
    {
        auto store = qlm::store::open(qlm::config::database_path(serving_paths), "node-serving");
        if (!store || !qlm::store::apply_sync_batch(*store, made.sessions, made.messages, {}))
            die("cannot fill the serving node's store");
    }
    qlm::bench::Child serving(qlm::bench::node_options(serving_paths.data_root), qlm::bench::node_ready());
    serving.wait_ready();
    auto const first
        = pull_everything(scratch / ("pulling" + suffix), "node-pulling", serving, made.messages.size());
    if (pull)
        qlm::bench::report(
            "sync-memory-pull" + suffix, first.peak_pull, first.idle_pull + ALLOWANCE_KIB, "kB");
    if (serve)
        qlm::bench::report(
            "sync-memory-serve" + suffix, first.peak_serve, first.idle_serve + ALLOWANCE_KIB, "kB");
    if (!again)
        return;
    auto const second = pull_everything(
        scratch / ("pulling-again" + suffix), "node-pulling-again", serving, made.messages.size());
    double const after = qlm::bench::settled_kib({serving.pid()})[0];
    qlm::bench::report("sync-memory-serve-again" + suffix, second.peak_serve, first.peak_serve, "kB");
    qlm::bench::report("sync-memory-serve-after" + suffix, after, first.idle_serve + LEFT_AFTER_KIB, "kB");
}

} // namespace

int main(int argc, char** argv)
{
    qlm::bench::Scratch const scratch_folder("qlm-bench-sync");
    auto const& scratch = scratch_folder.path();
    stdfs::create_directories(scratch);
    if (qlm::bench::selected("sync-manifest", argc, argv))
        manifest(scratch);
    if (qlm::bench::selected("sync-apply", argc, argv))
        apply(scratch);
    // Each measurement by its own name: "sync-memory-serve" begins the names of the others.
    using qlm::bench::measures;
    bool const pull = measures("sync-memory-pull", argc, argv);
    bool const serve = measures("sync-memory-serve", argc, argv);
    bool const again
        = measures("sync-memory-serve-again", argc, argv) || measures("sync-memory-serve-after", argc, argv);
    bool const pull_more = measures("sync-memory-pull-300k", argc, argv);
    bool const serve_more = measures("sync-memory-serve-300k", argc, argv);
    if (pull || serve || again)
        memory(scratch, CHATS, "", pull, serve, again);
    // Three times the messages take no more memory.
    if (pull_more || serve_more)
        memory(scratch, 3 * CHATS, "-300k", pull_more, serve_more, false);
    return 0;
}
