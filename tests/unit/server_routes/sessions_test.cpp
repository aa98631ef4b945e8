/*
 * Drives the chat session routes by calling their handlers directly with built requests, then
 * checks the status, the JSON body and often what the store holds afterwards. GoogleTest builds a
 * new fixture for each test, but within one test the steps share a store, so a later request sees
 * chats, keys and settings left by earlier ones. The kv helper plants keys such as chat.home.<id>
 * to put a chat in a state no request here creates. Where another computer must answer, FakeNodes
 * is passed to a lower-level function such as create_session or send_message; it plays back a set
 * answer and records the calls.
 */
#include "server/routes/sessions.hpp"

#include "core/live/live.hpp"
#include "core/projects/projects.hpp"
#include "tests/unit/server_routes/fixture.hpp"

namespace qlm::api::test {
namespace {

using Sessions = RoutesTest;

TEST_F(Sessions, CreateListReadAndDelete)
{
    // Only the agent is given, so the title, model and project checked below are the ones the
    // handler fills in.
    auto request = make_request("POST", "/api/sessions", R"({"agent":"maya"})");
    auto created = post_sessions(engine, request);
    ASSERT_EQ(created.status, 200) << created.body;
    auto chat = body_json(created);
    EXPECT_EQ(chat["title"], json::Value("New chat"));
    EXPECT_EQ(
        chat["model"], json::Value(json::Object {{"provider", "anthropic"}, {"model", "claude-sonnet-4-5"}}));
    EXPECT_EQ(chat["project"], json::Value());
    auto const id = std::string(*chat["id"].as_string());

    // A device part naming this computer creates the chat here with the model after it.
    request = make_request("POST", "/api/sessions", R"({"agent":"ada","model":"@me/fake/m","title":"T"})");
    auto here = body_json(post_sessions(engine, request));
    // From "@me/fake/m" the "@me/" part is dropped and the rest splits into provider "fake" and
    // model "m"; the device part must not end up in the stored model.
    EXPECT_EQ(here["model"], json::Value(json::Object {{"provider", "fake"}, {"model", "m"}}));

    request = make_request("GET", "/api/sessions?agent=maya");
    auto listed = body_json(get_sessions(engine, request));
    // Two chats exist by now, one for maya and one for ada, so a single entry shows that the agent
    // query filters.
    ASSERT_EQ(listed.as_array()->size(), 1U);
    EXPECT_EQ(at(listed, 0)["id"], json::Value(id));
    // A chat whose model is not here and whose agent lives elsewhere carries its home.
    kv("chat.home." + id, "desk2");
    kv("shared_of." + id, "s1");
    request = make_request("GET", "/api/sessions");
    listed = body_json(get_sessions(engine, request));
    ASSERT_EQ(listed.as_array()->size(), 2U);
    // The maya chat was created first yet sits at index 1, because the later ada chat is listed
    // ahead of it. The checks on both indexes depend on that order.
    auto const& maya_chat = at(listed, 1);
    EXPECT_EQ(maya_chat["home"], json::Value("desk2"));
    // No name was set up for desk2, so a general phrase stands in for the name instead of the raw
    // node id.
    EXPECT_EQ(maya_chat["home_name"], json::Value("your computer"));
    EXPECT_EQ(maya_chat["home_online"], json::Value(false));
    EXPECT_EQ(maya_chat["shared"], json::Value("s1"));
    // find gives a null pointer for a missing key, so a chat without a home must leave the field
    // out and not write it as null.
    EXPECT_EQ(at(listed, 0).find("home"), nullptr);
    // The copy of a people-shared chat is not listed here.
    kv("shared_mirror_of." + id, "x");
    request = make_request("GET", "/api/sessions");
    EXPECT_EQ(body_json(get_sessions(engine, request)).as_array()->size(), 1U);

    // The mirror key set above hides the chat from the list only; asking for it by id still finds
    // it.
    request = make_request("GET", "/api/sessions/" + id, {}, id_param(id));
    EXPECT_EQ(body_json(get_sessions_one(engine, request))["id"], json::Value(id));
    request = make_request("GET", "/api/sessions/nope", {}, id_param("nope"));
    auto missing = get_sessions_one(engine, request);
    EXPECT_EQ(missing.status, 404);
    // An unknown id is answered with a bare 404 and no JSON error, so body_json must not be used
    // on this answer.
    EXPECT_EQ(missing.body, "");

    // The text gives the trash copy something to be recognised by; it is looked for again after
    // the delete.
    QLM_MUST(store::append_text(engine->store, id, records::Role::user, "hello", std::nullopt));
    // Without a forever parameter the chat leaves the store but is kept as a file under trash,
    // which the next checks open.
    request = make_request("DELETE", "/api/sessions/" + id, {}, id_param(id));
    auto deleted = body_json(delete_sessions(engine, request));
    EXPECT_EQ(deleted["summary"], json::Value("The chat \"New chat\" was deleted."));
    EXPECT_EQ(QLM_MUST(store::get_session(engine->store, id)), std::nullopt);
    auto items = test_support::names_in(dir.path() / "trash");
    // The name of the trash entry is not known beforehand and is taken from begin(), so the test
    // has to stop here if the folder is empty.
    ASSERT_EQ(items.size(), 1U);
    auto kept = test_support::get(dir.path() / "trash" / *items.begin() / "chats" / (id + ".json"));
    EXPECT_NE(kept.find("hello"), std::string::npos);

    struct Case {
        char const* query;
        int status;
    };
    // Deleting a chat that does not exist still succeeds, with an empty summary, so repeating a
    // delete does no harm. The forever parameter may be absent, "1" or "true"; "yes" is refused
    // with 400 and not read as either choice.
    for (auto const& c :
        {Case {"?forever=1", 200}, Case {"?forever=true", 200}, Case {"", 200}, Case {"?forever=yes", 400}}) {
        SCOPED_TRACE(c.query);
        request = make_request("DELETE", std::string("/api/sessions/gone") + c.query, {}, id_param("gone"));
        auto answer = delete_sessions(engine, request);
        EXPECT_EQ(answer.status, c.status);
        if (c.status == 200) {
            EXPECT_EQ(body_json(answer)["summary"], json::Value(""));
        }
    }
}

// The list writes each chat as the chat's record writes it, whatever form its stored times take.
TEST_F(Sessions, ListEntriesAreTheChatRecords)
{
    // Covers a UTC time with milliseconds, one without a fraction, one with another offset and a
    // short fraction, a date that does not exist (30 February) and plain text. A list writer that
    // parsed and reprinted times its own way would differ on at least one of them.
    std::vector<std::string> const times = {"2025-03-01T09:15:02.481+00:00", "2025-03-01T09:15:02+00:00",
        "2025-03-01T10:15:02.5+01:00", "2025-02-30T00:00:00+00:00", "not a time"};
    // Each row takes its created time from index i and its updated time from the next index,
    // wrapping round: row 4 gets "not a time" and then the first entry. Every form is thus tried
    // in both fields. The quote in the project and the line break in the title make the JSON
    // escaping count too.
    std::vector<records::SessionRow> rows;
    for (std::size_t i = 0; i < times.size(); ++i)
        rows.push_back({.id = "chat-" + std::to_string(i),
            .agent = "maya",
            .project = i % 2 ? std::optional<std::string>("p\"1") : std::nullopt,
            .title = "T\n" + std::to_string(i),
            .provider = "fake",
            .model = "m",
            .created_at = times[i],
            .updated_at = times[(i + 1) % times.size()],
            .origin_node = "me"});
    // The sync path accepts complete rows, which lets the test choose ids and times, including
    // malformed ones, that creating chats through the route would not allow.
    QLM_MUST(store::apply_sync_batch(engine->store, rows, {}, {}));
    std::string expected = "[";
    for (auto const& chat : QLM_MUST(store::list_sessions(engine->store, std::nullopt))) {
        // A length above 1 means a chat already follows the opening bracket, so the comma goes
        // between entries and never before the first.
        if (expected.size() > 1)
            expected += ',';
        records::session_to_json(expected, chat);
    }
    expected += ']';
    auto request = make_request("GET", "/api/sessions");
    // Compares raw text and not parsed JSON, so key order, escaping and the spelling of times must
    // all match session_to_json, and the order of entries must match list_sessions.
    EXPECT_EQ(get_sessions(engine, request).body, expected);
}

TEST_F(Sessions, CreateRefusals)
{
    // A null error means that only the status is checked.
    struct Case {
        char const* body;
        int status;
        char const* error;
    };
    auto spec = QLM_MUST(agents::load_spec(paths, "ada")).spec;
    spec.allowed_models = {"fake/*"};
    QLM_MUST(agents::save_spec(paths, "ada", spec));
    Case const cases[] = {
        {R"({"agent":"nobody"})", 400, "no such agent: nobody"},
        {R"({"agent":"maya","project":"none"})", 400, "no such project: none"},
        {R"({"agent":"ada","model":"anthropic/x"})", 400,
            "agent 'Ada' is not allowed to use model anthropic/x"},
        {R"({"agent":"maya","model":"@desk2/fake/m"})", 409, nullptr},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.body);
        auto request = make_request("POST", "/api/sessions", c.body);
        auto answer = post_sessions(engine, request);
        EXPECT_EQ(answer.status, c.status) << answer.body;
        if (c.error) {
            EXPECT_EQ(body_json(answer)["error"], json::Value(c.error));
        }
    }
}

TEST_F(Sessions, CreateOnAnotherComputer)
{
    FakeNodes nodes;
    // The fake gives this same answer to every call until it is replaced, which is why the retry
    // below is refused as well.
    nodes.answer = {{404, R"({"error":"no such agent: maya"})"}};
    auto request = make_request("POST", "/api/sessions", R"({"agent":"maya","model":"@desk2/fake/m"})");
    auto answer = create_session(engine, request, nodes.make());
    // One sync round, then once more; the second refusal is passed on.
    EXPECT_EQ(answer.status, 404);
    EXPECT_EQ(nodes.calls->size(), 2U);
    EXPECT_EQ(body_json(answer)["error"], json::Value("no such agent: maya"));
    // The other computer receives "fake/m" without the "@desk2/" part, since there the model is a
    // local one. The project and title that the caller left out travel as explicit nulls.
    EXPECT_EQ(QLM_MUST(json::parse(nodes.calls->at(0).body)),
        json::Value(
            json::Object {{"agent", "maya"}, {"project", nullptr}, {"model", "fake/m"}, {"title", nullptr}}));

    nodes.answer = {{200, R"({"id":"c9"})"}};
    answer = create_session(engine, request, nodes.make());
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, R"({"id":"c9"})");
    // Besides passing the answer on unchanged, creation must note where the new chat lives. It
    // reads the id from the answer, and later requests for c9 can then find desk2.
    EXPECT_EQ(chat_home(*engine, "c9"), "desk2");

