/*
 * Drives real engines, built from config files in a temporary directory, through building bundles,
 * applying them, whole sync rounds and the relay steps, then checks the store, the account files,
 * the sync state and the relay's request log. Stores are seeded through apply_sync_batch before a
 * bundle is built from them. Paired engines share one team key, so a test can seal bodies itself,
 * and one engine can open what another left on the fake relay. Direct connections are made to fail
 * by giving peers port 1 on the loopback address. Where a test locks a sync_state mutex, no round
 * of that engine runs until the lock is gone.
 */
#include "core/base/encoding.hpp"
#include "core/base/time.hpp"
#include "core/engine/engine.hpp"
#include "core/live/live.hpp"
#include "core/store/store.hpp"
#include "core/sync/round/round.hpp"
#include "core/sync/sync.hpp"
#include "tests/fakes/fake_relay.hpp"
#include "tests/support/scratch.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <mutex>

namespace qlm::sync {
namespace {

using test_support::put;

// Goes into the secrets of each paired engine, so key_of gives the same key whichever engine it is
// asked about.
constexpr char KEY_HEX[] = "202122232425262728292a2b2c2d2e2f303132333435363738393a3b3c3d3e3f";

// Each test gets a fresh fixture and with it an empty directory. Engines within one test are kept
// apart by their node id alone.
class EngineTest : public testing::Test {
protected:
    // The account lives under a directory named after the id, so a second call with the same id
    // writes over the first config.toml and shares its store directory. The sync text is appended
    // after the [node] table and has to open with a table header of its own, or its keys would
    // land in [node]. A failed create is recorded as a test failure and gives null.
    engine::SharedEngine make(std::string const& sync = "", bool paired = true, std::string const& id = "node-me")
    {
        config::DataPaths paths {m_dir.path() / id / "accounts" / "a", m_dir.path() / id};
        put(paths.account_dir / "config.toml", "[node]\nid = \"" + id + "\"\nname = \"Me\"\n" + sync);
        // With paired false no secrets file is written, which is how a test gets an engine without
        // a team key.
        if (paired)
            put(paths.account_dir / "secrets.toml", std::string("sync_team_key = \"") + KEY_HEX + "\"\n");
        auto made = engine::create(paths);
        EXPECT_TRUE(made) << made.error().full_text();
        return made ? *made : nullptr;
    }

    // Everything but the id is fixed, so two rows made from the same id compare equal and can be
    // checked against what comes back from a store or a bundle.
    static records::SessionRow chat(std::string id)
    {
        return {std::move(id), "maya", std::nullopt, "T", "p", "m", "2026-01-01T00:00:00Z", "2026-01-01T00:00:00Z", "n"};
    }

    // Carries the session row alone: no messages, no sender and no files.
    static records::Bundle one_chat(std::string id)
    {
        records::Bundle bundle;
        bundle.sessions = {chat(std::move(id))};
        return bundle;
    }

    // The number becomes both the id's suffix and the last digit of the seconds, so it must stay
    // within 0 to 9 for the time to be well formed. For example, message("c1", 2) has the id c1-2
    // and the time 00:00:02.
    static records::MessageRow message(std::string const& chat_id, int n, std::string content = "hello")
    {
        return {chat_id + "-" + std::to_string(n), chat_id, "user", std::move(content), std::nullopt, "text", std::nullopt,
            "2026-01-01T00:00:0" + std::to_string(n) + "Z", "n"};
    }

