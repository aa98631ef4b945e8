// The shared-chat routes of two real nodes on two accounts of the fake account service, with the
// people module's real keys and an agent on a scripted provider.
#include "tests/integration/route_exchanges.hpp"
#include "tests/integration/running_node.hpp"

#include "core/json/json.hpp"
#include "tests/fakes/fake_account_service.hpp"
#include "tests/fakes/scripted_openai.hpp"
#include "tests/support/sqlite_raw.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <thread>

namespace qlm::test_support {
namespace shared_routes_test {

namespace {

// One person is one node on a data folder of its own. The folder is declared first, so that the
// node is destroyed before it. call() and value() need a started node.
struct Person {
    TempDir dir;
    std::optional<RunningNode> node;

    std::filesystem::path folder() const { return dir.path() / "data" / "accounts" / "guest"; }

    http::Response call(std::string method, std::string_view path, std::string body = {}) const
    {
        http::Headers headers;
        if (!body.empty())
            headers.add("content-type", "application/json");
        return node->request(std::move(method), path, std::move(headers), std::move(body));
    }
    // For requests that have to succeed. A status other than 200 is recorded with the path, and
    // the test goes on with whatever the body parses to; ASSERT is not possible in a function that
    // returns a value.
    json::Value value(std::string method, std::string_view path, std::string body = {}) const
    {
        auto answer = call(std::move(method), path, std::move(body));
        EXPECT_EQ(answer.status, 200) << path << ": " << answer.body;
        return json::parse(answer.body).value_or(json::Value());
    }
};

// Two nodes, ann and ben, share one account service and two model servers: provider answers at
// once from a script, slow waits for the test. The nodes meet only through the service, so what
// one of them sends has to be read back through the other to show that it arrived.
class SharedRoutes : public ::testing::Test {
protected:
    void SetUp() override
    {
        // One reply, given once the test says so.
        slow.on("POST", "/v1/chat/completions")
            .stream(200,
                [this, sent = std::make_shared<bool>(false)](std::stop_token const& stop) {
                    // The function is asked for one piece after another, and an empty optional
                    // ends the stream. The flag is made once, when the handler is registered, so
                    // later requests share it and get no text.
                    if (*sent)
                        return std::optional<std::string>();
                    // Tells the test that the request has arrived. It has to come before the wait,
                    // or the test and the stream would wait for each other.
                    slow_asked.notify();
                    // Gives up when the server stops or after a minute, so a test that failed
                    // before its signal does not hang while it is torn down.
                    if (!slow_go.wait(stop, std::chrono::minutes(1)))
                        return std::optional<std::string>();
                    *sent = true;
                    return std::optional<std::string>(fakes::openai_text("Draft one."));
                },
                {{"content-type", "text/event-stream"}});
        // The accounts must be known before the nodes start. The name given to start() is also the
        // end of the token it writes, so it has to match the tokens accepted here.
        service.set_account("acc-1", "Ann", "ann@example.org");
        service.accept_token("tok-ann");
        service.add_account("tok-ben", "acc-2", "Ben");
        start(ann, "ann", "11");
        start(ben, "ben", "22");
        // The first visit makes and publishes each person key.
        // Ben's first: Ann's node keeps its contact list for a while.
        ASSERT_EQ(ben.call("GET", "/api/people").status, 200);
        ASSERT_EQ(ann.call("GET", "/api/people").status, 200);
    }