    // Unlike the 404 above, a 503 is not passed on: it becomes 409, the status CreateRefusals also
    // expects for a model on desk2.
    nodes.answer = {{503, ""}};
    EXPECT_EQ(create_session(engine, request, nodes.make()).status, 409);
}

TEST_F(Sessions, SendRefusalsAndRelay)
{
    // Chat x does not exist, yet the complaint is about the text, so the message is checked before
    // the chat is looked up. The attachment does not make up for text of nothing but spaces.
    auto request = make_request(
        "POST", "/api/sessions/x/send", R"({"text":"   ","attachments":["a.txt"]})", id_param("x"));
    auto answer = post_sessions_send(engine, request);
    EXPECT_EQ(answer.status, 400);
    EXPECT_EQ(body_json(answer)["error"], json::Value("empty message"));

    request = make_request("POST", "/api/sessions/x/send", R"({"text":"hi"})", id_param("x"));
    answer = post_sessions_send(engine, request);
    EXPECT_EQ(answer.status, 400);
    EXPECT_EQ(body_json(answer)["error"], json::Value("no such session"));
    // A refused send must leave no trace of the sender for that chat id.
    EXPECT_EQ(QLM_MUST(store::kv_get(engine->store, "via.from.x")), "");

    // A chat of another computer.
    kv("chat.home.x", "desk2");
    FakeNodes nodes;
    // Desk2 has a name here but is not marked online. The send is refused with that name, so the
    // user can be told which computer to wake, and no call is attempted.
    nodes.names["desk2"] = "Studio";
    request = make_request("POST", "/api/sessions/x/send", R"({"text":" hi "})", id_param("x"));
    answer = send_message(engine, request, nodes.make());
    EXPECT_EQ(answer.status, 409);
    EXPECT_EQ(body_json(answer)["home_name"], json::Value("Studio"));
    EXPECT_TRUE(nodes.calls->empty());

    nodes.online["desk2"] = true;
    struct Case {
        // No value means that the home gives no answer at all, as opposed to an answer with an
        // error status.
        std::optional<std::pair<int, std::string>> home;
        int status;
    };
    // A 503 and silence both end in 409, as if the home were offline. A 404 is a real reply about
    // the request and goes through with its body, as does the 200 event stream.
    for (auto const& c : {Case {{{503, "down"}}, 409}, Case {{}, 409},
             Case {{{404, R"({"error":"x"})"}}, 404}, Case {{{200, "data: {}\n\n"}}, 200}}) {
        nodes.answer = c.home;
        // The recorded calls outlive each round, so without clearing them the check for exactly
        // one call would fail from the second case on.
        nodes.calls->clear();
        request = make_request("POST", "/api/sessions/x/send", R"({"text":" hi "})", id_param("x"));
        answer = send_message(engine, request, nodes.make());
        EXPECT_EQ(answer.status, c.status);
        ASSERT_EQ(nodes.calls->size(), 1U);
        auto const& call = nodes.calls->front();
        EXPECT_EQ(call.path, "/api/sessions/x/send");
        EXPECT_EQ(call.headers.get("x-qlm-from"), "me");
        // The text keeps its outer spaces, so trimming serves only to detect an empty message.
        // Missing attachments become an empty list and a missing agent becomes null.
        EXPECT_EQ(QLM_MUST(json::parse(call.body)),
            json::Value(
                json::Object {{"text", " hi "}, {"attachments", json::Array {}}, {"agent", nullptr}}));
        // On a 409 the body is written by this computer, so it is compared with the home's body
        // only for answers that are passed through.
        if (c.status != 409 && c.home) {
            EXPECT_EQ(read_body(answer), c.home->second);
        }
    }
}