    // Holds the account directories of all engines a test makes.
    test_support::TempDir m_dir;
};

// Checks the size limit twice over: by what a bundle contains, and by the rest that
// build_bundle_text reports for a later one.
TEST_F(EngineTest, ABundleTakesWholeChatsUntilItsLimit)
{
    auto const engine = make();
    std::vector<records::SessionRow> const chats {chat("c1"), chat("c2"), chat("c3")};
    std::vector<records::MessageRow> messages;
    // Three messages of 1000 characters for each chat make the messages outweigh the session rows,
    // so a limit can fall between two chats.
    for (auto const* id : {"c1", "c2", "c3"}) {
        for (int n = 0; n < 3; ++n)
            messages.push_back(message(id, n, std::string(1000, 'x')));
    }
    ASSERT_TRUE(store::apply_sync_batch(engine->store, chats, messages, {}));
    records::PullRequest request;
    // The store has no chat called missing. It is passed over without an error, which is why two
    // sessions are expected for three ids.
    request.sessions = {"c1", "missing", "c2"};
    request.messages_for = {"c1", "c2", "c3"};
    auto const whole = build_bundle(*engine, request);
    ASSERT_TRUE(whole) << whole.error().message();
    EXPECT_EQ(whole->sessions.size(), 2U);
    EXPECT_EQ(whole->messages.size(), 9U);
    ASSERT_TRUE(whole->from);
    EXPECT_EQ(whole->from->id, "node-me");

    // Room for the two rows and one chat's messages: the others wait, never half a chat.
    auto const limited = build_bundle(*engine, request, 2 * 300 + 3 * 1200);
    // The limit is 600 + 3600 = 4200 bytes. The two rows and c1's three messages, a little over
    // 3000 bytes, fit; c2's three would bring the content alone to 6000, so c2 and c3 are left out
    // whole.
    ASSERT_TRUE(limited) << limited.error().message();
    EXPECT_EQ(limited->sessions.size(), 2U);
    ASSERT_EQ(limited->messages.size(), 3U);
    EXPECT_EQ(limited->messages[0].session_id, "c1");
    // The first entry always goes, whatever the limit.
    auto const tiny = build_bundle(*engine, request, 1);
    // One byte is less than any row, yet c1's row is sent. Without this rule an entry larger than
    // the limit could never leave, and asking again for the rest would make no progress.
    ASSERT_TRUE(tiny);
    EXPECT_EQ(tiny->sessions.size(), 1U);
    EXPECT_TRUE(tiny->messages.empty());

    // What each left for a later bundle: what it did not reach, never an id the store lacks.
    put(engine->paths.account_dir / "agents" / "ada" / "a.md", "a");
    put(engine->paths.account_dir / "agents" / "ada" / "b.md", "b");
    using Ids = std::vector<std::string>;
    // The rest fields hold what must be asked for again, in the order of the request; limit is in
    // bytes.
    struct Case {
        char const* name;
        Ids files;
        std::uint64_t limit;
        Ids rest_files, rest_sessions, rest_messages_for;
    };
    // The cases show the order in which a bundle is filled: files, then session rows, then
    // messages. With a limit of 1 and two files, a.md uses up the bundle, so b.md and all the
    // chats remain. The id missing appears in no rest, even where the bundle ended before reaching
    // the sessions; otherwise a caller repeating the rest would ask for it for ever.
    for (auto const& c : std::initializer_list<Case> {
             {"all", {}, BUNDLE_LIMIT, {}, {}, {}},
             {"two rows and a chat", {}, 2 * 300 + 3 * 1200, {}, {}, {"c2", "c3"}},
             {"one row", {}, 1, {}, {"c2"}, {"c1", "c2", "c3"}},
             {"one file", {"agents/ada/a.md", "agents/ada/b.md"}, 1, {"agents/ada/b.md"}, {"c1", "c2"},
                 {"c1", "c2", "c3"}},
         }) {
        auto asked = request;
        asked.files = c.files;
        auto const built = build_bundle_text(*engine, asked, c.limit);
        ASSERT_TRUE(built) << c.name << ": " << built.error().message();
        EXPECT_EQ(built->rest.files, c.rest_files) << c.name;
        EXPECT_EQ(built->rest.sessions, c.rest_sessions) << c.name;
        EXPECT_EQ(built->rest.messages_for, c.rest_messages_for) << c.name;
        // The count covers files written into this bundle: two asked for and one left gives 1.
        EXPECT_EQ(built->files, c.files.size() - c.rest_files.size()) << c.name;
    }
}

// Follows the change stamp through an empty bundle, a new one and a repeated one, then checks how
// far a broken bundle gets.
TEST_F(EngineTest, ApplyingTellsTheInterfaceOnlyWhenSomethingCameIn)
{
    auto const engine = make();
    // Taken as a baseline, since the stamp belongs to no engine and need not start at zero.
    auto const before = live::change_stamp();
    auto const empty = apply_bundle(*engine, {});
    ASSERT_TRUE(empty) << empty.error().message();
    // The report counts files, sessions and messages, in that order.
    EXPECT_EQ(*empty, (records::ApplyReport {0, 0, 0}));
    EXPECT_EQ(live::change_stamp(), before);

    records::Bundle bundle;
    bundle.sessions = {chat("c1")};
    // No session called nowhere exists in the store or the bundle, so its message is dropped and
    // not counted: the report shows one message, not two, and the call still succeeds.
    bundle.messages = {message("c1", 1), message("nowhere", 1)};
    auto const applied = apply_bundle(*engine, bundle);
    ASSERT_TRUE(applied) << applied.error().message();
    EXPECT_EQ(*applied, (records::ApplyReport {0, 1, 1}));
    // The stamp moves by one for the whole bundle, not once for each row taken in.
    EXPECT_EQ(live::change_stamp(), before + 1);
    // The same bundle again changes nothing.
    EXPECT_EQ(*apply_bundle(*engine, bundle), (records::ApplyReport {0, 0, 0}));
    EXPECT_EQ(live::change_stamp(), before + 1);

    // Bad base64 in the third of five files: the files before it stay, the rows are not stored.
    records::Bundle broken;
    for (int n = 1; n <= 5; ++n)
        broken.files.push_back({"agents/ada/" + std::to_string(n) + ".md", 1, encoding::base64_encode("x")});
    // Index 2 is the file 3.md, so 1.md and 2.md are decoded and written before the failure.
    broken.files[2].content_b64 = "!!";
    broken.sessions = {chat("c9")};
    EXPECT_FALSE(apply_bundle(*engine, broken));
    EXPECT_TRUE(std::filesystem::exists(engine->paths.account_dir / "agents" / "ada" / "2.md"));
    EXPECT_FALSE(std::filesystem::exists(engine->paths.account_dir / "agents" / "ada" / "3.md"));
    // Files are handled before rows, so an error among the files returns before c9 reaches the
    // store. Applying the same bundle later, once mended, can still complete it.
    EXPECT_TRUE(QLM_MUST(store::export_session(engine->store, std::vector<std::string> {"c9"})).empty());
}

// Builds a bundle straight to text, reads it back and encodes it again, to hold the two ways of
// writing a record to the same bytes.
TEST_F(EngineTest, ABundleIsWrittenAsTheWireWritesItsRecord)
{
    auto const engine = make();
    std::vector<records::SessionRow> const chats {chat("c1"), chat("c2")};
    std::vector<records::MessageRow> const messages {message("c1", 1, "a \"quoted\" line\n"), message("c2", 2)};
    ASSERT_TRUE(store::apply_sync_batch(engine->store, chats, messages, {}));
    // Leaves a tombstone and removes c2's messages. The request below still names c2 in
    // messages_for, and just c1's message comes back.
    ASSERT_TRUE(store::delete_session(engine->store, "c2"));
    put(engine->paths.account_dir / "agents" / "ada" / "notes.md", "notes");
    records::PullRequest request;
    request.files = {"agents/ada/notes.md"};
    request.sessions = {"c1"};
    request.messages_for = {"c1", "c2"};
    auto const text = build_bundle_text(*engine, request);
    ASSERT_TRUE(text) << text.error().message();
    auto const read = records::bundle_from_json(text->text);
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_EQ(read->files.size(), 1U);
    EXPECT_EQ(read->sessions, std::vector<records::SessionRow> {chat("c1")});
    EXPECT_EQ(read->messages, std::vector<records::MessageRow> {messages[0]});
    // The deletion travels although the request did not name it.
    ASSERT_EQ(read->tombstones.size(), 1U);
    std::string again;
    records::encode_bundle(again, *read);
    // Comparing bytes also catches differences that a reader would accept, such as another field
    // order or another way of escaping the quotes and newline in c1's message.
    EXPECT_EQ(text->text, again);
}

// More messages than one transaction takes, in either form of the record: every one is stored, as
// the rows read whole store them.
TEST_F(EngineTest, ABundlesTextIsTakenInBatchByBatch)
{
    records::Bundle bundle;
    bundle.from = records::Hello {"node-there", "There", {}, ""};
    bundle.sessions = {chat("c1"), chat("c2")};
    // Two full batches and three messages over, so the text needs three transactions and the last
    // one is only partly filled.
    for (std::size_t n = 0; n < 2 * APPLY_BATCH_MESSAGES + 3; ++n) {
        // Even numbers go to c2 and odd ones to c1, so both chats have messages spread across the
        // batches.
        auto const* id = n % 2 ? "c1" : "c2";
        bundle.messages.push_back({"m" + std::to_string(n), id, "user", "hello", std::nullopt, "text", std::nullopt,
            "2026-01-01T00:00:00Z", "n"});
    }
    // Comes last and belongs to no chat, so it is left out of the expected count.
    bundle.messages.push_back(message("nowhere", 1));
    std::string object_form;
    records::encode_bundle(object_form, bundle);
    // Rewrites the object as the positional form of the same record: a null sender, no files, then
    // sessions, messages, tombstones and pieces without their names. The number 11 is the length
    // of the quoted key sessions with its colon; the replaced lengths 12, 14 and 10 also take in
    // the comma before each key. Searching for the first match works because no row's content
    // contains these keys.
    auto array_form = R"([null,[],)" + object_form.substr(object_form.find("\"sessions\":") + 11);
    array_form.replace(array_form.find(",\"messages\":"), 12, ",");
    array_form.replace(array_form.find(",\"tombstones\":"), 14, ",");
    array_form.replace(array_form.find(",\"pieces\":"), 10, ",");
    // The object's closing brace becomes the array's closing bracket.
    array_form.back() = ']';
    auto const rows = make("", true, "node-rows");
    // Applied as rows, not text, to give the result that both text forms have to match.
    auto const whole = apply_bundle(*rows, bundle);
    ASSERT_TRUE(whole) << whole.error().message();
    EXPECT_EQ(*whole, (records::ApplyReport {0, 2, 2 * APPLY_BATCH_MESSAGES + 3}));
    for (auto const& [name, text] : {std::pair {"object", object_form}, std::pair {"array", array_form}}) {
        // A new id gives each form an empty store. In a shared one the second form would find all
        // rows present and report zeros.
        auto const engine = make("", true, std::string("node-") + name);
        auto read = read_bundle_text(text);
        ASSERT_TRUE(read) << name << ": " << read.error().message();
        auto const applied = apply_bundle_text(*engine, std::move(*read));
        ASSERT_TRUE(applied) << name << ": " << applied.error().message();
        // Equal counts alone would not show that the right rows were stored, so the exported
        // messages are compared as well.
        EXPECT_EQ(*applied, *whole) << name;
        for (auto const* id : {"c1", "c2"}) {
            EXPECT_EQ(QLM_MUST(store::export_messages(engine->store, std::vector<std::string> {id})),
                QLM_MUST(store::export_messages(rows->store, std::vector<std::string> {id})))
                << name;
        }
    }
}

// A text that does not read as a bundle to its last message is refused before anything is written.
TEST_F(EngineTest, ABundlesTextThatDoesNotReadIsRefusedWhole)
{
    // The error is a fragment to be found in the message, not the whole message.
    struct Case {
        char const* name;
        std::string text;
        std::string error;
    };
    // Stops inside the open messages array, so each case adds its rows and closes the text itself.
    std::string const good = R"({"sessions":[{"id":"c1","agent":"maya","project":null,"title":"T","provider":"p",)"
                             R"("model":"m","created_at":"t","updated_at":"t","origin_node":"n"}],"messages":[)";
    std::string const row = R"({"id":"m1","session_id":"c1","role":"user","content":"hi","model":null,)"
                            R"("kind":"text","data":null,"created_at":"t","origin_node":"n"})";
    // Swaps the quoted string, four characters with its quotes, for the bare number 5: still valid
    // JSON, but the wrong type for content.
    std::string bad_row = row;
    bad_row.replace(bad_row.find(R"("hi")"), 4, "5");
    // Each case starts with a valid message, so the trouble comes after a row that could already
    // have been stored. The byte 0xff can never occur in UTF-8.
    for (auto const& c : std::initializer_list<Case> {
             {"a message of the wrong type", good + row + "," + bad_row + "]}", "invalid type"},
             {"messages twice", good + row + R"(],"messages":[]})", "duplicate field `messages`"},
             {"a message cut short", good + row + R"(,{"id":"m2"}]})", "missing field"},
             {"text that is not UTF-8", good + row + "," + std::string(row).replace(row.find("hi"), 2, "\xff") + "]}",
                 "invalid unicode code point"},
         }) {
        // No engine is involved: the whole text is checked while reading, before there is a store
        // to write to.
        auto const read = read_bundle_text(c.text);
        ASSERT_FALSE(read) << c.name;
        EXPECT_NE(read.error().message().find(c.error), std::string::npos) << c.name << ": " << read.error().message();
    }
}

// Counts calls of the import hook to show that it runs when the merged services list changed, not
// whenever a bundle carries the file.
TEST_F(EngineTest, AChangedServicesListIsTakenIntoTheSettings)
{
    auto const engine = make();
    int imports = 0;
    // The hook is not tied to an engine, and it holds a reference to the local counter.
    install_services_import([&imports](engine::Engine&) -> Result<bool> {
        ++imports;
        return false;
    });
    records::Bundle bundle;
    bundle.files = {{"services.json", 1, encoding::base64_encode(R"({"services":{"cloud":{"changed":5,"removed":true}}})")}};
    auto const first = apply_bundle(*engine, bundle);
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_EQ(first->files, 1U);
    EXPECT_EQ(imports, 1);
    // The same list again merges to what is there: not written, not counted, not imported.
    auto const again = apply_bundle(*engine, bundle);
    ASSERT_TRUE(again) << again.error().message();
    // The file is in the bundle again but the merge gives what is already on disk, so it does not
    // count as taken in. Without this, two computers could keep passing the same list on as news.
    EXPECT_EQ(again->files, 0U);
    EXPECT_EQ(imports, 1);
    // Takes the hook out before the counter it refers to goes out of scope.
    install_services_import({});
}

// Compares a round with sync disabled against one with two peers that cannot be reached, each for
// a different reason.
TEST_F(EngineTest, ARoundRecordsEachPeerAndNothingWhenSyncIsOff)
{
    // The peer gone has an address that cannot be connected to; nowhere has no address at all.
    std::string const peers = "[[sync.peers]]\nid = \"gone\"\nname = \"Gone\"\naddresses = [\"127.0.0.1:1\"]\n"
                              "[[sync.peers]]\nid = \"nowhere\"\nname = \"Nowhere\"\n";
    auto const off = make("[sync]\nenabled = false\n" + peers);
    // A disabled round counts as a success, and leaves no route entries.
    ASSERT_TRUE(run_cycle(off));
    EXPECT_TRUE(off->sync_state->routes.empty());

    // Uses the same node id as before, so this config replaces the disabled one in the same
    // directory.
    auto const on = make("[sync]\n" + peers);
    // Failing to reach peers does not fail the round; the failures are kept in the routes, by peer
    // id.
    ASSERT_TRUE(run_cycle(on));
    std::lock_guard lock(on->sync_state->routes_mutex);
    auto const& routes = on->sync_state->routes;
    ASSERT_EQ(routes.size(), 2U);
    auto const& gone = routes.at("gone");
    EXPECT_TRUE(gone.last_attempt);
    EXPECT_FALSE(gone.last_ok);
    ASSERT_TRUE(gone.last_error);
    // The error starts with the address that was tried, which tells a user with several addresses
    // which one failed.
    EXPECT_TRUE(gone.last_error->starts_with("127.0.0.1:1: ")) << *gone.last_error;
    EXPECT_EQ(routes.at("nowhere").last_error, "no address known for Nowhere");
    // No relay is configured, so nothing was left for the peer and no watermark may be stored.
    EXPECT_EQ(QLM_MUST(store::kv_get(on->store, "sync.relay.sent.gone")), std::nullopt);
}

// The peer has an address, but without the key the round ends successfully before trying it, so
// not even a failed attempt is recorded.
TEST_F(EngineTest, ARoundWithoutATeamKeyVisitsNobody)
{
    auto const engine = make("[sync]\n[[sync.peers]]\nid = \"p\"\nname = \"P\"\naddresses = [\"127.0.0.1:1\"]\n", false);
    ASSERT_TRUE(run_cycle(engine));
    EXPECT_TRUE(engine->sync_state->routes.empty());
}

// Reads the key from the account's secrets on disk and dereferences it unchecked, so the engine
// must have been made paired.
TeamKey key_of(engine::Engine const& engine)
{
    return *team_key(QLM_MUST(config::load_secrets(engine.paths.account_dir)));
}

// Flips one bit of a copy. The caller's key is unchanged, and a body sealed with the result does
// not open with it.
TeamKey another_key(TeamKey key)
{
    key[0] ^= 1;
    return key;
}

// The settings of a computer that reaches node-far only through the relay at `relay_url`.
std::string far_through_relay(std::string const& relay_url)
{
    // The peer's direct address fails at once, which pushes each round on to the relay.
    return "[sync]\nrelay_url = \"" + relay_url + "\"\n"
        + "[[sync.peers]]\nid = \"node-far\"\nname = \"Far\"\naddresses = [\"127.0.0.1:1\"]\n";
}

// The fake relay keeps bodies as strings, so the sealed bytes are copied into one; they are binary
// and may contain zeros.
std::string sealed_text(TeamKey const& key, std::string const& text)
{
    auto const bytes = seal_with_team_key(key, encoding::bytes_of(text));
    return {bytes.begin(), bytes.end()};
}

// The id is free to differ from the name of the book entry that holds the text.
std::string hello_text(std::string id, std::vector<std::string> addresses)
{
    std::string out;
    records::encode_hello(out, records::Hello {std::move(id), "Peer", std::move(addresses), "2026-01-01T00:00:00Z"});
    return out;
}

// Lists requests in the order they arrived, without the leading /relay, so /relay/book.php?op=list
// becomes /book.php?op=list. It cuts by length and relies on each path having that prefix.
std::vector<std::string> paths_asked(fakes::FakeRelay const& relay)
{
    std::vector<std::string> paths;
    for (auto const& request : relay.requests())
        paths.push_back(request.path.substr(std::string_view("/relay").size()));
    return paths;
}

// Sets up one entry for each outcome: absent, readable but not a hello, good, sealed with another
// key, and a good one after that.
TEST_F(EngineTest, TheAddressBookRecordsWhatPeersPublishedAndStopsAtAStrangersEntry)
{
    auto const engine = make();
    auto const key = key_of(*engine);
    fakes::FakeRelay relay(team_id_hex(key));
    auto const other = another_key(key);
    relay.set_book_entry("junk", sealed_text(key, R"({"not":"a hello"})"));
    // The hello calls itself whoever, yet its address must be recorded under good, the id that was
    // asked for.
    relay.set_book_entry("good", sealed_text(key, hello_text("whoever", {"10.0.0.7:7788"})));
    relay.set_book_entry("stranger", sealed_text(other, hello_text("stranger", {"10.0.0.8:7788"})));
    relay.set_book_entry("late", sealed_text(key, hello_text("late", {"10.0.0.9:7788"})));
    std::vector<config::PeerConfig> peers;
    // This order is the order of the requests, so late, placed behind stranger, shows whether the
    // step stopped.
    for (auto const* id : {"no entry", "junk", "good", "stranger", "late"})
        peers.push_back({id, id, {}});
    RelayTarget const target {relay.base(), key, "node-me"};
    auto const own = hello(*engine);

    auto const booked = relay_address_book(*engine, target, own, peers);
    // The step reports an error, but the address found before it is kept, as the last check shows.
    ASSERT_FALSE(booked);
    EXPECT_EQ(booked.error().message(), "sealed body did not open: wrong team key or tampered");
    // The engine publishes its own entry first. An absent entry and junk are passed over; an entry
    // that does not open ends the step, so late is never asked for.
    EXPECT_EQ(paths_asked(relay),
        (std::vector<std::string> {"/book.php?op=set&node=node-me", "/book.php?op=get&node=no%20entry",
            "/book.php?op=get&node=junk", "/book.php?op=get&node=good", "/book.php?op=get&node=stranger"}));
    auto const requests = relay.requests();
    EXPECT_FALSE(requests[0].header("content-type"));
    EXPECT_EQ(requests[0].header("x-qlm-team"), team_id_hex(key));
    auto const published = relay.book_entry("node-me");
    ASSERT_TRUE(published);
    // What was published opens with the team key, so the relay holds the hello sealed, not as
    // plain text.
    auto const opened = QLM_MUST(open_with_team_key(key, encoding::bytes_of(*published)));
    EXPECT_EQ(QLM_MUST(records::hello_from_json(std::string(opened.begin(), opened.end()))).id, "node-me");
    std::lock_guard lock(engine->sync_state->reported_mutex);
    EXPECT_EQ(engine->sync_state->reported,
        (engine::AddressMap {{"good", std::vector<std::string> {"10.0.0.7:7788"}}}));
}

// Mixes good items with ones that fail at different stages: the name, the fetch, the opening, the
// reading and the applying.
TEST_F(EngineTest, TheRelayMailboxTakesEveryGoodItemPastABadOne)
{
    auto const engine = make();
    auto const key = key_of(*engine);
    fakes::FakeRelay relay(team_id_hex(key));
    auto const other = another_key(key);
    auto const bundle_text = [](records::Bundle const& bundle) {
        std::string out;
        records::encode_bundle(out, bundle);
        return out;
    };
    records::Bundle first;
    // The one bundle here with a sender; it is what later makes node-far a known peer.
    first.from = records::Hello {"node-far", "Far", {"10.0.0.5:7788"}, "2026-01-01T00:00:00Z"};
    first.sessions = {chat("c1")};
    first.messages = {message("c1", 1)};
    records::Bundle poison;
    // Opens and reads as a bundle, but its file content is not base64, so it fails only when
    // applied.
    poison.files = {{"agents/ada/x.md", 1, "!!"}};
    records::Bundle last;
    last.sessions = {chat("c2")};
    last.messages = {message("c2", 1)};
    // A space, a slash and a non-ASCII letter: items with these names are not fetched, though
    // their bodies are good.
    for (auto const* name : {"with space", "a/b", "caf\xc3\xa9"})
        relay.add_item("node-me", name, sealed_text(key, bundle_text(last)));
    relay.add_item("node-me", "", "not sealed at all");
    relay.add_item("node-me", "first", sealed_text(key, bundle_text(first)));
    relay.add_item("node-me", "unfetched", sealed_text(key, bundle_text(last)));
    relay.add_item("node-me", "poison", sealed_text(key, bundle_text(poison)));
    relay.add_item("node-me", "stranger", sealed_text(other, bundle_text(last)));
    relay.add_item("node-me", "no-bundle", sealed_text(key, "[1,2]"));
    relay.add_item("node-me", "last", sealed_text(key, bundle_text(last)));
    relay.fail_fetch("unfetched");
    RelayTarget const target {relay.base(), key, "node-me"};

    auto const taken = relay_mailbox(*engine, target);
    ASSERT_FALSE(taken);
    // This is the error of the item that was not sealed. Later items fail too, but the first error
    // is the one returned.
    EXPECT_EQ(taken.error().message(), "sealed body too short");
    // Never fetched, or worth another try; what can never be read is gone.
    EXPECT_EQ(relay.item_names("node-me"),
        (std::vector<std::string> {"with space", "a/b", "caf\xc3\xa9", "unfetched", "poison"}));
    for (auto const& path : paths_asked(relay))
        EXPECT_EQ(path.find("name=with"), std::string::npos) << path;
    auto const chats = QLM_MUST(store::export_session(engine->store, std::vector<std::string> {"c1", "c2"}));
    // c2 comes from the item last, behind all the bad ones: unfetched holds the same chat but its
    // fetch failed.
    EXPECT_EQ(chats.size(), 2U);
    {
        auto const config = engine->config.read();
        // The account started without peers. The sender named in the first bundle was added to the
        // settings.
        ASSERT_EQ(config->sync.peers.size(), 1U);
        EXPECT_EQ(config->sync.peers[0].id, "node-far");
    }

    // The fetch mended and deletes answering 500: the item is taken, the step goes on, the poison waits.
    relay.fail_fetch("");
    relay.fail_deletes(true);
    ASSERT_FALSE(relay_mailbox(*engine, target));
    relay.fail_deletes(false);
    // Unfetched was taken in but could not be deleted, so it is still listed. Meeting it again
    // does no harm, as applying rows already present changes nothing.
    EXPECT_EQ(relay.item_names("node-me"), (std::vector<std::string> {"with space", "a/b", "caf\xc3\xa9", "unfetched", "poison"}));
}

TEST_F(EngineTest, AnUnreachablePeerGetsTheChangesSinceItsWatermarkThroughTheRelay)
{
    // Made just for its key: the relay needs the team id, and the real engine's config needs the
    // relay's address, so the relay has to exist first.
    auto const probe = make("", true, "probe");
    fakes::FakeRelay relay(team_id_hex(key_of(*probe)));
    // The extra slashes must be dropped before a path is joined on; the request path checked below
    // has a single one.
    auto const engine = make(far_through_relay(relay.base() + "//"));
    std::vector<records::SessionRow> const chats {chat("c1")};
    std::vector<records::MessageRow> const messages {message("c1", 1)};
    ASSERT_TRUE(store::apply_sync_batch(engine->store, chats, messages, {}));

    ASSERT_TRUE(run_cycle(engine));
    auto const left = relay.item_names("node-far");
    ASSERT_EQ(left.size(), 1U);
    // Hides the file-writing helper of the same name for the rest of this test.
    auto const put = relay.requests();
    // A round sends the relay other requests too, so the put is searched for, not taken by
    // position.
    auto const found = std::find_if(put.begin(), put.end(), [](auto const& r) { return r.method == "POST" && r.path.find("op=put") != std::string::npos; });
    ASSERT_NE(found, put.end());
    EXPECT_EQ(found->path, "/relay/relay.php?op=put&to=node-far&from=node-me");
    EXPECT_EQ(found->header("content-type"), "application/octet-stream");
    auto const watermark = QLM_MUST(store::kv_get(engine->store, "sync.relay.sent.node-far"));
    ASSERT_TRUE(watermark);
    // Copied under the lock, which is released before the next round needs the same mutex.
    engine::RouteState route;
    {
        std::lock_guard lock(engine->sync_state->routes_mutex);
        route = engine->sync_state->routes.at("node-far");
    }
    EXPECT_EQ(route.route, "mailbox");
    EXPECT_TRUE(route.last_ok);
    // A successful route still carries an error: last_ok says the changes were handed over,
    // last_error why they did not go directly.
    ASSERT_TRUE(route.last_error);
    EXPECT_TRUE(route.last_error->starts_with("not reachable directly; left a bundle in the mailbox (127.0.0.1:1: "))
        << *route.last_error;
    {
        std::lock_guard lock(engine->sync_state->relay_error_mutex);
        EXPECT_EQ(engine->sync_state->relay_error, std::nullopt);
    }

    // The far computer takes it in from the relay.
    auto const far = make("", true, "node-far");
    ASSERT_TRUE(relay_mailbox(*far, {relay.base(), key_of(*far), "node-far"}));
    EXPECT_EQ(QLM_MUST(store::export_session(far->store, std::vector<std::string> {"c1"})).size(), 1U);
    EXPECT_TRUE(relay.item_names("node-far").empty());

    // Nothing new: no put, the direct error stays, the watermark holds.
    ASSERT_TRUE(run_cycle(engine));
    EXPECT_TRUE(relay.item_names("node-far").empty());
    // With nothing to send the watermark stays exactly where it was.
    EXPECT_EQ(QLM_MUST(store::kv_get(engine->store, "sync.relay.sent.node-far")), watermark);
    std::lock_guard lock(engine->sync_state->routes_mutex);
    auto const& again = engine->sync_state->routes.at("node-far");
    EXPECT_EQ(again.route, "mailbox");
    ASSERT_TRUE(again.last_error);
    // The route is still mailbox from the earlier round, but the error loses its note about a
    // bundle left, since this round left none.
    EXPECT_TRUE(again.last_error->starts_with("127.0.0.1:1: ")) << *again.last_error;
}

// Guards against losing a file whose modification time lies just before the watermark although it
// was written after the round had looked.
TEST_F(EngineTest, AFileTimedBeforeTheRelayWatermarkAfterItsCollectionGoesWithTheNextBundle)
{
    auto const probe = make("", true, "probe");
    fakes::FakeRelay relay(team_id_hex(key_of(*probe)));
    auto const engine = make(far_through_relay(relay.base()));
    auto const far = make("", true, "node-far");
    put(engine->paths.account_dir / "agents" / "ada" / "first.md", "first");
    ASSERT_TRUE(run_cycle(engine));
    ASSERT_TRUE(relay_mailbox(*far, {relay.base(), key_of(*far), "node-far"}));
    ASSERT_TRUE(std::filesystem::exists(far->paths.account_dir / "agents" / "ada" / "first.md"));

    // Written once the round had collected, at a time of the kernel's coarse clock a tick before
    // the watermark.
    auto const watermark = QLM_MUST(store::kv_get(engine->store, "sync.relay.sent.node-far"));
    ASSERT_TRUE(watermark);
    // Milliseconds since the epoch, so the file's time can be set relative to the watermark.
    auto const since_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
        QLM_MUST(time::parse_rfc3339(*watermark)).time_since_epoch()).count();
    auto const late = engine->paths.account_dir / "agents" / "ada" / "late.md";
    put(late, "late");
    timespec times[2] {};
    // Leaves the access time as it is; the second element is the modification time.
    times[0].tv_nsec = UTIME_OMIT;
    // Splits the time three milliseconds before the watermark into seconds and nanoseconds. For
    // since_ms = 5002 that is 4999, giving 4 seconds and 999,000,000 nanoseconds, within the range
    // utimensat accepts.
    times[1].tv_sec = static_cast<time_t>((since_ms - 3) / 1000);
    times[1].tv_nsec = static_cast<long>((since_ms - 3) % 1000 * 1'000'000);
    ASSERT_EQ(::utimensat(AT_FDCWD, late.c_str(), times, 0), 0);
    ASSERT_TRUE(run_cycle(engine));
    // Taking only files newer than the watermark would miss this one for good.
    ASSERT_EQ(relay.item_names("node-far").size(), 1U);
    ASSERT_TRUE(relay_mailbox(*far, {relay.base(), key_of(*far), "node-far"}));
    EXPECT_EQ(test_support::get(far->paths.account_dir / "agents" / "ada" / "late.md"), "late");

