// The chat list through the node against plain SQLite reading the same rows from the same file:
//   chat-list-N  GET /api/sessions of a store holding N chats (10, 1,000 and 10,000), over the same
//                two SELECTs in one read transaction (the marks the list shows beside each chat:
//                shared mirror, shared, home; then the chats), each row read into a struct of
//                strings that takes its chat's marks, and the list written as the same JSON text
//                the node answers (checked byte for byte). One chat in ten is shared, one in fifty
//                is a mirror of a chat shared with the person, one in twenty has a model this
//                computer does not list.
// Both sides are timed over the same number of lists in turns, the node and the baseline on the same
// processors, until the last turns of each agree; the fastest turn of each counts.
#include "core/base/result.hpp"
#include "core/http/http_client.hpp"
#include "core/store/store.hpp"
#include "tools/bench/bench.hpp"
#include "tools/bench/node_child.hpp"
#include "tools/bench/sqlite_columns.hpp"

#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

namespace stdfs = std::filesystem;
namespace store = qlm::store;
using qlm::bench::Child;
using qlm::bench::node_options;
using qlm::bench::node_ready;
using qlm::bench::put;

constexpr char NODE_ID[] = "bench";
constexpr int TURNS = 7;
constexpr int MOST_TURNS = 60;
// The node's processors, and the client's.
constexpr int SERVER_CORES[] = {6, 7};
std::string const SERVER_CORE_LIST = "6,7";
constexpr int CLIENT_CORE = 5;

std::string stamp(int i)
{
    char text[64];
    std::snprintf(text, sizeof text, "2025-%02d-%02dT%02d:%02d:%02d.%03d+00:00", 1 + i % 12, 1 + i % 28,
        i % 24, i % 60, (i / 60) % 60, i % 1000);
    return text;
}

// A store of `count` chats of 20 agents, with the marks described above.
void fill_store(stdfs::path const& file, int count)
{
    auto db = QLM_MUST(store::open(file, NODE_ID));
    std::vector<store::SessionRow> chats;
    for (int i = 0; i < count; ++i) {
        bool const unlisted = i % 20 == 7;
        chats.push_back({"chat-" + std::to_string(i), "agent-" + std::to_string(i % 20), std::nullopt,
            "A chat about item " + std::to_string(i), unlisted ? "gone" : "fake", unlisted ? "old" : "m",
            stamp(i), stamp(i), NODE_ID});
    }
    QLM_MUST(store::apply_sync_batch(db, chats, {}, {}));
    for (int i = 0; i < count; ++i) {
        auto const id = "chat-" + std::to_string(i);
        if (i % 10 == 3)
            QLM_MUST(store::kv_set(db, "shared_of." + id, "share-" + std::to_string(i)));
        if (i % 50 == 11)
            QLM_MUST(store::kv_set(db, "shared_mirror_of." + id, "remote-" + std::to_string(i)));
        if (i % 40 == 27)
            QLM_MUST(store::kv_set(db, "chat.home." + id, NODE_ID));
    }
}

void check(int code, sqlite3* db)
{
    if (code != SQLITE_OK && code != SQLITE_DONE && code != SQLITE_ROW) {
        std::fprintf(stderr, "baseline: %s\n", sqlite3_errmsg(db));
        std::exit(1);
    }
}

using qlm::bench::column;
using qlm::bench::optional_column;

struct RawChat {
    std::string id, agent;
    std::optional<std::string> project;
    std::string title, provider, model, created_at, updated_at, origin_node;
    std::optional<std::string> mirror, shared, home;
};

constexpr char const* PREFIXES[] = {"shared_mirror_of.", "shared_of.", "chat.home."};

// The same file opened by plain SQLite, its two statements prepared once: the marks of every chat
// as ranges of the key's index, then the chats, each given its marks through a hash map.
class Baseline {
public:
    explicit Baseline(stdfs::path const& file)
    {
        check(sqlite3_open_v2(file.c_str(), &m_db, SQLITE_OPEN_READONLY, nullptr), m_db);
        sqlite3_busy_timeout(m_db, 5000);
        m_marks
            = prepare("SELECT k, v FROM kv WHERE (k >= 'shared_mirror_of.' AND k < 'shared_mirror_of/') OR "
                      "(k >= 'shared_of.' AND k < 'shared_of/') OR (k >= 'chat.home.' AND k < 'chat.home/')");
        m_chats = prepare(
            "SELECT id, agent, project, title, provider, model, created_at, updated_at, origin_node "
            "FROM sessions ORDER BY updated_at DESC");
    }
    Baseline(Baseline const&) = delete;
    Baseline& operator=(Baseline const&) = delete;
    ~Baseline()
    {
        sqlite3_finalize(m_marks);
        sqlite3_finalize(m_chats);
        sqlite3_close(m_db);
    }