TEST_F(Sessions, MessagesAndLive)
{
    auto const id = add_chat().id;
    // The id is kept because the live answer must name this message as the last one.
    auto const newest
        = QLM_MUST(store::append_text(engine->store, id, records::Role::user, "hi", std::nullopt)).id;
    auto request = make_request("GET", "/api/sessions/" + id + "/messages", {}, id_param(id));
    auto messages = body_json(get_sessions_messages(engine, request));
    ASSERT_EQ(messages.as_array()->size(), 1U);
    EXPECT_EQ(at(messages, 0)["content"], json::Value("hi"));
    EXPECT_EQ(at(messages, 0)["kind"], json::Value("text"));

    request = make_request("GET", "/api/sessions/" + id + "/live", {}, id_param(id));
    EXPECT_EQ(body_json(get_sessions_live(engine, request)),
        json::Value(json::Object {{"running", false}, {"partial", ""}, {"count", 1}, {"last", newest}}));
    {
        // The partial text is read while the guard is still in scope. The inner block ends it
        // before the requests that follow.
        auto guard = live::begin(id);
        live::append(id, "So far");
        EXPECT_EQ(body_json(get_sessions_live(engine, request))["partial"], json::Value("So far"));
    }
    request = make_request("GET", "/api/sessions/none/live", {}, id_param("none"));
    // An unknown chat gets an ordinary live answer with an empty last id, not an error.
    EXPECT_EQ(body_json(get_sessions_live(engine, request))["last"], json::Value(""));

    // A home that answers badly leaves this computer's copy.
    kv("chat.home.other", "desk2");
    FakeNodes nodes;
    nodes.online["desk2"] = true;
    // A 200 alone is not enough: the body must be a list. An object is thrown away and the local
    // copy is used, which is "[]" because nothing was stored here for this chat.
    nodes.answer = {{200, R"({"not":"a list"})"}};
    request = make_request("GET", "/api/sessions/other/messages", {}, id_param("other"));
    EXPECT_EQ(messages_with(engine, request, nodes.make()).body, "[]");
    nodes.answer = {{200, R"([{"id":"m1"}])"}};
    EXPECT_EQ(messages_with(engine, request, nodes.make()).body, R"([{"id":"m1"}])");
    // The home's 404 is not passed on, unlike in the send relay. The answer is built from the
    // local store, hence status 200 and a count of 0.
    nodes.answer = {{404, ""}};
    request = make_request("GET", "/api/sessions/other/live", {}, id_param("other"));
    auto live_answer = live_with(engine, request, nodes.make());
    EXPECT_EQ(live_answer.status, 200);
    EXPECT_EQ(body_json(live_answer)["count"], json::Value(0));
}

