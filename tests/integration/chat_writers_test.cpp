// Two writers of one chat at once, through a running node: every pair of them, many rounds, each
// round on a chat of its own. What either answered 200 is in the chat as it ends (brought back from
// the bin when it went there), what was refused names the chat's absence and left nothing, a chat
// deleted for good is in the bin no more, and no chat is kept twice or comes back empty.

#include "core/json/json.hpp"
#include "tests/fakes/fake_http_server.hpp"
#include "tests/integration/running_node.hpp"
#include "tests/support/scratch.hpp"
#include "tests/support/sqlite_raw.hpp"
#include "tests/support/wait_until.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <functional>
#include <latch>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace chat_writers_test {

namespace {

using namespace qlm;
using test_support::put;
using test_support::RunningNode;
using test_support::TempDir;
namespace stdfs = std::filesystem;

constexpr std::size_t ROUNDS = 20;
// The most changes one writer makes in a round.
constexpr std::size_t MOST_CHANGES = 60;
// The size of each round's chat.
constexpr int HISTORY = 100;
constexpr int FILES = 10;

std::string reply_text(std::string const& text)
{
    auto const piece = json::Object {
        {"choices", json::Array {json::Object {{"delta", json::Object {{"content", text}}}, {"index", 0}}}}};
    return "data: " + json::to_string(json::Value(piece)) + "\n\ndata: [DONE]\n\n";
}

json::Value parsed(http::Response const& response)
{
    return json::parse(response.body).value_or(json::Value());
}

std::string text_of(json::Value const& value, std::string_view member)
{
    auto const* found = value.find(member);
    return found && found->is_string() ? std::string(*found->as_string()) : std::string();
}

// One round's chat and what its writers need to know of it.
struct Round {
    std::string tag; // unique to the pair and the round
    std::string chat;
    std::string seed; // the text of the chat's first message
    std::string item; // the bin item that holds the chat, for a restore
};

struct Answer {
    int status = 0;
    std::string error;
    std::string summary; // a delete's: empty when it found no chat to move to the bin
};

enum class Writer { trash, forever, rename, move, model, upload, send, restore };

std::string_view name_of(Writer writer)
{
    switch (writer) {
    case Writer::trash: return "trash";
    case Writer::forever: return "delete for good";
    case Writer::rename: return "rename";
    case Writer::move: return "move";
    case Writer::model: return "model";
    case Writer::upload: return "upload";
    case Writer::send: return "send";
    case Writer::restore: return "restore";
    }
    return "?";
}

// The writers that change the chat and stay with it, as opposed to those that take it away or
// bring it back. Each of them writes again and again, a new change each time, until it is refused:
// so some of its changes fall in the middle of the other writer's.
bool changes(Writer writer)
{
    return writer != Writer::trash && writer != Writer::forever && writer != Writer::restore;
}

// What a writer answers when it comes after the chat went.
std::string_view gone_text(Writer writer)
{
    switch (writer) {
    case Writer::trash: return "no such chat";
    case Writer::move: return "That chat was not found.";
    default: return "no such session";
    }
}

class ChatWriters : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_provider.on("POST", "/v1/chat/completions").stream(200, {reply_text("Noted.")});
        put(account() / "config.toml",
            "[node]\nid = \"node-test\"\nname = \"Test node\"\n[server]\nbind = \"127.0.0.1\"\nport = 0\n"
            "require_auth = false\n[media]\ndefaults_fixed = true\n[providers.fake]\nkind = "
            "\"openai_compat\"\n"
            "base_url = \""
                + m_provider.url("/v1") + "\"\nlocality = \"cloud\"\nmodels = [\"m\", \"m2\"]\n");
        m_node.emplace(m_dir.path() / "data");
        ASSERT_TRUE(m_node->wait_listening()) << m_node->log();
        for (auto const* agent : {R"({"slug":"maya","spec":{"name":"Maya","default_model":"fake/m"}})",
                 R"({"slug":"bo","spec":{"name":"Bo","default_model":"fake/m"}})"})
            ASSERT_EQ(call("POST", "/api/agents", agent).status, 200);
    }

    stdfs::path account() const { return m_dir.path() / "data" / "accounts" / "guest"; }

    http::Response call(std::string method, std::string const& path, std::string body = {},
        std::optional<std::string> file_name = std::nullopt) const
    {
        http::Headers headers;
        if (file_name)
            headers.add("x-filename", *file_name);
        else if (!body.empty())
            headers.add("content-type", "application/json");
        return m_node->request(std::move(method), path, std::move(headers), std::move(body));
    }

    // The rounds' chats, each of Maya's with a long history and a folder of files, made before
    // any round runs: the messages are written straight into the node's database in one
    // transaction, the files into the chats' folders. The larger a chat, the longer its move to
    // the bin takes, and the more often another writer comes in the middle of it.
    std::vector<Round> new_rounds(std::vector<std::string> const& tags) const
    {
        std::vector<Round> rounds;
        std::string insert = "BEGIN IMMEDIATE;";
        for (auto const& tag : tags) {
            auto& round
                = rounds.emplace_back(Round {.tag = tag, .chat = {}, .seed = "Seed " + tag, .item = {}});
            auto const made = call("POST", "/api/sessions",
                json::to_string(json::Object {{"agent", "maya"}, {"title", "Chat " + tag}}));
            EXPECT_EQ(made.status, 200) << made.body;
            round.chat = text_of(parsed(made), "id");
            for (int n = 0; n < HISTORY; ++n) {
                auto const content = n == 0 ? round.seed : fmt::format("Earlier message {} of {}", n, tag);
                insert += fmt::format("INSERT INTO messages(id, session_id, role, content, kind, created_at, "
                                      "origin_node) VALUES ('{}-{}', '{}', 'user', '{}', 'text', "
                                      "'2025-01-01T00:00:{:02}.{:03}+00:00', 'node-test');",
                    round.chat, n, round.chat, content, n / 1000, n % 1000);
            }
            for (int n = 0; n < FILES; ++n)
                put(account() / "sessions" / round.chat / "files" / fmt::format("earlier-{}.txt", n), tag);
        }
        test_support::RawDb(account() / "koltrane.db").exec(insert + "COMMIT;");
        return rounds;
    }

    // The bin's items as their item.json files hold them (those that do not parse left out), with
    // their folders' names.
    struct BinItem {
        std::string id;
        std::string name;
        std::vector<std::string> chats;
    };
    std::vector<BinItem> bin() const
    {
        std::vector<BinItem> items;
        std::error_code error;
        for (stdfs::directory_iterator it(account() / "trash", error), end; !error && it != end;
             it.increment(error)) {
            auto const item = json::parse(test_support::get(it->path() / "item.json"));
            if (!item)
                continue;
            auto& kept = items.emplace_back(
                BinItem {.id = it->path().filename().string(), .name = text_of(*item, "name"), .chats = {}});
            if (auto const* chats = item->find("chats"); chats && chats->is_array())
                for (auto const& held : *chats->as_array())
                    kept.chats.push_back(held.is_string() ? std::string(*held.as_string()) : std::string());
        }
        return items;
    }

    // The bin items (their ids) that list the chat.
    std::vector<std::string> items_holding(std::string const& chat) const
    {
        std::vector<std::string> items;
        for (auto const& item : bin())
            if (std::ranges::find(item.chats, chat) != item.chats.end())
                items.push_back(item.id);
        return items;
    }

    // The bin items named as the round's chat was named at one time, with the number of chats
    // each holds.
    std::vector<std::size_t> items_named(std::string const& tag) const
    {
        std::vector<std::size_t> items;
        for (auto const& item : bin())
            if (item.name == "Chat " + tag || item.name.starts_with("Renamed " + tag + " "))
                items.push_back(item.chats.size());
        return items;
    }

    // The chats that hold the round's first message.
    std::vector<std::string> chats_with(std::string const& seed) const
    {
        test_support::RawDb raw(account() / "koltrane.db");
        std::vector<std::string> chats;
        for (auto const& row : raw.rows("SELECT session_id FROM messages WHERE content = '" + seed + "'"))
            chats.push_back(row[0].value_or(""));
        return chats;
    }

    // The writer's k-th change of the round's chat.
    Answer write(Writer writer, Round const& round, int k) const
    {
        auto const chat = "/api/sessions/" + round.chat;
        auto const mark = fmt::format("{} {}", round.tag, k);
        http::Response answer;
        switch (writer) {
        case Writer::trash: answer = call("DELETE", chat); break;
        case Writer::forever: answer = call("DELETE", chat + "?forever=true"); break;
        case Writer::rename:
            answer
                = call("POST", chat + "/title", json::to_string(json::Object {{"title", "Renamed " + mark}}));
            break;
        case Writer::move:
            answer = call("POST", chat + "/move", json::to_string(json::Object {{"agent", agent_of(k)}}));
            break;
        case Writer::model:
            answer = call(
                "POST", chat + "/model", json::to_string(json::Object {{"model", "fake/" + model_of(k)}}));
            break;
        case Writer::upload:
            answer = call("POST", chat + "/files", "bytes " + mark, file_of(round, k));
            break;
        case Writer::send:
            answer = call("POST", chat + "/send", json::to_string(json::Object {{"text", "Sent " + mark}}));
            break;
        case Writer::restore: answer = call("POST", "/api/trash/" + round.item + "/restore"); break;
        }
        auto const body = parsed(answer);
        return Answer {
            .status = answer.status, .error = text_of(body, "error"), .summary = text_of(body, "summary")};
    }

    // One call of a writer that takes the chat away or brings it back; those that change it call
    // until they are refused. A delete for good is sent twice, the second once the first is
    // answered, so that one of them comes after a move to the bin about as often as before it.
    std::vector<Answer> writes(Writer writer, Round const& round) const
    {
        std::vector<Answer> answers;
        auto const more = [&] {
            if (writer == Writer::forever)
                return answers.size() < 2;
            return changes(writer) && answers.back().status == 200 && answers.size() < MOST_CHANGES;
        };
        do
            answers.push_back(write(writer, round, static_cast<int>(answers.size())));
        while (more());
        return answers;
    }

    static std::string agent_of(int k) { return k % 2 == 0 ? "bo" : "maya"; }
    static std::string model_of(int k) { return k % 2 == 0 ? "m2" : "m"; }
    static std::string file_of(Round const& round, int k)
    {
        return fmt::format("up-{}-{}.txt", round.tag, k);
    }

    // That the chat as it ends holds exactly the changes of the writer that were answered 200: the
    // last of them where each replaces the one before, every one where each adds.
    void check_changes(
        Writer writer, Round const& round, std::vector<Answer> const& answers, std::string const& chat) const
    {
        SCOPED_TRACE(name_of(writer));
        int const kept = static_cast<int>(std::ranges::count(answers, 200, &Answer::status));
        int const last = kept - 1;
        auto const row = parsed(call("GET", "/api/sessions/" + chat));
        switch (writer) {
        case Writer::rename:
            EXPECT_EQ(text_of(row, "title"),
                last < 0 ? "Chat " + round.tag : fmt::format("Renamed {} {}", round.tag, last));
            break;
        case Writer::move: EXPECT_EQ(text_of(row, "agent"), last < 0 ? "maya" : agent_of(last)); break;
        case Writer::model: EXPECT_EQ(text_of(row["model"], "model"), last < 0 ? "m" : model_of(last)); break;
        case Writer::upload:
            for (int k = 0; k < static_cast<int>(answers.size()); ++k) {
                auto const file = call("GET", "/api/sessions/" + chat + "/files/" + file_of(round, k));
                if (k < kept)
                    EXPECT_EQ(file.body, fmt::format("bytes {} {}", round.tag, k))
                        << "an upload answered 200 is lost";
                else
                    EXPECT_EQ(file.status, 404) << "a refused upload was kept";
            }
            break;
        case Writer::send: {
            auto const messages = call("GET", "/api/sessions/" + chat + "/messages").body;
            for (int k = 0; k < static_cast<int>(answers.size()); ++k) {
                bool const there
                    = messages.find(fmt::format("\"Sent {} {}\"", round.tag, k)) != std::string::npos;
                EXPECT_EQ(there, k < kept)
                    << (k < kept ? "a message answered 200 is lost" : "a refused message was kept");
            }
            break;
        }
        default: break;
        }
    }

    void check_round(Writer first, Writer second, Round const& round, std::vector<Answer> const& of_first,
        std::vector<Answer> const& of_second) const
    {
        std::map<Writer, std::vector<Answer>> answers;
        answers[first] = of_first;
        answers[second].insert(answers[second].end(), of_second.begin(), of_second.end());
        auto const answered = [&](Writer writer) {
            return std::ranges::any_of(answers[writer], [](Answer const& x) { return x.status == 200; });
        };
        for (auto const& [writer, of_writer] : answers) {
            for (auto const& answer : of_writer) {
                SCOPED_TRACE(name_of(writer));
                if (answer.status == 200)
                    continue;
                EXPECT_EQ(answer.status, 400);
                // A restore refused is one whose item a delete for good took first.
                if (writer == Writer::restore) {
                    EXPECT_TRUE(answered(Writer::forever)) << answer.error;
                } else {
                    EXPECT_EQ(answer.error, gone_text(writer));
                }
            }
        }
        // A move to the bin that came after a delete for good found no chat, and says so with an
        // empty summary.
        bool const trashed = std::ranges::any_of(
            answers[Writer::trash], [](Answer const& x) { return x.status == 200 && !x.summary.empty(); });
        bool const deleted = answered(Writer::forever);
        bool const restored = answered(Writer::restore);
        bool const still_here = call("GET", "/api/sessions/" + round.chat).status == 200;
        auto const in_bin = items_holding(round.chat);
        if (answered(Writer::trash) || deleted) {
            EXPECT_FALSE(still_here) << "a chat answered deleted is still listed";
        }
        if (deleted) {
            EXPECT_TRUE(in_bin.empty()) << "a chat deleted for good is in the bin";
            if (!restored) {
                EXPECT_TRUE(chats_with(round.seed).empty()) << "a chat deleted for good kept its messages";
            }
        }
        if (trashed && !deleted) {
            EXPECT_EQ(in_bin.size(), 1U) << "a chat moved to the bin once is held by one item";
        }
        for (auto const held : items_named(round.tag)) {
            EXPECT_NE(held, 0U) << "an item of the chat that holds no chat is in the bin";
        }
        if (trashed) {
            EXPECT_FALSE(stdfs::exists(account() / "sessions" / round.chat))
                << "something was written under the id of a chat in the bin";
        }

        // Where the chat is now: here, or back from the bin.
        for (auto const& item : in_bin) {
            auto const back = call("POST", "/api/trash/" + item + "/restore");
            EXPECT_EQ(back.status, 200) << back.body;
        }
        auto const holders = chats_with(round.seed);
        EXPECT_LE(holders.size(), 1U) << "the chat is kept twice";
        if (!still_here && in_bin.empty() && !restored)
            return;
        ASSERT_EQ(holders.size(), 1U) << "the chat came back without its messages";
        // Its own messages, and those of each send answered 200 with the reply, when the reply
        // was stored before the chat went.
        auto const sent = answers.contains(Writer::send) ? count_kept(answers[Writer::send]) : 0;
        auto const rows = chat_rows(holders.front());
        EXPECT_GE(rows, HISTORY + sent) << "the chat came back with fewer messages than it had";
        EXPECT_LE(rows, HISTORY + 2 * sent) << "the chat came back with messages it never had";
        for (auto const& [writer, of_writer] : answers)
            if (changes(writer))
                check_changes(writer, round, of_writer, holders.front());
    }

    static int count_kept(std::vector<Answer> const& answers)
    {
        return static_cast<int>(std::ranges::count(answers, 200, &Answer::status));
    }

    // The messages of a chat, as the node's database holds them.
    int chat_rows(std::string const& chat) const
    {
        test_support::RawDb raw(account() / "koltrane.db");
        return std::stoi(raw.text("SELECT count(*) FROM messages WHERE session_id = '" + chat + "'"));
    }

    fakes::FakeHttpServer m_provider;
    TempDir m_dir;
    std::optional<RunningNode> m_node;
};

