// Asks from the fake RO Zezozo answered by real turns in the agent's RO Zezozo chat: the file found
// with the file tools and shown, the reply's texts and commands, what the office hears when the
// round fails or takes too long, a reply that cannot be delivered, and the tools refused there.

#include "tests/unit/office/fixture.hpp"

#include "core/engine/turn/turn.hpp"
#include "core/json/json.hpp"
#include "tests/fakes/fake_http_server.hpp"

namespace qlm::office::test {
namespace {

using namespace std::chrono_literals;
using fakes::openai_calls;
using fakes::openai_text;

// Compared word for word with the tool message the model gets back, so a change of wording in the
// core has to be made here too.
constexpr char REFUSED[]
    = "builtin__files__write_file is not available in the RO Zezozo: there, agents can only read and show "
      "things.";

// Empty when the key is not stored, which the tests use to tell a missing chat from a remembered
// one.
std::optional<std::string> kv(engine::Engine const& engine, std::string const& key)
{
    return QLM_MUST(store::kv_get(engine.store, key));
}

// The tool names a model request offered.
std::vector<std::string> offered(json::Value const& request)
{
    // A request without tools gives an empty list. A tool without a name is kept as "?", so it
    // makes a comparison fail instead of vanishing.
    std::vector<std::string> names;
    if (auto const* tools = request["tools"].as_array())
        for (auto const& tool : *tools)
            names.emplace_back(tool["function"]["name"].as_string().value_or("?"));
    return names;
}

// The content of every tool message a model request carried.
std::vector<std::string> tool_results(json::Value const& request)
{
    // Messages keep the order of the request, and those of other roles are passed over.
    std::vector<std::string> results;
    if (auto const* messages = request["messages"].as_array())
        for (auto const& message : *messages)
            if (message["role"].as_string() == "tool")
                results.emplace_back(message["content"].as_string().value_or(""));
    return results;
}

// Adds one agent, "desk", placed at "Front Desk"; replies name it "frontdesk". The line is not
// started here, so a test can still set options, scripts and asks first.
class Asks : public LineFixture {
protected:
    void SetUp() override
    {
        LineFixture::SetUp();
        add_agent("desk", "Front Desk");
        // The office names its folder by a path on its own computer. The tests keep their copy in
        // a folder with the same last name, "Office files", under the shared root.
        office.set_files_root("C:/Users/ann/Office files");
    }