TEST_F(Sessions, TitleModelAndMove)
{
    auto const id = add_chat().id;
    auto const ada = QLM_MUST(agents::load_spec(paths, "ada"));
    QLM_MUST(projects::create_project(ada, "Garden",
        config::ProjectSpec {
            .name = "Garden", .description = "", .default_model = std::nullopt, .archived = false},
        std::nullopt));
    struct Case {
        char const* route;
        char const* body;
        int status;
        char const* answer;
    };
    // The cases run in order on one chat and build on each other. Moving to maya changes nothing
    // because the chat starts there, and " ADA " changes nothing because the case before it
    // already moved the chat to ada. Reordering them changes the expected answers.
    Case const cases[] = {
        {"title", R"({"title":"  \n "})", 400, R"({"error":"empty title"})"},
        {"title", R"({"title":" Plans\n"})", 200, R"({"ok":true})"},
        {"model", R"({"model":"fake"})", 400, R"({"error":"model must be provider/model"})"},
        {"model", R"({"model":"@desk2"})", 400, R"({"error":"model must be provider/model"})"},
        {"model", R"({"model":"@me/openai/gpt-4o/mini"})", 200, R"({"ok":true})"},
        {"model", R"({"model":"@desk2/ollama/llama3"})", 200, R"({"ok":true})"},
        {"move", R"({"agent":"maya"})", 200, R"({"ok":true,"unchanged":true})"},
        {"move", R"({"agent":"ghost"})", 400, R"({"error":"That agent was not found."})"},
        {"move", R"({"agent":"ada","project":"nope"})", 400,
            R"({"error":"That project does not belong to Ada."})"},
        // A name as written is kept as the agent's slug.
        {"move", R"({"agent":"Ada"})", 200, R"({"agent":"ada","ok":true,"project":null})"},
        {"move", R"({"agent":" ADA "})", 200, R"({"ok":true,"unchanged":true})"},
        {"move", R"({"agent":"ada","project":"garden"})", 200,
            R"({"agent":"ada","ok":true,"project":"garden"})"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string(c.route) + " " + c.body);
        auto request = make_request("POST", "/api/sessions/" + id + "/" + c.route, c.body, id_param(id));
        // The handlers are called directly, so the route word in the path does not select one;
        // this choice has to match it. Anything other than title or model goes to move.
        auto answer = std::string_view(c.route) == "title" ? post_sessions_title(engine, request)
            : std::string_view(c.route) == "model"         ? post_sessions_model(engine, request)
                                                           : post_sessions_move(engine, request);
        EXPECT_EQ(answer.status, c.status);
        EXPECT_EQ(answer.body, c.answer);
    }
    auto chat = *QLM_MUST(store::get_session(engine->store, id));
    EXPECT_EQ(chat.title, "Plans");
    // Three model requests precede this one in effect only through the last:
    // "@desk2/ollama/llama3" stores provider "ollama" and model "llama3", while desk2 is kept
    // apart as the chat's home, checked below.
    EXPECT_EQ(chat.model, (records::ModelRef {"ollama", "llama3"}));
    EXPECT_EQ(chat.project, "garden");
    EXPECT_EQ(chat.agent, "ada");
    EXPECT_EQ(chat_home(*engine, id), "desk2");
    // A model without a device part brings the chat back: the home set by the earlier "@desk2/"
    // case must be removed, or messages would still be sent there.
    auto request
        = make_request("POST", "/api/sessions/" + id + "/model", R"({"model":"fake/m"})", id_param(id));
    EXPECT_EQ(post_sessions_model(engine, request).status, 200);
    EXPECT_EQ(chat_home(*engine, id), std::nullopt);
    request = make_request("POST", "/api/sessions/ghost/model", R"({"model":"fake/m"})", id_param("ghost"));
    EXPECT_EQ(body_json(post_sessions_model(engine, request))["error"], json::Value("no such session"));
}