    // Both model servers and the account service are asked for their addresses here, so they must
    // exist by now. The two providers serve different models, m and s; an agent picks its server
    // by the prefix, as in fake/m or slow/s.
    void start(Person& person, std::string const& name, std::string const& key_byte)
    {
        put(person.folder() / "config.toml",
            fmt::format(
                "[node]\nid = \"node-{}\"\nname = \"Desk\"\n[server]\nbind = \"127.0.0.1\"\nport = 0\n"
                "[account]\nservice_url = \"{}\"\n[providers.fake]\nkind = \"openai_compat\"\n"
                "base_url = \"{}\"\nlocality = \"cloud\"\nmodels = [\"m\"]\n"
                "[providers.slow]\nkind = \"openai_compat\"\nbase_url = \"{}\"\nlocality = \"cloud\"\n"
                "models = [\"s\"]\n",
                name, service.base_url(), provider.url(), slow.url("/v1")));
        // Two hex digits repeated 32 times give 64 characters, that is 32 bytes. Each person
        // passes other digits, so the two nodes do not share a key.
        std::string wrap_key;
        for (int i = 0; i < 32; ++i)
            wrap_key += key_byte;
        put(person.folder() / "secrets.toml",
            fmt::format("account_token = \"tok-{}\"\nwrap_key = \"{}\"\n", name, wrap_key));
        person.node.emplace(person.dir.path() / "data");
        ASSERT_TRUE(person.node->wait_listening()) << person.node->log();
    }

    // Reads the key the service holds, so the account must have published one; SetUp() sees to
    // that with the first visits.
    std::string public_of(std::string const& account) const
    {
        return std::string(service.person_key(account)["public"].string());
    }

    // Marks a person as checked by writing the row straight into the node's database while the
    // node runs. The row holds the key itself, and REPLACE makes a second call for the same
    // account harmless. Both values are pasted between quotes, so neither may contain one.
    void verify(Person const& person, std::string const& account, std::string const& key) const
    {
        RawDb db(person.folder() / "koltrane.db");
        ASSERT_TRUE(db.exec(fmt::format(
            "INSERT OR REPLACE INTO kv (k, v) VALUES ('people_verified.{}', '{}')", account, key)));
    }

    // Ann's chat with her agent Ada: one question, one answer.
    std::string ann_chat()
    {
        EXPECT_EQ(ann.call("POST", "/api/agents",
                         R"({"slug":"ada","spec":{"name":"Ada","default_model":"fake/m"}})")
                      .status,
            200);
        auto const made = ann.value("POST", "/api/sessions", R"({"agent":"ada","title":"Kitchen plans"})");
        auto const id = std::string(made["id"].string());
        // The reply has to be scripted before the question is sent. Callers then count on two
        // messages in the chat: the question as number 1 and the answer as number 2.
        provider.script("m", {fakes::openai_text("Tiles first.")});
        auto sent = ann.call("POST", "/api/sessions/" + id + "/send", R"({"text":"Plan the kitchen"})");
        EXPECT_EQ(sent.status, 200) << sent.body;
        return id;
    }

    // Ben has to be verified first, since the node refuses people whose key was not checked. With
    // history false, he sees only what comes after the sharing.
    std::string share(std::string const& session, bool history)
    {
        verify(ann, "acc-2", public_of("acc-2"));
        auto const shared = ann.value("POST", "/api/shared/from-session",
            json::to_string(json::Object {
                {"session", session}, {"people", json::Array {"acc-2"}}, {"history", history}}));
        return std::string(shared["id"].string());
    }

    // Gives the texts in the order of the answer, starting behind the number in after. A message
    // without a text becomes "?", so it shows up in a comparison and does not vanish from it.
    std::vector<std::string> texts(
        Person const& person, std::string const& chat, std::int64_t after = 0) const
    {
        auto const answer
            = person.value("GET", fmt::format("/api/shared/messages?chat={}&after={}", chat, after));
        std::vector<std::string> out;
        for (auto const& message : answer["messages"].array())
            out.push_back(message["text"].is_string() ? std::string(message["text"].string()) : "?");
        return out;
    }