    // Counts from 1 over all replies the office has received, repeated attempts included. After a
    // timeout the test is marked as failed and gets an empty value, so no index runs past the end.
    json::Value wait_reply(std::size_t n)
    {
        EXPECT_TRUE(office.wait_until([&](auto const& o) { return o.replies().size() >= n; }));
        auto replies = office.replies();
        return replies.size() >= n ? replies[n - 1] : json::Value();
    }
};

TEST_F(Asks, AFileFoundAndShown)
{
    auto copy = shared() / "Office files";
    test_support::put(copy / "Reports" / "plan.txt", "The plan.");
    // Three scripted answers, one for each request of the turn: list the folder, show the file,
    // then speak. The last one also carries an office block with a hand command that climbs out of
    // the folder and a stop command.
    models.script("front",
        {openai_calls({{"c1", "builtin__files__list_dir", json::Object {{"path", (copy / "Reports").string()}}}}),
            openai_calls({{"c2", "builtin__office__show_file",
                             json::Object {{"file", "Office files/Reports/plan.txt"}, {"page", 2},
                                 {"screen", "Theatre"}}}},
                "Let me find it."),
            openai_text("## Here\n- It is on the **theater** screen.```office\n{\"do\":\"hand\",\"file\":\"../x\"}\n"
                        "{\"do\":\"stop\",\"screen\":\"x\"}\n```")});
    // The ask has no id, so the reply carries null.
    office.ask(json::Object {{"text", "Show me the plan"}, {"from", "anna"}});
    start();

    auto reply = wait_reply(1);
    // The tool's command comes first, then what is left of the block. "Office
    // files/Reports/plan.txt" becomes "Reports/plan.txt", "Theatre" becomes "theater", and the
    // hand of "../x" is dropped. The words spoken beside the tool call open the text.
    EXPECT_EQ(json::to_string(reply),
        R"({"agent":"frontdesk","commands":[{"do":"show","file":"Reports/plan.txt","page":2,"screen":"theater","what":"file"},{"do":"stop","screen":"x"}],"id":null,"text":"Let me find it. ## Here It is on the theater screen.","voice":"frontdesk"})");
    ASSERT_TRUE(wait_status("desk", "online"));

    auto requests = models.requests("front");
    ASSERT_EQ(requests.size(), 3U);
    // The agent's own spec allows all tools with "*"; in the office chat the list shrinks to these
    // nine, compared in order.
    EXPECT_EQ(offered(requests[0]),
        (std::vector<std::string> {"builtin__files__read_file", "builtin__files__list_dir", "builtin__files__search",
            "builtin__time__now", "builtin__office__hand", "builtin__office__play",
            "builtin__office__show_file", "builtin__office__show_desktop", "builtin__office__stop"}));
    // Two entries tie agent and chat together: office_chat:desk holds the chat's id, and
    // office_sid: with that id holds the slug. The second is the mark of an office chat.
    auto chat_id = kv(*engine, "office_chat:desk");
    ASSERT_TRUE(chat_id);
    EXPECT_EQ(kv(*engine, "office_sid:" + *chat_id), "desk");
    auto chat = QLM_MUST(store::get_session(engine->store, *chat_id));
    ASSERT_TRUE(chat);
    EXPECT_EQ(chat->title, "RO Zezozo");
    auto messages = QLM_MUST(store::list_messages(engine->store, *chat_id));
    ASSERT_FALSE(messages.empty());
    // The stored message is the ask's text with a line added about who is there, built from the
    // sender's name.
    EXPECT_EQ(messages[0].content, "Show me the plan\n(Anna is in the office; nobody else is near.)");
    // The reply has taken the commands the tool queued; one left behind would go out with a later
    // reply.
    EXPECT_TRUE(engine->office_state->commands.empty());
}

TEST_F(Asks, HostileOfficeBlocksLeaveNoCommand)
{
    auto copy = shared() / "Office files";
    test_support::put(copy / "Reports" / "a.docx", "a");
    test_support::put(elsewhere.path() / "secret.txt", "s");
    // The link's own path lies inside the copy and only its target lies outside, so checking the
    // path's text alone would let it pass.
    std::filesystem::create_symlink(elsewhere.path() / "secret.txt", copy / "link.txt");
    models.script("front",
        {openai_text("Done.```office\n{\"do\":\"hand\",\"file\":\"Reports/../../secret.txt\"}\n"
                     "{\"do\":\"hand\",\"file\":\""
            + (elsewhere.path() / "secret.txt").string()
            + "\"}\n{\"do\":\"play\",\"file\":\"link.txt\"}\n{\"do\":\"hand\",\"file\":\"Reports/b.docx\"}\n"
              "{\"do\":\"hand\",\"file\":7}\n{\"do\":\"hand\",\"file\":\"Office files/Reports/a.docx\",\"page\":0,"
              "\"screen\":\"THEATRE\",\"x\":[1]}\n{\"do\":\"dance\",\"how\":\"well\"}\n```")});
    office.ask(json::Object {{"id", 7}, {"text", "Hand me things"}});
    start();
    auto reply = wait_reply(1);
    // Of seven lines two remain. Dropped are the path that climbs out, the absolute path, the
    // link, the missing b.docx and the file given as 7. In the one kept, page 0 becomes 1,
    // "THEATRE" becomes "theater" and the unknown field x stays. The dance names no file and
    // passes through unchanged.
    EXPECT_EQ(json::to_string(reply["commands"]),
        R"([{"do":"hand","file":"Reports/a.docx","page":1,"screen":"theater","x":[1]},{"do":"dance","how":"well"}])");
    // The id comes back with its type, here a number; other tests use strings.
    EXPECT_EQ(reply["id"], json::Value(7));
    EXPECT_EQ(reply["text"], json::Value("Done."));
}

// Each failed or late round as the office hears it, through the line's own wait for the round.
TEST_F(Asks, FailedAndLateRounds)
{
    // Shared with the round, which outlives the test's wait for it.
    struct Gate {
        std::mutex mutex;
        std::condition_variable_any released;
        bool release = false;
    };
    // The lambda below holds a second owner, so the mutex stays alive for a round that is still
    // waiting on it.
    auto gate = std::make_shared<Gate>();
    // Short, so that the third round is late soon; the fixture's usual limit is far longer.
    options.times.answer_limit = 300ms;
    options.answer = [gate](engine::SharedEngine const& engine, std::string const& slug, json::Value const& ask)
        -> Result<Answer> {
        auto text = std::string(ask["text"].as_string().value_or(""));
        if (text == "url")
            return fail("error sending request for url (http://127.0.0.1:1/v1/chat)\nCaused by: refused");
        if (text == "plain")
            return fail("The model has no credit left.\nsecond line");
        // Past the limit: the real round, finished only once the test lets it.
        auto answered = answer_ask(engine, slug, ask);
        // The answer is already made here. Holding it back makes the round late however fast the
        // model was, and the predicate lets it pass at once if the gate was opened before.
        std::unique_lock lock(gate->mutex);
        gate->released.wait(lock, [&] { return gate->release; });
        return answered;
    };
    // One scripted answer is enough, as the first two asks fail before they reach the model.
    models.script("front", {openai_text("It is noon.")});
    office.ask(json::Object {{"id", "a"}, {"text", "url"}});
    office.ask(json::Object {{"id", "b"}, {"text", "plain"}});
    office.ask(json::Object {{"id", "c"}, {"text", "What time is it?"}});
    start();

    // A failed request is put in general words, so the address in the error is not read out in the
    // office.
    EXPECT_EQ(wait_reply(1)["text"], json::Value("Sorry, I could not answer that. My model is not answering right now."));
    // Other errors are passed on, but only their first line.
    EXPECT_EQ(wait_reply(2)["text"], json::Value("Sorry, I could not answer that. The model has no credit left."));
    auto late = wait_reply(3);
    EXPECT_EQ(late["text"],
        json::Value("Sorry, that is taking me longer than the office can wait. I will keep working on it in my RO "
                    "Zezozo chat."));
    // A late reply has no commands, but keeps the id, so the office can match it to its ask.
    EXPECT_EQ(late["commands"], json::Value(json::Array {}));
    EXPECT_EQ(late["id"], json::Value("c"));
    // The turn went on alone and stored its reply in the chat.
    ASSERT_TRUE(office.wait_until([&](auto const&) {
        // Checked while the gate is still closed: the answer is in the chat before the round
        // returns. Until the chat exists the condition is simply not met yet.
        auto chat = kv(*engine, "office_chat:desk");
        if (!chat)
            return false;
        auto messages = QLM_MUST(store::list_messages(engine->store, *chat));
        return !messages.empty() && messages.back().content == "It is noon.";
    }));
    {
        // Set under the mutex, so the waiting round cannot miss it between its check and its
        // sleep. Without the release that thread would wait for ever.
        std::lock_guard lock(gate->mutex);
        gate->release = true;
    }
    gate->released.notify_all();
}

TEST_F(Asks, AReplyGivenUpAfterThreeAttempts)
{
    // Bounds one attempt, so that the replies left hanging further down give up after half a
    // second each.
    options.times.request_limit = 500ms;
    // Echoes the ask without a model, which lets the replies be told apart by their text.
    options.answer = [](engine::SharedEngine const&, std::string const&, json::Value const& ask) -> Result<Answer> {
        return Answer {std::string(ask["text"].as_string().value_or("")), {}};
    };
    office.fail_replies(3);
    office.ask(json::Object {{"id", 1}, {"text", "one"}});
    start();
    wait_reply(3);
    ASSERT_TRUE(wait_status("desk", "online"));
    // Three attempts have two pauses of 2 s between them and none after the last. The fixture
    // records the length asked for, not the time slept.
    EXPECT_EQ(count_waits(2s), 2U);

    // The next ask is answered; a reply the office never answers is tried three times too.
    office.ask(json::Object {{"id", 2}, {"text", "two"}});
    // The fourth reply belongs to the second ask, so the first was not sent a fourth time.
    EXPECT_EQ(wait_reply(4)["text"], json::Value("two"));
    office.hang_replies(true);
    office.ask(json::Object {{"id", 3}, {"text", "three"}});
    // 3 attempts for the first ask, 1 for the second and 3 for the third make 7.
    wait_reply(7);
    // Two more pauses from the third ask; the second needed none.
    EXPECT_EQ(count_waits(2s), 4U);
    office.hang_replies(false);
    auto replies = office.replies();
    ASSERT_EQ(replies.size(), 7U);
    for (std::size_t i = 0; i < 3; ++i)
        EXPECT_EQ(replies[i], replies[0]);
}

// A remembered chat that lost its mark is not used: the ask gets a new, marked chat, and only the
// reading and office tools run there.
TEST_F(Asks, OnlyReadingAndShowingInTheOffice)
{
    // Has the title of an office chat but no office_sid entry. Title and remembered id together
    // must not be enough for it to be used.
    auto unmarked = QLM_MUST(engine::new_chat(*engine, "desk", std::nullopt, "RO Zezozo", std::nullopt));
    QLM_MUST(store::kv_set(engine->store, "office_chat:desk", unmarked.id));
    models.script("front",
        {openai_calls({{"w", "builtin__files__write_file",
             json::Object {{"path", (shared() / "x.txt").string()}, {"content", "x"}}}}),
            openai_text("I cannot write here.")});
    office.ask(json::Object {{"id", 1}, {"text", "Write a file"}});
    start();
    EXPECT_EQ(wait_reply(1)["text"], json::Value("I cannot write here."));
    auto chat = kv(*engine, "office_chat:desk");
    ASSERT_TRUE(chat);
    EXPECT_NE(*chat, unmarked.id);
    EXPECT_EQ(kv(*engine, "office_sid:" + *chat), "desk");
    auto requests = models.requests("front");
    ASSERT_EQ(requests.size(), 2U);
    // The refusal goes back to the model as the tool's result, so the turn continues and the agent
    // can say why.
    EXPECT_EQ(tool_results(requests[1]), std::vector<std::string> {REFUSED});
    EXPECT_FALSE(std::filesystem::exists(shared() / "x.txt"));
    EXPECT_TRUE(QLM_MUST(store::list_messages(engine->store, unmarked.id)).empty());
}

} // namespace
} // namespace qlm::office::test