    // Neither goes a second time.
    ASSERT_TRUE(run_cycle(engine));
    // Reaching back before the watermark must not send first.md or late.md again, or each round
    // would leave another bundle.
    EXPECT_TRUE(relay.item_names("node-far").empty());
}

// Both the peer and the relay refuse connections, so neither way out works.
TEST_F(EngineTest, AnUnreachableRelayLeavesOnlyTheMailboxNoteAndTheFallbackError)
{
    std::string const sync = "[sync]\nrelay_url = \"http://127.0.0.1:1/\"\n"
                             "[[sync.peers]]\nid = \"node-far\"\nname = \"Far\"\naddresses = [\"127.0.0.1:1\"]\n";
    auto const engine = make(sync);
    std::vector<records::SessionRow> const chats {chat("c1")};
    std::vector<records::MessageRow> const messages {message("c1", 1)};
    ASSERT_TRUE(store::apply_sync_batch(engine->store, chats, messages, {}));
    ASSERT_TRUE(run_cycle(engine));
    {
        std::lock_guard lock(engine->sync_state->relay_error_mutex);
        ASSERT_TRUE(engine->sync_state->relay_error);
        EXPECT_TRUE(engine->sync_state->relay_error->starts_with("mailbox: ")) << *engine->sync_state->relay_error;
    }
    // The put failed, so no watermark is stored and c1 still counts as unsent in the next round.
    EXPECT_EQ(QLM_MUST(store::kv_get(engine->store, "sync.relay.sent.node-far")), std::nullopt);
    std::lock_guard lock(engine->sync_state->routes_mutex);
    auto const& route = engine->sync_state->routes.at("node-far");
    EXPECT_FALSE(route.last_ok);
    EXPECT_FALSE(route.route);
    ASSERT_TRUE(route.last_error);
    // The direct error comes first and the relay's is appended, so both reasons can be read from
    // one field.
    EXPECT_NE(route.last_error->find("; mailbox: "), std::string::npos) << *route.last_error;

    // Only "/" is no relay: the note of the earlier round stays.
    auto const slashes = make("[sync]\nrelay_url = \"///\"\n[[sync.peers]]\nid = \"p\"\nname = \"P\"\n", true, "slashes");
    {
        // The lock is limited to this block, so the round below can take the mutex.
        std::lock_guard set_lock(slashes->sync_state->relay_error_mutex);
        slashes->sync_state->relay_error = "earlier";
    }
    ASSERT_TRUE(run_cycle(slashes));
    std::lock_guard note_lock(slashes->sync_state->relay_error_mutex);
    EXPECT_EQ(slashes->sync_state->relay_error, "earlier");
}

// Each bad answer must end the step with a clear error while the waiting item stays untouched.
TEST_F(EngineTest, AListThatIsNoListOfNamesEndsTheRelayMailboxStepBeforeAnyFetch)
{
    auto const engine = make();
    auto const key = key_of(*engine);
    fakes::FakeRelay relay(team_id_hex(key));
    std::string text;
    records::encode_bundle(text, one_chat("c1"));
    relay.add_item("node-me", "waiting", sealed_text(key, text));
    // Here the error is the complete message, compared for equality.
    struct Case {
        char const* what;
        fakes::FakeReply answer;
        std::string error;
    };
    std::string const not_names = "the relay's list is not a JSON array of names";
    // In the mixed list waiting is a valid name, but one wrong element rejects the list as a
    // whole.
    Case const cases[] = {
        {"a failure status", {500, "broken", {}}, "relay answered 500 Internal Server Error"},
        {"an object", {200, R"({"items":["waiting"]})", {}}, not_names},
        {"a number among the names", {200, R"(["waiting",1])", {}}, not_names},
        {"no JSON", {200, "waiting", {}}, not_names},
    };
    RelayTarget const target {relay.base(), key, "node-me"};
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        // Replaces just the answer to the list request; the item itself stays in the mailbox.
        relay.set_list_answer("node-me", c.answer);
        auto const taken = relay_mailbox(*engine, target);
        ASSERT_FALSE(taken);
        EXPECT_EQ(taken.error().message(), c.error);
    }
    for (auto const& path : paths_asked(relay))
        EXPECT_EQ(path.find("op=get"), std::string::npos) << path;
    EXPECT_EQ(relay.item_names("node-me"), (std::vector<std::string> {"waiting"}));
    // Answered again: taken.
    relay.set_list_answer("node-me", std::nullopt);
    ASSERT_TRUE(relay_mailbox(*engine, target));
    EXPECT_TRUE(relay.item_names("node-me").empty());
    EXPECT_EQ(QLM_MUST(store::export_session(engine->store, std::vector<std::string> {"c1"})).size(), 1U);
}