TEST_F(Sessions, ContextAndCompaction)
{
    auto const id = add_chat().id;
    // Five messages are just too few to compact; the sixth one added further down makes the same
    // request succeed.
    for (int i = 0; i < 5; ++i)
        QLM_MUST(store::append_text(engine->store, id, records::Role::user, "words", std::nullopt));
    auto request = make_request("POST", "/api/sessions/" + id + "/compact", {}, id_param(id), "");
    auto answer = post_sessions_compact(engine, request);
    EXPECT_EQ(answer.status, 400);
    EXPECT_EQ(body_json(answer)["error"],
        json::Value(
            "This chat is too short to summarise yet; the last few messages always stay as they are."));
    request = make_request("GET", "/api/sessions/" + id + "/context", {}, id_param(id), "");
    auto context = body_json(get_sessions_context(engine, request));
    EXPECT_EQ(context["messages"], json::Value(5));
    EXPECT_EQ(context["live"], json::Value(5));
    EXPECT_EQ(context["summary"], json::Value());
    EXPECT_EQ(context["compact_at"], json::Value(80));
    EXPECT_EQ(context["limit"], json::Value(32000));
    // Five one-word messages come nowhere near this figure, so the count must include more than
    // the chat's own text.
    EXPECT_GT(*context["used"].as_u64(), 1500U);

    // The model's streamed reply has to be set up before compacting, since the summary is written
    // by a call to the provider.
    provider.on("POST", "/v1/chat/completions")
        .stream(200, {"data: {\"choices\":[{\"delta\":{\"content\":\"Short.\"}}]}\n\ndata: [DONE]\n\n"});
    QLM_MUST(store::append_text(engine->store, id, records::Role::user, "more", std::nullopt));
    request = make_request("POST", "/api/sessions/" + id + "/compact", {}, id_param(id), "");
    auto compacted = body_json(post_sessions_compact(engine, request));
    EXPECT_EQ(compacted["ok"], json::Value(true));
    EXPECT_EQ(compacted["message"]["kind"], json::Value("summary"));
    request = make_request("GET", "/api/sessions/" + id + "/context", {}, id_param(id), "");
    context = body_json(get_sessions_context(engine, request));
    // Of six messages two are folded away and four stay; the summary itself counts as one, which
    // gives five.
    EXPECT_EQ(context["live"], json::Value(5));
    EXPECT_EQ(context["summary"]["folded"], json::Value(2));

    request = make_request("GET", "/api/sessions/nope/context", {}, id_param("nope"), "");
    EXPECT_EQ(
        body_json(get_sessions_context(engine, request))["error"], json::Value("That chat was not found."));
}