    // The service and the model servers stand before the two nodes, so the nodes are destroyed
    // first and do not outlive the servers they talk to.
    fakes::FakeAccountService service;
    fakes::ScriptedOpenAi provider;
    // The signals outlive the server whose stream waits on them.
    fakes::Signal slow_asked;
    fakes::Signal slow_go;
    fakes::FakeHttpServer slow;
    Person ann;
    Person ben;
};

TEST_F(SharedRoutes, SharingWithAndWithoutHistoryAndASecondShareAddsToTheSameChat)
{
    EXPECT_EQ(ann.call("GET", "/api/shared").body, "[]");
    auto const session = ann_chat();
    auto const without = share(session, false);
    ASSERT_FALSE(without.empty());
    auto const created = service.requests("shared_create");
    ASSERT_EQ(created.size(), 1u);
    // The chat has messages 1 and 2 when it is shared, so without history the others start at 3.
    EXPECT_EQ((*json::parse(created[0].body))["others_from_seq"], json::Value(3)) << created[0].body;

    auto const listed = ben.value("GET", "/api/shared");
    ASSERT_EQ(listed.array().size(), 1u);
    EXPECT_EQ(listed.array()[0]["title"].string(), "Kitchen plans");
    EXPECT_EQ(listed.array()[0]["owner_name"].string(), "Ann");
    EXPECT_EQ(listed.array()[0]["mine"], json::Value(false));
    // The owner still reads the whole chat; the limit applies to the people added.
    EXPECT_EQ(texts(ann, without), (std::vector<std::string> {"Plan the kitchen", "Tiles first."}));
    EXPECT_TRUE(texts(ben, without).empty()) << "what came before stays Ann's";

    // The same local chat again: the people are added to the linked chat.
    auto const again = share(session, false);
    // A second share finds the chat already linked: the id is the same, the number of creations
    // stays at one, and one request to add people is made instead.
    EXPECT_EQ(again, without);
    EXPECT_EQ(service.requests("shared_create").size(), 1u);
    EXPECT_EQ(service.requests("shared_add").size(), 1u);

    // A new local chat is needed here, because the first one is already linked and would not be
    // created again.
    auto const other = ann.value("POST", "/api/sessions", R"({"agent":"ada","title":"Garden"})");
    provider.script("m", {fakes::openai_text("Roses.")});
    auto const other_id = std::string(other["id"].string());
    ASSERT_EQ(ann.call("POST", "/api/sessions/" + other_id + "/send", R"({"text":"Flowers?"})").status, 200);
    auto const with = share(other_id, true);
    // With history the others start at 0, which lies before the first message, so Ben reads both.
    EXPECT_EQ((*json::parse(service.requests("shared_create")[1].body))["others_from_seq"], json::Value(0));
    EXPECT_EQ(texts(ben, with), (std::vector<std::string> {"Flowers?", "Roses."}));
    // Index 1 is the agent's answer. It carries two names: the agent that wrote it and the person
    // whose agent it is.
    auto const message = ben.value("GET", "/api/shared/messages?chat=" + with)["messages"].array()[1];
    EXPECT_EQ(message["agent_name"].string(), "Ada");
    EXPECT_EQ(message["sender_name"].string(), "Ann");
    EXPECT_EQ(message["mine"], json::Value(false));
}

TEST_F(SharedRoutes, AddingTestsEachPersonInOrderAndRemovalRekeys)
{
    // Ben joins when the chat is created, not through a request to add him. That matters for the
    // count of such requests after the table.
    auto const chat = share(ann_chat(), true);
    service.add_account("tok-cleo", "acc-3", "Cleo");
    auto const ben_key = public_of("acc-2");
    // Puts a new contact list for Ann's account on the service. The entries are pasted in as text,
    // so they have to be valid JSON joined by commas.
    auto const people = [&](std::string const& entries) {
        service.set_people("acc-1", *json::parse(R"({"people":[)" + entries + "]}"));
    };
    auto const add = [&](std::string const& who) {
        return fmt::format(R"({{"chat":"{}","people":["{}"]}})", chat, who);
    };
    // Each entry stops at another check: acc-3 has a key but has not accepted, acc-4 has accepted
    // but has no key, acc-5 has both but was not verified, and acc-2 passes. The name is missing
    // for acc-5, whose error does not use one.
    people(R"({"account":"acc-3","name":"Cleo","state":"invited","public":"x"},
              {"account":"acc-4","name":"Dee","state":"accepted"},
              {"account":"acc-5","state":"accepted","public":"KEY"},
              {"account":"acc-2","name":"Ben","state":"accepted","public":")"
        + ben_key + R"("})");
    verify(ann, "acc-2", ben_key);
    run_exchanges(
        {
            {"not accepted", "POST", "/api/shared/add", add("acc-3"), 400,
                error_body("You can only add people who have accepted your invitation.")},
            {"no key", "POST", "/api/shared/add", add("acc-4"), 400,
                error_body("Dee needs to open Quillmere once (version 1.0 or newer) before you can add them "
                           "to a chat.")},
            {"not verified", "POST", "/api/shared/add", add("acc-5"), 400,
                error_body("Check this person's safety code first (People › Verify).")},
            {"verified", "POST", "/api/shared/add", add("acc-2"), 200, R"({"ok":true})"},
            {"not a member", "POST", "/api/shared/add", R"({"chat":"nope","people":[]})", 400,
                error_body("You are not in that chat.")},
            {"no people", "POST", "/api/shared/add", R"({"chat":"x"})", 422, "*"},
        },
        [&](Exchange const& row) { return ann.call(row.method, row.path, row.body); });
    // Only the row for acc-2 reached the service; the refusals were decided on Ann's node.
    EXPECT_EQ(service.requests("shared_add").size(), 1u);

    // Ben leaves: the new key is wrapped for Ann alone, and Ben no longer lists the chat.
    ASSERT_EQ(
        ben.call("POST", "/api/shared/remove", fmt::format(R"({{"chat":"{}","account":"acc-2"}})", chat))
            .status,
        200);
    // The last request to remove someone is Ben's own. A wrap for acc-2 in it would give him the
    // key for what is written after he left.
    auto const removed = *json::parse(service.requests("shared_remove").back().body);
    ASSERT_EQ(removed["wraps"].array().size(), 1u);
    EXPECT_EQ(removed["wraps"].array()[0]["account"].string(), "acc-1");
    EXPECT_EQ(ben.call("GET", "/api/shared").body, "[]");
    EXPECT_EQ(service.shared_chat(chat)["key_version"], json::Value(2));
    // Reading the messages empties Ann's node's answer cache, so the send sees the new version.
    EXPECT_EQ(texts(ann, chat).size(), 2u);
    auto const sent
        = ann.call("POST", "/api/shared/send", fmt::format(R"({{"chat":"{}","text":"after"}})", chat));
    ASSERT_EQ(sent.status, 200) << sent.body;
    EXPECT_EQ(texts(ann, chat).back(), "after") << "Ann's new key opens the newest message";
    // Index 1 is the agent's answer from before the removal. It is still listed, with Ann as its
    // sender.
    auto const message = ann.value("GET", "/api/shared/messages?chat=" + chat)["messages"].array()[1];
    EXPECT_EQ(message["sender_name"].string(), "Ann");
}

TEST_F(SharedRoutes, MessagesAfterASeqLeaveOutHiddenDeletedAndUnopenable)
{
    auto const chat = share(ann_chat(), true);
    // The chat holds messages 1 and 2, so these become 3 and 4. They are sent with spaces around
    // them, and the next check expects them trimmed.
    for (auto const* text : {"three", "four"})
        ASSERT_EQ(
            ben.call("POST", "/api/shared/send", fmt::format(R"({{"chat":"{}","text":" {} "}})", chat, text))
                .status,
            200);
    EXPECT_EQ(texts(ann, chat, 2), (std::vector<std::string> {"three", "four"}));
    // Ben sends these rows. Without for_all a message is hidden for him alone, and hiding it twice
    // is no error. With for_all he may delete number 3, which he sent, but not number 2, the
    // answer of Ann's agent in a chat she owns.
    run_exchanges(
        {
            {"hide", "POST", "/api/shared/delete", fmt::format(R"({{"chat":"{}","seq":1}})", chat), 200,
                R"({"ok":true})"},
            {"hide again", "POST", "/api/shared/delete", fmt::format(R"({{"chat":"{}","seq":1}})", chat), 200,
                R"({"ok":true})"},
            {"not the sender's", "POST", "/api/shared/delete",
                fmt::format(R"({{"chat":"{}","seq":2,"for_all":true}})", chat), 400,
                error_body("only the sender or the owner may delete that")},
            {"own", "POST", "/api/shared/delete",
                fmt::format(R"({{"chat":"{}","seq":3,"for_all":true}})", chat), 200, R"({"ok":true})"},
            {"no seq", "POST", "/api/shared/delete", R"({"chat":"x"})", 422, "*"},
            {"not in it", "GET", "/api/shared/messages?chat=other", "", 400,
                error_body("You are not in that chat.")},
            {"no chat", "GET", "/api/shared/messages", "", 400, "*"},
            {"after not a number", "GET", "/api/shared/messages?chat=x&after=two", "", 400, "*"},
        },
        [&](Exchange const& row) { return ben.call(row.method, row.path, row.body); });
    auto const answer = ben.value("GET", "/api/shared/messages?chat=" + chat + "&after=2");
    // The list of deleted messages is not cut by after: 1 is in it although only messages behind 2
    // were asked for. Number 1 was hidden twice and appears once.
    EXPECT_EQ(answer["deleted"], *json::parse("[3,1]")) << json::to_string(answer);
    EXPECT_EQ(texts(ben, chat), (std::vector<std::string> {"Tiles first.", "four"}));
    // Ann still sees number 1, because Ben's hiding it stays with him; number 3 is gone for both.
    EXPECT_EQ(texts(ann, chat), (std::vector<std::string> {"Plan the kitchen", "Tiles first.", "four"}));

    // A message the service marks deleted leaves the list, and its body is not opened.
    service.delete_shared_message(chat, 4);
    EXPECT_EQ(texts(ann, chat), (std::vector<std::string> {"Plan the kitchen", "Tiles first."}));
}

// Envelopes as the service may send them: a key version this device never got, none at all or
// one that is not a whole number (key 1), a body that does not open; only the opened ones show.
TEST_F(SharedRoutes, EnvelopesOfAKeyVersionThisDeviceLacksAreLeftOut)
{
    auto const chat = share(ann_chat(), true);
    // Bodies that were really sealed are needed, since made-up ones would not open and the test
    // could not tell a wrong version from a bad body.
    auto const stored = service.shared_chat(chat)["messages"].array();
    ASSERT_EQ(stored.size(), 2u);
    // An empty version leaves the field out altogether, which is a different case from a version
    // that holds a wrong value.
    auto const envelope = [&](std::int64_t seq, json::Value const& body, std::optional<json::Value> version) {
        json::Object out {{"body", body}, {"created", 1700000000}, {"kind", "human"}, {"sender", "acc-1"},
            {"seq", seq}};
        if (version)
            out.insert_or_assign("key_version", *version);
        return json::Value(std::move(out));
    };
    auto const& question = stored[0]["body"];
    auto const& answer = stored[1]["body"];
    // Messages 1, 2, 4 and 5 open: the first names key 1, and a missing version, "two" and 1.5
    // fall back to it. Number 3 names a version that was not handed out, and -1 in number 8 is a
    // whole number, so it does not fall back either. In 6 and 7 the key is right but the body is
    // not a sealed one.
    json::Array const envelopes {
        envelope(1, question, json::Value(1)),
        envelope(2, answer, std::nullopt),
        envelope(3, question, json::Value(3)),
        envelope(4, answer, json::Value("two")),
        envelope(5, question, json::Value(1.5)),
        envelope(6, json::Value("not sealed"), json::Value(1)),
        envelope(7, json::Value(7), json::Value(1)),
        envelope(8, answer, json::Value(-1)),
    };
    // The fixed answer replaces what the service would give. Of the deleted entries, "x" and 1.5
    // are no whole numbers and have to be dropped, leaving 3 and 9.
    service.set_answer("shared_since", 200,
        json::to_string(json::Object {{"deleted", json::Array {3, "x", 1.5, 9}}, {"messages", envelopes}}));
    for (auto const* person : {&ann, &ben}) {
        auto const got = person->value("GET", "/api/shared/messages?chat=" + chat);
        std::vector<std::int64_t> seqs;
        for (auto const& message : got["messages"].array())
            seqs.push_back(message["seq"].as_i64().value_or(0));
        EXPECT_EQ(seqs, (std::vector<std::int64_t> {1, 2, 4, 5})) << json::to_string(got);
        // Index 2 is message 4, which reuses the sealed answer, so the fallback to key 1 is
        // checked by its text and not merely by its presence.
        EXPECT_EQ(got["messages"].array()[2]["text"].string(), "Tiles first.");
        EXPECT_EQ(got["deleted"], *json::parse("[3,9]"));
    }
}

TEST_F(SharedRoutes, TwoSharesOfOneChatAtOnceMakeOneSharedChat)
{
    auto const session = ann_chat();
    // Done once before the threads start, and not through share(), which would write to the
    // database from both threads.
    verify(ann, "acc-2", public_of("acc-2"));
    auto const body = json::to_string(json::Object {{"session", session}, {"people", json::Array {"acc-2"}}});
    // The size is fixed before the threads start, so the references they hold stay valid. Each
    // thread writes its own element, and the results are read after both have been joined.
    std::vector<std::string> ids(2);
    std::vector<std::thread> threads;
    for (auto& id : ids)
        threads.emplace_back(
            [&] { id = std::string(ann.value("POST", "/api/shared/from-session", body)["id"].string()); });
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(ids[0], ids[1]);
    // Whichever request comes second has to find the chat the first one made and turn into an
    // addition. Two creations would mean both looked before either had stored the link.
    EXPECT_EQ(service.requests("shared_create").size(), 1u);
    EXPECT_EQ(service.requests("shared_add").size(), 1u);
}

TEST_F(SharedRoutes, FiftyHidesAtOnceLoseNone)
{
    auto const chat = share(ann_chat(), true);
    std::vector<std::thread> threads;
    // The numbers 11 to 60 belong to no message, as the chat has two; a hide is recorded all the
    // same. seq is captured by value because the loop changes it while the threads run.
    for (int seq = 1; seq <= 50; ++seq)
        threads.emplace_back([&, seq] {
            EXPECT_EQ(ann.call("POST", "/api/shared/delete",
                             fmt::format(R"({{"chat":"{}","seq":{}}})", chat, seq + 10))
                          .status,
                200);
        });
    for (auto& thread : threads)
        thread.join();
    auto const deleted = ann.value("GET", "/api/shared/messages?chat=" + chat)["deleted"];
    // If two requests read the same stored list and each wrote back its own addition, one hide
    // would be lost and the count would fall below 50.
    EXPECT_EQ(deleted.array().size(), 50u) << json::to_string(deleted);
}

TEST_F(SharedRoutes, AnAgentsAnswerIsHeldReleasedEditedDiscardedOrSentAtOnce)
{
    auto const chat = share(ann_chat(), true);
    // Bea runs on the slow server, so the test decides when she answers. Ada answers at once from
    // the script.
    ASSERT_EQ(
        ann.call("POST", "/api/agents", R"({"slug":"bea","spec":{"name":"Bea","default_model":"slow/s"}})")
            .status,
        200);
    // Asks the node again on each call, which the waits below depend on.
    auto const held = [&] { return ann.value("GET", "/api/shared/held?chat=" + chat); };
    auto const idle = [&] { return held()["status"]["working"].is_null(); };
    EXPECT_EQ(json::to_string(held()),
        R"({"full_send":false,"held":[],"status":{"approvals":[],"error":null,"working":null}})");
    // The values are pasted into the JSON as they are, so a text with quotes or line feeds would
    // break the request.
    auto const ask = [&](std::string const& agent, std::string const& text) {
        return ann.call("POST", "/api/shared/send",
            fmt::format(R"({{"chat":"{}","text":"{}","agent":"{}"}})", chat, text, agent));
    };

    // Bea's model answers only when the test lets it: a second ask meanwhile is refused.
    EXPECT_EQ(ask("bea", "   ").body, R"({"ok":true,"working":true})");
    // The send answers before the model does. Waiting until the request has reached the model
    // makes sure that Bea is still at work in the next checks.
    ASSERT_TRUE(slow_asked.wait());
    EXPECT_EQ(held()["status"]["working"].string(), "Bea");
    // Another agent is refused too: a chat has one answer under way at a time, whoever gives it.
    EXPECT_EQ(ask("ada", "again").body, error_body("Bea is still answering. Wait for it, then ask again."));
    EXPECT_EQ(texts(ben, chat).back(), "again") << "the text goes before the answer is claimed";
    slow_go.notify();
    // Waits for both conditions, so the checks below do not depend on which of the two the node
    // updates first.
    ASSERT_TRUE(wait_until([&] { return idle() && held()["held"].array().size() == 1u; }))
        << json::to_string(held());
    auto const draft = held()["held"].array()[0];
    EXPECT_EQ(draft["text"].string(), "Draft one.");
    EXPECT_EQ(draft["agent_name"].string(), "Bea");
    // more is pasted in before the closing brace, so it has to begin with a comma, as the edited
    // text below does.
    auto const release = [&](std::string const& id, bool send, std::string const& more = "") {
        return ann.call("POST", "/api/shared/release",
            fmt::format(R"({{"chat":"{}","id":"{}","send":{}{}}})", chat, id, send ? "true" : "false", more));
    };
    auto const first = std::string(draft["id"].string());
    EXPECT_EQ(release(first, true, R"(,"text":"  Edited.  ")").body, R"({"ok":true})");
    // A draft is used up by its first release, so sending it twice cannot post it twice.
    EXPECT_EQ(release(first, true).body, error_body("That reply was already sent or discarded."));
    auto const shown = ben.value("GET", "/api/shared/messages?chat=" + chat)["messages"];
    // The newest message is last. Ben gets the edited text with its spaces trimmed, not the draft,
    // and it still counts as the agent's.
    auto const posted = shown.array()[shown.array().size() - 1];
    EXPECT_EQ(posted["text"].string(), "Edited.");
    EXPECT_EQ(posted["agent"].string(), "bea");
    EXPECT_EQ(posted["kind"].string(), "agent");

    // A draft discarded goes nowhere.
    provider.script("m", {fakes::openai_text("Draft two.")});
    ASSERT_EQ(ask("ada", "and?").status, 200);
    ASSERT_TRUE(wait_until([&] { return idle() && held()["held"].array().size() == 1u; }));
    // The same route discards a draft when send is false. Ben's last message stays the question,
    // as the check below shows.
    EXPECT_EQ(release(std::string(held()["held"].array()[0]["id"].string()), false).body, R"({"ok":true})");
    EXPECT_TRUE(held()["held"].array().empty());
    EXPECT_EQ(texts(ben, chat).back(), "and?");

    EXPECT_EQ(
        ann.call("POST", "/api/shared/full-send", fmt::format(R"({{"chat":"{}","on":true}})", chat)).body,
        R"({"full_send":true,"ok":true})");
    provider.script("m", {fakes::openai_text("Straight in.")});
    ASSERT_EQ(ask("ada", "once more").status, 200);
    // With full_send on, the answer goes to Ben without a release. The wait covers both signs of
    // the end, and the held list has to be empty after it.
    ASSERT_TRUE(wait_until([&] { return idle() && texts(ben, chat).back() == "Straight in."; }));
    EXPECT_TRUE(held()["held"].array().empty());
    run_exchanges(
        {
            {"no such agent", "POST", "/api/shared/send",
                fmt::format(R"({{"chat":"{}","text":"hi","agent":"nobody"}})", chat), 400,
                error_body("That agent is not one of yours.")},
            {"not in it", "POST", "/api/shared/send", R"({"chat":"x","text":"hi"})", 400,
                error_body("You are not in that chat.")},
            {"held without chat", "GET", "/api/shared/held", "", 400, "*"},
        },
        [&](Exchange const& row) { return ann.call(row.method, row.path, row.body); });
    EXPECT_EQ(texts(ben, chat).back(), "hi") << "the text goes before the agent is looked for";
}

} // namespace
} // namespace shared_routes_test
} // namespace qlm::test_support