    // The chats read and written as JSON; the text is the answer's.
    std::string const& list()
    {
        check(sqlite3_exec(m_db, "BEGIN", nullptr, nullptr, nullptr), m_db);
        std::unordered_map<std::string, std::string> marks[3];
        while (sqlite3_step(m_marks) == SQLITE_ROW) {
            auto key = column(m_marks, 0);
            for (int i = 0; i < 3; ++i)
                if (key.starts_with(PREFIXES[i]))
                    marks[i].emplace(key.substr(std::strlen(PREFIXES[i])), column(m_marks, 1));
        }
        sqlite3_reset(m_marks);
        auto mark = [&](int i, std::string const& id) -> std::optional<std::string> {
            auto found = marks[i].find(id);
            return found == marks[i].end() ? std::nullopt : std::optional<std::string>(found->second);
        };
        std::vector<RawChat> out;
        while (sqlite3_step(m_chats) == SQLITE_ROW) {
            auto id = column(m_chats, 0);
            out.push_back({id, column(m_chats, 1), optional_column(m_chats, 2), column(m_chats, 3),
                column(m_chats, 4), column(m_chats, 5), column(m_chats, 6), column(m_chats, 7),
                column(m_chats, 8), mark(0, id), mark(1, id), mark(2, id)});
        }
        sqlite3_reset(m_chats);
        check(sqlite3_exec(m_db, "COMMIT", nullptr, nullptr, nullptr), m_db);
        write_json(out);
        return m_json;
    }

private:
    void write_string(std::string const& text)
    {
        m_json += '"';
        for (char c : text) {
            if (c == '"' || c == '\\') {
                m_json += '\\';
                m_json += c;
            } else if (static_cast<unsigned char>(c) < 0x20) {
                char escaped[8];
                std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(c));
                m_json += escaped;
            } else {
                m_json += c;
            }
        }
        m_json += '"';
    }

    // A stored time in the store's form as the answer writes it: "+00:00" as "Z", and a fraction
    // of 3, 6 or 9 digits with its trailing groups of "000" left out.
    void write_time(std::string const& text)
    {
        constexpr std::size_t WHOLE = 19; // "2025-03-01T09:15:02"
        std::string_view time(text.data(), text.size() - 6);
        while (time.size() > WHOLE + 1 && time.ends_with("000"))
            time.remove_suffix(3);
        if (time.size() == WHOLE + 1)
            time.remove_suffix(1);
        m_json += '"';
        m_json += time;
        m_json += "Z\"";
    }

    // The chats this computer lists (no mirrors), with the members the node writes; none of them
    // has a home, for this computer is the home of every chat that names one.
    void write_json(std::vector<RawChat> const& chats)
    {
        m_json.clear();
        m_json += '[';
        bool first = true;
        for (auto const& chat : chats) {
            if (chat.mirror && !chat.mirror->empty())
                continue;
            if (!first)
                m_json += ',';
            first = false;
            m_json += "{\"id\":";
            write_string(chat.id);
            m_json += ",\"agent\":";
            write_string(chat.agent);
            m_json += ",\"project\":";
            if (chat.project)
                write_string(*chat.project);
            else
                m_json += "null";
            m_json += ",\"title\":";
            write_string(chat.title);
            m_json += ",\"model\":{\"provider\":";
            write_string(chat.provider);
            m_json += ",\"model\":";
            write_string(chat.model);
            m_json += "},\"created_at\":";
            write_time(chat.created_at);
            m_json += ",\"updated_at\":";
            write_time(chat.updated_at);
            if (chat.shared && !chat.shared->empty()) {
                m_json += ",\"shared\":";
                write_string(*chat.shared);
            }
            m_json += '}';
        }
        m_json += ']';
    }

    sqlite3_stmt* prepare(char const* sql)
    {
        sqlite3_stmt* statement = nullptr;
        check(sqlite3_prepare_v3(m_db, sql, -1, SQLITE_PREPARE_PERSISTENT, &statement, nullptr), m_db);
        return statement;
    }

    sqlite3* m_db = nullptr;
    sqlite3_stmt* m_marks = nullptr;
    sqlite3_stmt* m_chats = nullptr;
    std::string m_json;
};