// Peer ids arrive from other computers and end up in query strings, so here they contain the
// characters that separate query members.
TEST_F(EngineTest, IdsFromOtherComputersNeverAddMembersToARelayQuery)
{
    auto const engine = make();
    auto const key = key_of(*engine);
    fakes::FakeRelay relay(team_id_hex(key));
    // Left unencoded, the recipient's id would add a second to member and the sender's a for
    // member, and the bundle could go to another mailbox.
    ASSERT_TRUE(relay_put({relay.base(), key, "me&for=x"}, "far id&to=y", one_chat("c1")));
    ASSERT_TRUE(relay_mailbox(*engine, {relay.base(), key, "far id&to=y"}));
    // The ampersand becomes %26, the equals sign %3D and the space %20, the same in all four
    // requests. The delete comes after the get, so an item leaves the relay once it has been taken
    // in.
    EXPECT_EQ(paths_asked(relay),
        (std::vector<std::string> {"/relay.php?op=put&to=far%20id%26to%3Dy&from=me%26for%3Dx",
            "/relay.php?op=list&for=far%20id%26to%3Dy", "/relay.php?op=get&for=far%20id%26to%3Dy&name=item-1",
            "/relay.php?op=del&for=far%20id%26to%3Dy&name=item-1"}));
    EXPECT_TRUE(relay.item_names("far id&to=y").empty());
}

} // namespace
} // namespace qlm::sync