struct Pair {
    Writer first;
    Writer second;
    // The second begins once the first has made the chat's item in the bin: in the middle of
    // the move, which the second's own requests seldom reach when both begin together.
    bool in_the_middle = false;
};

TEST_F(ChatWriters, SlowTwoWritersOfOneChatAtOnceKeepWhatEitherAnswered)
{
    using enum Writer;
    // The restores bring back a chat moved to the bin before the round, while the other writer
    // aims at the id it had.
    Pair const pairs[] = {
        {trash, forever},
        {trash, forever, true},
        {trash, rename},
        {trash, move},
        {trash, model},
        {trash, upload},
        {trash, send},
        {trash, trash},
        {forever, rename},
        {forever, upload},
        {forever, send},
        {restore, rename},
        {restore, upload},
        {restore, forever},
    };
    std::vector<std::string> tags;
    for (std::size_t p = 0; p < std::size(pairs); ++p)
        for (std::size_t n = 0; n < ROUNDS; ++n)
            tags.push_back(fmt::format("{}-{}", p, n));
    auto rounds = new_rounds(tags);
    std::vector<std::thread> threads;
    for (std::size_t p = 0; p < std::size(pairs); ++p) {
        threads.emplace_back([&, p] {
            auto const [first, second, in_the_middle] = pairs[p];
            for (std::size_t n = 0; n < ROUNDS; ++n) {
                SCOPED_TRACE(fmt::format("{} during {}{}, round {}", name_of(second), name_of(first),
                    in_the_middle ? ", from its middle" : "", n));
                auto& round = rounds[p * ROUNDS + n];
                if (first == restore) {
                    ASSERT_EQ(call("DELETE", "/api/sessions/" + round.chat).status, 200);
                    auto const items = items_holding(round.chat);
                    ASSERT_EQ(items.size(), 1U);
                    round.item = items.front();
                }
                std::vector<Answer> of_first, of_second;
                std::latch both(2);
                std::thread other([&] {
                    both.arrive_and_wait();
                    if (in_the_middle) {
                        EXPECT_TRUE(
                            test_support::wait_until([&] { return !items_named(round.tag).empty(); }));
                    }
                    of_second = writes(second, round);
                });
                both.arrive_and_wait();
                of_first = writes(first, round);
                other.join();
                check_round(first, second, round, of_first, of_second);
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
}

} // namespace
} // namespace chat_writers_test