void bench_size(int count, int argc, char** argv)
{
    auto const name = "chat-list-" + std::to_string(count);
    if (!qlm::bench::selected(name, argc, argv))
        return;
    qlm::bench::Scratch const scratch("qlm-bench-chat-list");
    auto const root = scratch.path() / "data";
    auto const account = root / "accounts" / "guest";
    put(account / "config.toml",
        std::string("[node]\nid = \"") + NODE_ID
            + "\"\nname = \"Bench\"\n[server]\nbind = \"127.0.0.1\"\nport = 0\n"
              "[providers.fake]\nkind = \"openai_compat\"\nbase_url = \"http://127.0.0.1:9/v1\"\n"
              "locality = \"cloud\"\nmodels = [\"m\"]\n");
    put(root / "logs", "a file where the log folder would go\n");
    fill_store(account / "koltrane.db", count);

    {
        Child node(qlm::bench::pinned(node_options(root), SERVER_CORE_LIST), node_ready());
        node.wait_ready();
        Baseline baseline(account / "koltrane.db");
        qlm::http::Request request {
            .url = "http://127.0.0.1:" + std::to_string(node.port()) + "/api/sessions"};
        request.options
            = {.connect_timeout = std::chrono::seconds(10), .total_timeout = std::chrono::seconds(60)};
        // Enough lists per turn that a turn takes some milliseconds on either side.
        int const lists = std::max(1, 2000 / count);
        auto ours_list = [&] {
            auto answer = QLM_MUST(qlm::http::send(request));
            if (answer.status != 200) {
                std::fprintf(stderr, "GET /api/sessions: %d %s\n", answer.status, answer.body.c_str());
                std::exit(1);
            }
            return std::move(answer.body);
        };
        if (auto const node_text = ours_list(), baseline_text = baseline.list(); node_text != baseline_text) {
            auto const at = static_cast<std::size_t>(
                std::ranges::mismatch(node_text, baseline_text).in1 - node_text.begin());
            auto const from = at < 40 ? 0 : at - 40;
            std::printf("%s: FAILED: the baseline's JSON is not the node's answer; from byte %zu the node "
                        "writes %s and the baseline %s\n",
                name.c_str(), from, node_text.substr(from, 80).c_str(), baseline_text.substr(from, 80).c_str());
            std::fflush(stdout);
            qlm::bench::failed_at_exit.failed = true;
            return;
        }
        // The sides take turns: ours asked from the client's processor, the baseline run on the
        // node's own processors, as the node's side of the work is. A side whose last turns still
        // swing by more than a quarter is measured on; the fastest turn of each counts.
        std::vector<double> ours_turns;
        std::vector<double> theirs_turns;
        auto steady = [](std::vector<double> const& turns) {
            auto last = std::vector<double>(turns.end() - TURNS, turns.end());
            return *std::ranges::max_element(last) <= 1.25 * *std::ranges::min_element(last);
        };
        while (ours_turns.size() < static_cast<std::size_t>(MOST_TURNS)
            && (ours_turns.size() < static_cast<std::size_t>(TURNS) || !steady(ours_turns)
                || !steady(theirs_turns))) {
            qlm::bench::pin_to({CLIENT_CORE});
            ours_turns.push_back(qlm::bench::best_seconds(1, [&] {
                for (int i = 0; i < lists; ++i)
                    ours_list();
            }));
            qlm::bench::pin_to({SERVER_CORES[0]});
            theirs_turns.push_back(qlm::bench::best_seconds(1, [&] {
                for (int i = 0; i < lists; ++i)
                    baseline.list();
            }));
        }
        double const ours = *std::ranges::min_element(ours_turns);
        double const theirs = *std::ranges::min_element(theirs_turns);
        // The spread of each side, for a reader to judge the figure by.
        std::fprintf(stderr, "%s: %zu turns; ours %.4g to %.4g ms, baseline %.4g to %.4g ms per list\n",
            name.c_str(), ours_turns.size(), ours * 1000 / lists,
            *std::ranges::max_element(ours_turns) * 1000 / lists, theirs * 1000 / lists,
            *std::ranges::max_element(theirs_turns) * 1000 / lists);
        qlm::bench::report(name, ours * 1000 / lists, theirs * 1000 / lists, "ms per list");
    }
}

} // namespace

int main(int argc, char** argv)
{
    for (int count : {10, 1000, 10000})
        bench_size(count, argc, argv);
    return 0;
}