TEST_F(Sessions, InterviewRatingsParticipantsAndFilesOn)
{
    auto const id = add_chat().id;
    auto request = make_request("GET", "/api/sessions/" + id + "/interview", {}, id_param(id));
    EXPECT_EQ(get_sessions_interview(engine, request).body, R"({"on":false})");
    request = make_request("POST", "/api/sessions/" + id + "/interview", R"({"on":true})", id_param(id));
    EXPECT_EQ(post_sessions_interview(engine, request).body, R"({"on":true})");
    EXPECT_EQ(QLM_MUST(store::kv_get(engine->store, "interview." + id)), "1");
    // The route writes "1" for on, and the word "true" under the same key reads as off. Code that
    // sets this key elsewhere must use the same form.
    kv("interview." + id, "true");
    request = make_request("GET", "/api/sessions/" + id + "/interview", {}, id_param(id));
    EXPECT_EQ(get_sessions_interview(engine, request).body, R"({"on":false})");

    kv("feedback." + id + ".m1", R"({"rating":1})");
    kv("feedback." + id + ".m2", R"({"rating":-1})");
    kv("feedback." + id + ".m3", R"({"rating":0.5})");
    // A rating for the whole chat sits under another prefix and must not show up among the message
    // ratings. The 0.5 given to m3 above comes back as 0.
    kv("feedback.session." + id, R"({"rating":1})");
    request = make_request("GET", "/api/sessions/" + id + "/ratings", {}, id_param(id));
    EXPECT_EQ(get_sessions_ratings(engine, request).body, R"({"m1":1,"m2":-1,"m3":0})");

    request = make_request(
        "POST", "/api/sessions/" + id + "/participants", R"({"agents":["maya","ada","ada"]})", id_param(id));
    // Maya is the chat's own agent and is left out, and the repeated ada is kept once.
    EXPECT_EQ(post_sessions_participants(engine, request).body, R"({"agents":["ada"],"ok":true})");
    request = make_request(
        "POST", "/api/sessions/" + id + "/participants", R"({"agents":["ghost"]})", id_param(id));
    EXPECT_EQ(post_sessions_participants(engine, request).status, 400);
    request = make_request("GET", "/api/sessions/" + id + "/participants", {}, id_param(id));
    // The refused list with the unknown agent changed nothing, so the participants saved before it
    // are still there.
    EXPECT_EQ(get_sessions_participants(engine, request).body, R"({"agents":["ada"]})");
    // Names as written are kept as slugs: the chat's own agent left out, each agent once.
    request = make_request(
        "POST", "/api/sessions/" + id + "/participants", R"({"agents":["Maya"," Ada","ADA"]})", id_param(id));
    EXPECT_EQ(post_sessions_participants(engine, request).body, R"({"agents":["ada"],"ok":true})");

    request = make_request("GET", "/api/sessions/" + id + "/files-on", {}, id_param(id));
    EXPECT_EQ(get_sessions_files_on(engine, request).body, R"({"elsewhere":false})");
    auto const foreign = add_foreign_chat("desk2");
    request = make_request("GET", "/api/sessions/" + foreign + "/files-on", {}, id_param(foreign));
    EXPECT_EQ(body_json(get_sessions_files_on(engine, request)),
        json::Value(json::Object {{"elsewhere", true}, {"origin", "desk2"}, {"origin_name", "your computer"},
            {"here_name", "Desk"}, {"here", true}}));
    // None of these values turns the setting on: "Here" fails because case matters, and an empty
    // value counts as not here. The chat starts with here true, so the first pass also shows that
    // it can be switched off.
    for (auto const* where : {"origin", "Here", ""}) {
        request = make_request("POST", "/api/sessions/" + foreign + "/files-on",
            std::string(R"({"where":")") + where + "\"}", id_param(foreign));
        EXPECT_EQ(post_sessions_files_on(engine, request).body, R"({"here":false,"ok":true})");
    }
    request = make_request("GET", "/api/sessions/" + foreign + "/files-on", {}, id_param(foreign));
    EXPECT_EQ(body_json(get_sessions_files_on(engine, request))["here"], json::Value(false));
    // The same chat, now with its origin listed as a phone, is no longer reported as having its
    // files elsewhere.
    FakeNodes phone;
    phone.nodes.push_back(json::Object {{"node_id", "desk2"}, {"kind", "phone"}});
    EXPECT_EQ(files_on_with(engine, request, phone.make()).body, R"({"elsewhere":false})");
}

} // namespace
} // namespace qlm::api::test
