/*
 * Plays shared chats between the devices of several accounts and a scripted service, checking both
 * the requests that leave a device and the text another device can open. A typical test makes a
 * local chat, shares it from Ann's device with share_session, takes the chat id from the answer
 * and then reads, posts or adds people by that id. Titles and message bodies are sealed with a
 * chat key, which is wrapped separately for each member's public key, so what a device shows
 * depends on the key versions it can unwrap. Where normal calls would not produce the input a test
 * needs, it sets the service's answer or writes the device's key-value store directly.
 */
#include "tests/unit/people/fixture.hpp"

#include "core/base/crypto.hpp"
#include "core/base/encoding.hpp"
#include "core/engine/chat_marks.hpp"
#include "core/json/json.hpp"
#include "core/live/live.hpp"
#include "core/sync/sync.hpp"

namespace qlm::people::test {
namespace {

using records::Role;

// Ann is acc-1 and Ben is acc-2 throughout. SetUp calls the base version by name because an
// override replaces it, and does so before ann_and_ben adds the two devices.
class SharedChatsTest : public PeopleTest {
protected:
    void SetUp() override
    {
        PeopleTest::SetUp();
        ann_and_ben();
    }

    // The parsed body of the latest request for `op`. With no such request the test is marked as
    // failed and a null value comes back, so the checks after it still run instead of reading the
    // end of an empty list.
    json::Value last_body(std::string const& op) const
    {
        auto sent = service.requests(op);
        EXPECT_FALSE(sent.empty()) << op;
        return sent.empty() ? json::Value() : *json::parse(sent.back().body);
    }

    // Looks the chat up anew, so the result holds the key versions this device can open at the
    // time of the call. A SharedChat kept from an earlier call does not learn of later versions,
    // which the key version test relies on. A failed look-up is reported and gives an empty chat.
    SharedChat chat_of(Device const& device, std::string const& id)
    {
        auto chat = chat_named(*device, id, nullptr);
        EXPECT_TRUE(chat) << chat.error().full_text();
        return chat ? *chat : SharedChat {};
    }

    // Ann's device takes `gone` out and starts a new key version, wrapped for each (account,
    // public key text) given.
    void new_version(std::string const& id, std::string const& gone,
        std::vector<std::pair<std::string, std::string>> const& members, Key const& key)
    {
        // Goes to the service through account::call instead of the people functions, so a test
        // decides freely who gets a wrap and for which public key. Giving a wrap made for a
        // stranger's key, or a `gone` who is no member, is possible only this way.
        json::Array wraps;
        for (auto const& [account, public_text] : members)
            wraps.push_back(
                json::Object {{"account", account}, {"wrapped", *wrap_chat_key(key, public_text)}});
        // A failed ASSERT leaves only this helper, and the calling test runs on with the old key
        // version.
        ASSERT_TRUE(account::call(**ann, "shared_remove",
            json::Object {{"chat", id}, {"account", gone}, {"wraps", std::move(wraps)}}));
    }

    std::string public_of(std::string const& account) const
    {
        return std::string(service.person_key(account)["public"].string());
    }

    // Gives each message as "sender name:text", in the order of the answer. `after` is exclusive:
    // with 3, the first message that can appear is number 4. Messages the device cannot open are
    // absent from the list, so an empty result can mean either that nothing was served or that
    // nothing opened.
    std::vector<std::string> texts(Device const& device, std::string const& id, std::int64_t after = 0)
    {
        auto read = shared_messages(*device, id, after);
        EXPECT_TRUE(read) << read.error().full_text();
        std::vector<std::string> out;
        for (auto const& message : read->find("messages")->array())
            out.push_back(fmt::format("{}:{}", message["sender_name"].string(), message["text"].string()));
        return out;
    }
};

TEST_F(SharedChatsTest, SharingWithoutHistoryShowsBenOnlyWhatFollows)
{
    auto const local
        = local_chat({{Role::user, "Where does the sink go?"}, {Role::assistant, "By the window."},
            {Role::tool, "a result"}, {Role::user, "   "}, {Role::user, "And the oven?"}});
    // Taken before the share, so that the comparison below shows that sharing itself moves the
    // stamp.
    auto const changes = live::change_stamp();
    auto shared = share_session(**ann, local, {"acc-2"}, false);
    ASSERT_TRUE(shared) << shared.error().full_text();
    EXPECT_GT(live::change_stamp(), changes);
    auto const id = std::string((*shared)["id"].string());
    auto const create = last_body("shared_create");
    // Of the five local messages the tool result and the blank one are not shareable. The other
    // three become numbers 1 to 3, so without history the others start at 3 + 1 = 4.
    EXPECT_EQ(create["others_from_seq"], json::Value(4));
    // The owner needs a wrap as well as Ben, because Ann's device also reads the chat through a
    // wrapped key. Hers comes first.
    EXPECT_EQ(create["wraps"].array().size(), 2u);
    auto const& wraps = create["wraps"].array();
    EXPECT_EQ(wraps[0]["account"].string(), "acc-1");
    EXPECT_EQ(wraps[1].object().size(), 2u) << "a wrap is its account and its text";
    EXPECT_EQ(wraps[1]["account"].string(), "acc-2");
    EXPECT_EQ(service.requests("shared_post").size(), 3u);

    // Ann's device reads all three, with the agent's body; the link is kept.
    auto const seen = shared_messages(**ann, id, 0);
    ASSERT_TRUE(seen);
    auto const& messages = seen->find("messages")->array();
    ASSERT_EQ(messages.size(), 3u);
    // The second message was the assistant's, so it alone of these checks carries an agent and a
    // model. In the human message before it the model is null rather than absent.
    EXPECT_EQ(messages[1]["kind"].string(), "agent");
    EXPECT_EQ(messages[1]["agent"].string(), "ada");
    EXPECT_EQ(messages[1]["agent_name"].string(), "Ada");
    EXPECT_EQ(messages[1]["model"].string(), "fake/m");
    EXPECT_EQ(messages[0]["model"], json::Value());
    EXPECT_EQ(messages[0]["mine"], json::Value(true));
    // The link from the local chat to the shared one is what a later share of the same local chat
    // can go by to add people instead of creating a second shared chat.
    EXPECT_EQ(*store::kv_get(ann->engine->store, "shared_of." + local), id);

    // Ben lists it with its title, reads nothing from before, posts, and Ann reads him.
    auto const listed = shared_chats(**ben);
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->chats.size(), 1u);
    EXPECT_EQ(listed->me, "acc-2");
    EXPECT_EQ(listed->chats[0].title, "Kitchen plans");
    // The entry is built for the account passed as `me`. Seen by Ben, the chat belongs to Ann, so
    // `mine` is false, while the second member is Ben himself.
    auto const entry = shared_chat_entry(listed->chats[0], listed->me);
    EXPECT_EQ(entry["owner_name"].string(), "Ann");
    EXPECT_EQ(entry["mine"], json::Value(false));
    auto const& members = entry["members"].array();
    EXPECT_EQ(members[1]["me"], json::Value(true));
    EXPECT_EQ(members[1]["handle"], json::Value());
    EXPECT_TRUE(texts(*ben, id).empty());
    // The service numbers messages across all senders, so Ben's first post follows Ann's three and
    // gets 4. Ann reads after 3 and Ben from the start, yet both see this one message: Ann because
    // she skips her own, Ben because his reading starts at 4.
    auto const seq = post_shared(**ben, listed->chats[0], json::Object {{"text", "Hello Ann"}}, "human");
    ASSERT_TRUE(seq) << seq.error().full_text();
    EXPECT_EQ(*seq, 4);
    EXPECT_EQ(texts(*ann, id, 3), (std::vector<std::string> {"Ben:Hello Ann"}));
    EXPECT_EQ(texts(*ben, id), (std::vector<std::string> {"Ben:Hello Ann"}));
}

TEST_F(SharedChatsTest, SharingWithHistoryAndAgainAddsToTheSameChat)
{
    auto carl = device("acc-3", "tok-carl", "Carl");
    // Gives Carl a public key at the service. Without one the share would be refused for the
    // missing key, and the safety code check below would not be reached.
    ASSERT_TRUE(person_keys(**carl));
    auto const local = local_chat({{Role::user, "One"}, {Role::assistant, "Two"}});
    auto shared = share_session(**ann, local, {"acc-2"}, true);
    ASSERT_TRUE(shared) << shared.error().full_text();
    auto const id = std::string((*shared)["id"].string());
    // With history the others start from 0, which lies before the first message, so Ben reads
    // everything. The assistant's answer also shows as Ann's, since her account posted it; only
    // the message's agent members tell the two apart.
    EXPECT_EQ(last_body("shared_create")["others_from_seq"], json::Value(0));
    EXPECT_EQ(texts(*ben, id), (std::vector<std::string> {"Ann:One", "Ann:Two"}));

    // Carl is not verified yet: nothing is sent.
    auto const posts = service.requests().size();
    // The refusal happens on the device. The total number of requests grows, as the device asks
    // the service before it can judge Carl, but no shared_add is among them.
    auto refused = share_session(**ann, local, {"acc-3"}, false);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "Check Carl's safety code first (People › Verify).");
    EXPECT_TRUE(service.requests("shared_add").empty());
    EXPECT_GT(service.requests().size(), posts);

    verify(*ann, "acc-3");
    // The same call passes once Carl is verified. It adds him to the chat already made, so the
    // count of shared_create stays at 1 and the answer carries the first chat's id.
    auto again = share_session(**ann, local, {"acc-3"}, false);
    ASSERT_TRUE(again) << again.error().full_text();
    EXPECT_EQ(*again, (json::Object {{"ok", true}, {"id", id}}));
    EXPECT_EQ(service.requests("shared_create").size(), 1u);
    EXPECT_EQ(last_body("shared_add")["history"], json::Value(false));
    // Carl receives the key and so can open the title, although no earlier message is served to
    // him.
    EXPECT_EQ(chat_of(*carl, id).title, "Kitchen plans");
    EXPECT_TRUE(texts(*carl, id).empty()) << "added without history";
}

TEST_F(SharedChatsTest, TheChecksOfEachPersonComeInOrderAndStopEverything)
{
    auto const local = local_chat({{Role::user, "Hi"}});
    auto carl = device("acc-3", "tok-carl", "Carl");
    // This list replaces the service's own. Ben's entry keeps his real public key so that he still
    // passes, which lets a later person in the same request be the one refused. Carl stands in it
    // twice, first invited with a key and then accepted without one.
    service.set_people("acc-1",
        *json::parse(R"({"people":[
            {"account":"acc-2","state":"accepted","public":")"
            + std::string(service.person_key("acc-2")["public"].string()) + R"(","name":"Ben"},
            {"account":"acc-3","state":"invited","public":"x","name":"Carl"},
            {"account":"acc-3","state":"accepted","name":7},
            {"account":"acc-4","state":"accepted","public":"AAAA","name":"Dee"},
            {"account":"acc-5","state":"accepted","public":"AAAA"}]})"));
    struct Case {
        std::vector<std::string> people;
        std::string error;
    };
    // People are checked one after another in the order asked for, each through all checks. In the
    // third case Dee comes before Carl, so her unchecked safety code is reported and not his
    // missing key. In the second case Carl's accepted entry is the one that counts, as the invited
    // one would give the first message. Without a name in the list the text falls back to "this
    // person's".
    for (auto const& [people, error] : std::vector<Case> {
             {{"acc-2", "acc-9"}, "You can only add people who have accepted your invitation."},
             {{"acc-2", "acc-3"},
                 "That person needs to open Quillmere once (version 1.0 or newer) before you can add them to "
                 "a chat."},
             {{"acc-4", "acc-3"}, "Check Dee's safety code first (People › Verify)."},
             {{"acc-5"}, "Check this person's safety code first (People › Verify)."},
         }) {
        auto refused = share_session(**ann, local, people, false);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().message(), error);
    }
    // Ben passed in the first two cases, yet nothing was created or posted for him: all people
    // must pass before the first request that changes anything.
    EXPECT_TRUE(service.requests("shared_create").empty());
    EXPECT_TRUE(service.requests("shared_post").empty());

    auto gone = share_session(**ann, "no-such-chat", {}, false);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().message(), "That chat was not found.");
    // Sharing with nobody is allowed and creates a chat whose single wrap is the owner's own.
    auto alone = share_session(**ann, local, {}, false);
    ASSERT_TRUE(alone);
    EXPECT_EQ(last_body("shared_create")["wraps"].array().size(), 1u);
    auto not_in = add_to_shared(**ann, "elsewhere", {"acc-2"}, false);
    ASSERT_FALSE(not_in);
    EXPECT_EQ(not_in.error().message(), NOT_IN_CHAT);
}

TEST_F(SharedChatsTest, ANewKeyVersionRekeysOldPostsAndOldMessagesStayReadable)
{
    auto const local = local_chat({{Role::user, "Before"}});
    auto const id = std::string((*share_session(**ann, local, {"acc-2"}, true))["id"].string());
    // Kept from before the new version, so it knows only version 1.
    auto const old_chat = chat_of(*ben, id);
    // Ann's device removes nobody but starts version 2 for both.
    Key next {};
    crypto::random_bytes(next);
    new_version(id, "nobody", {{"acc-1", public_of("acc-1")}, {"acc-2", public_of("acc-2")}}, next);
    // A post sealed under an outdated version is refused with REKEYED. The caller has to look the
    // chat up again before it posts, as the lines below do.
    auto stale = post_shared(**ben, old_chat, json::Object {{"text", "late"}}, "human");
    ASSERT_FALSE(stale);
    EXPECT_EQ(stale.error().message(), REKEYED);
    auto const fresh = chat_of(*ben, id);
    EXPECT_EQ(fresh.key_version, 2);
    // The older key stays beside the new one. Message 1 is sealed under version 1 and message 2
    // under version 2, so a device that dropped the older key would lose "Before".
    EXPECT_EQ(fresh.keys.size(), 2u);
    ASSERT_TRUE(post_shared(**ben, fresh, json::Object {{"text", "After"}}, "human"));
    EXPECT_EQ(texts(*ann, id), (std::vector<std::string> {"Ann:Before", "Ben:After"}));
    EXPECT_EQ(last_body("shared_post")["key_version"], json::Value(2));
}

TEST_F(SharedChatsTest, KeysThatDoNotOpenHideWhatTheySeal)
{
    auto const local = local_chat({{Role::user, "Hi"}});
    auto const id = std::string((*share_session(**ann, local, {"acc-2"}, true))["id"].string());
    // Version 2 reaches Ben in a wrap made for somebody else.
    Key next {}, stranger {};
    crypto::random_bytes(next);
    crypto::random_bytes(stranger);
    new_version(id, "nobody", {{"acc-1", public_of("acc-1")}, {"acc-2", public_key_text(stranger)}}, next);
    // A wrap that does not open is left out of `keys` without failing the look-up, so Ben keeps
    // version 1 alone while the chat itself stands at version 2.
    auto const chat = chat_of(*ben, id);
    EXPECT_EQ(chat.keys.size(), 1u);
    EXPECT_TRUE(chat.keys.contains(1));
    // Posting and adding both need the key of the newest version; holding an older one is not
    // enough. Otherwise Ben would write under a key the chat has left, or hand that key on to a
    // new member.
    auto posted = post_shared(**ben, chat, json::Object {{"text", "x"}}, "human");
    ASSERT_FALSE(posted);
    EXPECT_EQ(posted.error().message(), "This chat's newest key did not open on this device.");
    auto added = add_to_shared(**ben, id, {"acc-1"}, false);
    ASSERT_FALSE(added);
    EXPECT_EQ(added.error().message(), "This chat's key did not open on this device.");
    // Ann writes under version 2: Ben does not see it, and the title still opens with version 1.
    ASSERT_TRUE(post_shared(**ann, chat_of(*ann, id), json::Object {{"text", "secret"}}, "human"));
    // A message whose key version is not on the device is skipped, and the rest of the answer is
    // still shown. The title was sealed when the chat was made, which is why version 1 opens it.
    EXPECT_EQ(texts(*ben, id), (std::vector<std::string> {"Ann:Hi"}));
    EXPECT_EQ(chat.title, "Kitchen plans");
}

TEST_F(SharedChatsTest, HiddenDeletedAndFormerMembersMessages)
{
    // Ann's three messages get numbers 1 to 3 and Ben's post gets 4. Number 1 is then deleted at
    // the service and number 2 hidden on Ann's device only, which leaves 3 and 4 to show.
    auto const local = local_chat({{Role::user, "one"}, {Role::user, "two"}, {Role::user, "three"}});
    auto const id = std::string((*share_session(**ann, local, {"acc-2"}, true))["id"].string());
    ASSERT_TRUE(post_shared(**ben, chat_of(*ben, id), json::Object {{"words", "no text"}}, "human"));
    service.delete_shared_message(id, 1);
    ASSERT_TRUE(store::kv_set(ann->engine->store, "shared_hidden." + id, "[2]"));
    // Ben leaves: his name now comes from the former members.
    new_version(id, "acc-2", {{"acc-1", public_of("acc-1")}}, chat_of(*ann, id).keys.at(1));
    auto const read = shared_messages(**ann, id, 0);
    ASSERT_TRUE(read) << read.error().full_text();
    auto const& messages = read->find("messages")->array();
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0]["text"].string(), "three");
    EXPECT_EQ(messages[1]["sender_name"].string(), "Ben");
    EXPECT_EQ(messages[1]["text"], json::Value()) << "a body without text";
    // Deleted and hidden numbers come out in one list, so a reader of the answer treats both
    // alike.
    EXPECT_EQ(*read->find("deleted"), (json::Array {1, 2}));
    EXPECT_EQ(messages[0].object().size(), 10u) << "every member, null where the message has none";
    // The text written as the answer is built is the tree's compact text, byte for byte.
    auto const text = shared_messages_text(**ann, id, 0);
    ASSERT_TRUE(text) << text.error().full_text();
    EXPECT_EQ(*text, json::to_string(*read));
    // Having been removed, Ben can no longer read even the messages that were served to him
    // before.
    auto gone = shared_messages(**ben, id, 0);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().message(), NOT_IN_CHAT);
}

// The service's answer is read member by member, never as a tree: whatever its shape, the poll
// answers what a tree of it would give.
TEST_F(SharedChatsTest, PollReadsTheServiceAnswerAsItsTreeWouldRead)
{
    auto const local = local_chat({{Role::user, "one"}});
    auto const id = std::string((*share_session(**ann, local, {"acc-2"}, true))["id"].string());
    auto const key = chat_of(*ann, id).keys.at(1);
    // Sealed bytes as another program may have written them.
    auto const raw = [&](std::string_view json_text) {
        // Seals any text as it stands. seal_with_chat_key takes a JSON object and so cannot
        // produce repeated members, broken JSON or a body that is a list.
        return encoding::base64_encode(sync::seal_with_team_key(key, encoding::bytes_of(json_text)));
    };
    auto const a = seal_with_chat_key(key, json::Object {{"text", "A"}});
    // Builds the expected message with all ten members. `mine` follows from the sender, because
    // Ann (acc-1) is the one who polls, and `agent` overwrites the null agent, agent_name and
    // model where a case has them.
    auto const shown = [](json::Value seq, std::string sender, std::string name, json::Value kind,
                           json::Value created, json::Value text, json::Object agent = {}) {
        json::Object message {{"agent", nullptr}, {"agent_name", nullptr}, {"at", std::move(created)},
            {"kind", std::move(kind)}, {"mine", sender == "acc-1"}, {"model", nullptr}, {"sender", sender},
            {"sender_name", std::move(name)}, {"seq", std::move(seq)}, {"text", std::move(text)}};
        for (auto& [member, value] : agent)
            message[member.view()] = value;
        return json::Value(std::move(message));
    };
    // Doubled braces are literal in a fmt pattern, so this puts one pair of braces around the
    // members.
    auto const envelope = [](std::string_view members) { return fmt::format("{{{}}}", members); };
    // `since` is the service's raw answer; `messages` and `deleted` are what the poll must make of
    // it.
    struct Case {
        std::string what;
        std::string since;
        json::Array messages;
        json::Array deleted;
    };
    // Carries no key_version, and still opens: a missing version counts as 1, the one key this
    // chat has.
    auto const plain = fmt::format(R"("seq":1,"kind":"human","sender":"acc-1","created":7,"body":"{}")", a);
    std::vector<Case> const cases {
        {"one message", fmt::format(R"({{"messages":[{}],"deleted":[]}})", envelope(plain)),
            {shown(1, "acc-1", "Ann", "human", 7, "A")}, {}},
        {"the last of two members of a name counts",
            fmt::format(R"({{"messages":[{{"seq":1,"seq":2,"body":5,"body":"{}","sender":7,"sender":"acc-2",
                "kind":"agent","created":[1,{{"x":null}}]}}]}})",
                a),
            {shown(2, "acc-2", "Ben", "agent", json::Array {1, json::Object {{"x", nullptr}}}, "A")}, {}},
        {"a body that is not text is left out, as is one of the last key given",
            fmt::format(R"({{"messages":[{{"seq":1,"body":"{}","body":null}},{{"seq":2,"body":"{}","key_version":2}},
                {{"seq":3,"body":"{}","key_version":"2"}}]}})",
                a, a, a),
            {shown(3, "", "Someone", nullptr, nullptr, "A")}, {}},
        {"a later list replaces an earlier one, whichever comes first",
            fmt::format(R"({{"deleted":[8],"messages":[{}],"deleted":[3,"4",5.5,-1,9223372036854775808],
                "messages":[{},{}]}})",
                envelope(plain), envelope(R"("seq":4,"kind":"deleted")"),
                envelope(fmt::format(R"("seq":5,"body":"{}","sender":"acc-9")", a))),
            {shown(5, "acc-9", "Someone", nullptr, nullptr, "A")}, {3, -1}},
        {"items that are not envelopes and members that are not messages",
            fmt::format(R"({{"more":{{"a":[1,2,{{}}]}},"messages":[1,"x",null,[{}],{}]}})", envelope(plain),
                envelope(plain)),
            {shown(1, "acc-1", "Ann", "human", 7, "A")}, {}},
        {"escaped keys and texts",
            fmt::format(R"({{"m\u0065ssages":[{{"b\u006fdy":"{}","seq":6,"sender":"acc\u002d1","kind":"h\"uman"}}]}})",
                raw(R"({"text":"a","text":"Line\n\"q\"","agent":"ada","agent_name":"Ada","model":"fake/m","x":{"deep":[1]}})")),
            {shown(6, "acc-1", "Ann", "h\"uman", nullptr, "Line\n\"q\"",
                json::Object {{"agent", "ada"}, {"agent_name", "Ada"}, {"model", "fake/m"}})},
            {}},
        {"opened bodies that are no object, and ones that are no JSON",
            fmt::format(R"({{"messages":[{{"seq":7,"body":"{}"}},{{"seq":8,"body":"{}"}},{{"seq":9,"body":"{}"}}]}})",
                raw("[1]"), raw(R"({"text":"a"} x)"), raw(R"({"text":)")),
            {shown(7, "", "Someone", nullptr, nullptr, nullptr)}, {}},
        {"numbers, texts and other values in every member",
            fmt::format(R"({{"messages":[{{"seq":3.0,"key_version":1.0,"kind":5,"created":-5,"sender":12,"body":"{}"}},
                {{"seq":18446744073709551615,"kind":"d\u0065leted","body":"{}"}},
                {{"seq":-4,"kind":[],"created":1.5e3,"sender":"acc-2","body":"{}"}},
                {{"seq":18446744073709551615,"kind":"deleted ","created":null,"sender":"acc-1","body":"{}"}}]}})",
                raw(R"({"text":"Grüße \u00e9 \ud83d\ude00 👋\u0001","agent":5,"agent_name":true,"model":-2.5})"), a,
                a, a),
            {shown(3.0, "", "Someone", 5, -5, "Grüße é 😀 👋\x01",
                 json::Object {{"agent", 5}, {"agent_name", true}, {"model", -2.5}}),
                shown(-4, "acc-2", "Ben", json::Array {}, 1500.0, "A"),
                shown(std::uint64_t {18446744073709551615U}, "acc-1", "Ann", "deleted ", nullptr, "A")},
            {}},
        {"messages not a list", R"({"messages":{"seq":1},"deleted":[2]})", {}, {2}},
        {"an answer that is no object", "[]", {}, {}},
        {"an answer cut short after a whole message", fmt::format(R"({{"messages":[{},)", envelope(plain)), {}, {}},
        {"an answer with more after it", fmt::format(R"({{"messages":[{}]}} {{}})", envelope(plain)), {}, {}},
        {"an answer that is no JSON", "<html>", {}, {}},
    };
    // Each twice: the second poll finds the bodies the first opened, or failed to open, kept.
    for (auto const& [what, since, messages, deleted] : cases) {
        // The answer stays set until it is replaced or cleared, so both polls read the same sealed
        // bodies.
        service.set_answer("shared_since", 200, since);
        for (auto const* poll : {"first poll", "second poll"}) {
            auto const text = shared_messages_text(**ann, id, 0);
            ASSERT_TRUE(text) << what << ", " << poll << ": " << text.error().full_text();
            // Texts are compared, not trees, so the order of the members and the way numbers and
            // characters are written count too.
            EXPECT_EQ(*text, json::to_string(json::Object {{"deleted", deleted}, {"messages", messages}}))
                << what << ", " << poll;
        }
    }

    // This device's hidden numbers come after the service's, also after an answer it could not read.
    ASSERT_TRUE(store::kv_set(ann->engine->store, "shared_hidden." + id, "[1,12]"));
    service.set_answer("shared_since", 200, fmt::format(R"({{"deleted":[4],"messages":[{}]}})", envelope(plain)));
    EXPECT_EQ(*shared_messages_text(**ann, id, 0), R"({"deleted":[4,1,12],"messages":[]})");
    // An unreadable answer is not an error: the poll succeeds with no messages and the device's
    // own hidden numbers.
    service.set_answer("shared_since", 200, "not JSON");
    EXPECT_EQ(*shared_messages_text(**ann, id, 0), R"({"deleted":[1,12],"messages":[]})");
    // Each poll asks for the list, which the poll before emptied from the cache, then the messages.
    auto const asked = [&] {
        std::vector<std::string> ops;
        for (auto const& request : service.requests())
            if (request.op == "shared_list" || request.op == "shared_since")
                ops.push_back(request.op);
        return ops;
    };
    auto const before = asked();
    ASSERT_TRUE(shared_messages_text(**ann, id, 0));
    ASSERT_TRUE(shared_messages_text(**ann, id, 0));
    auto const after = asked();
    // Skips the requests made before the two polls, so only theirs are compared.
    EXPECT_EQ(std::vector<std::string>(after.begin() + static_cast<std::ptrdiff_t>(before.size()), after.end()),
        (std::vector<std::string> {"shared_list", "shared_since", "shared_list", "shared_since"}));
    // Unlike an unreadable answer with status 200, a refusal fails the poll, and the service's own
    // words reach the caller.
    service.set_answer("shared_since", 503, R"({"error":"The chats are resting."})");
    auto const refused = shared_messages_text(**ann, id, 0);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "The chats are resting.");
    service.clear_answer("shared_since");
}

// A body kept opened under one chat's key stays sealed in another chat the service put it in,
// and a body that did not open there still opens in its own chat.
TEST_F(SharedChatsTest, ABodyOpenedBeforeShowsOnlyInTheChatWhoseKeyOpensIt)
{
    auto const first = std::string(
        (*share_session(**ann, local_chat({{Role::user, "one"}}), {"acc-2"}, true))["id"].string());
    auto const second = std::string(
        (*share_session(**ann, local_chat({{Role::user, "two"}}), {"acc-2"}, true))["id"].string());
    auto const key = chat_of(*ann, first).keys.at(1);
    // The test means something only if the two chats have different keys; with equal ones the body
    // would rightly open in both.
    ASSERT_NE(key, chat_of(*ann, second).keys.at(1));
    // Seals under the first chat's key. The service then gives this answer whichever chat is
    // polled, which is how the body turns up in the second chat as well.
    auto const since = [&](std::string const& text) {
        return json::to_string(json::Object {{"messages",
            json::Array {json::Object {{"seq", 3}, {"sender", "acc-2"},
                {"body", seal_with_chat_key(key, json::Object {{"text", text}})}}}}});
    };
    auto const shown = [](std::string const& text) {
        return json::to_string(json::Object {{"deleted", json::Array {}},
            {"messages",
                json::Array {json::Object {{"agent", nullptr}, {"agent_name", nullptr}, {"at", nullptr},
                    {"kind", nullptr}, {"mine", false}, {"model", nullptr}, {"sender", "acc-2"},
                    {"sender_name", "Ben"}, {"seq", 3}, {"text", text}}}}});
    };
    auto const none = R"({"deleted":[],"messages":[]})";
    struct Case {
        std::string what;
        std::string body_text;
        std::vector<std::pair<std::string, std::string>> polls;
    };
    // The polls alternate between the chats to catch a result remembered for the body alone. A
    // remembered success would show "kept" in the second chat, and a remembered failure would hide
    // "failed" in the first.
    for (auto const& [what, body_text, polls] : std::vector<Case> {
             {"opened in its chat first", "kept",
                 {{first, shown("kept")}, {second, none}, {first, shown("kept")}, {second, none}}},
             {"failed in the other chat first", "failed",
                 {{second, none}, {first, shown("failed")}, {second, none}, {first, shown("failed")}}},
         }) {
        // The body is sealed once per case, so its four polls meet identical sealed text, while
        // the second case starts with a body no poll has seen.
        service.set_answer("shared_since", 200, since(body_text));
        for (std::size_t i = 0; i < polls.size(); ++i) {
            auto const text = shared_messages_text(**ann, polls[i].first, 0);
            ASSERT_TRUE(text) << what << ", poll " << i << ": " << text.error().full_text();
            EXPECT_EQ(*text, polls[i].second) << what << ", poll " << i;
        }
    }
    service.clear_answer("shared_since");
}

TEST_F(SharedChatsTest, DeviceStateReadsDamagedEntriesAsEmpty)
{
    auto const& store = ann->engine->store;
    struct Case {
        std::string value;
        bool on;
    };
    // Only the exact text "1" turns the setting on. Anything else, even "true" or "1" with a space
    // after it, reads as off.
    for (auto const& [value, on] :
        std::vector<Case> {{"1", true}, {"true", false}, {"11", false}, {"1 ", false}, {"0", false}}) {
        ASSERT_TRUE(store::kv_set(store, "shared_fullsend.c", value));
        EXPECT_EQ(full_send(**ann, "c"), on) << value;
    }
    EXPECT_EQ(*set_full_send(**ann, "c", true), (json::Object {{"ok", true}, {"full_send", true}}));
    EXPECT_TRUE(full_send(**ann, "c"));
    // One item that is not a number empties the whole stored list, whereas in the service's
    // `deleted` list only the bad item is dropped. Negative numbers are accepted.
    ASSERT_TRUE(store::kv_set(store, "shared_hidden.c", R"([1,"2",3])"));
    EXPECT_TRUE(hidden_messages(**ann, "c").empty());
    ASSERT_TRUE(store::kv_set(store, "shared_hidden.c", "[1,-2]"));
    EXPECT_EQ(hidden_messages(**ann, "c"), (std::vector<std::int64_t> {1, -2}));
    // An empty list of drafts is stored as "[]" and not removed, and a stored value that is JSON
    // but no list reads as no drafts.
    ASSERT_TRUE(set_shared_drafts(**ann, "c", {}));
    EXPECT_EQ(*store::kv_get(store, "shared_drafts.c"), "[]");
    ASSERT_TRUE(store::kv_set(store, "shared_drafts.c", "{}"));
    EXPECT_TRUE(shared_drafts(**ann, "c").empty());
    ASSERT_TRUE(store::kv_set(store, "shared_mirror_of.m", ""));
    EXPECT_FALSE(engine::is_shared_mirror(**ann, "m"));
}

TEST_F(SharedChatsTest, ListedEntriesTakeTheirDefaultsAndTheLowestKeysTitle)
{
    auto const own = public_of("acc-1");
    Key low {}, high {};
    crypto::random_bytes(low);
    crypto::random_bytes(high);
    // Wraps for Ann's own public key, so her device can open each one. The version is a JSON value
    // so that a fraction such as 2.5 can be given.
    auto const wrap = [&](Key const& key, json::Value version) {
        return json::Object {{"key_version", std::move(version)}, {"wrapped", *wrap_chat_key(key, own)}};
    };
    // The first chat leaves out key_version and last_seq, the second gives them in forms that do
    // not count, and the third has no list of wraps.
    auto const answer = json::Object {{"me", "acc-1"},
        {"chats",
            json::Array {json::Object {{"id", "plain"},
                             {"title_sealed", seal_with_chat_key(low, json::Object {{"title", "Low"}})},
                             {"wraps", json::Array {wrap(low, 1)}}},
                json::Object {{"id", "odd"}, {"key_version", 2.5}, {"last_seq", "7"},
                    {"title_sealed", seal_with_chat_key(low, json::Object {{"name", "no title"}})},
                    {"wraps",
                        json::Array {wrap(high, 2), wrap(low, 1), wrap(high, 2.5),
                            json::Object {{"key_version", 3}}}}},
                json::Object {{"id", "none"}, {"wraps", "not a list"}}}}};
    service.set_answer("shared_list", 200, json::to_string(answer));
    // The list can be answered from the cache, so the cache is emptied to make the next call read
    // the answer set above.
    account::clear_answer_cache();
    auto const listed = shared_chats(**ann);
    ASSERT_TRUE(listed) << listed.error().full_text();
    ASSERT_EQ(listed->chats.size(), 3u);
    auto const& plain = listed->chats[0];
    EXPECT_EQ(plain.title, "Low");
    EXPECT_EQ(plain.key_version, 1);
    EXPECT_EQ(plain.last_seq, 0);
    auto const& odd = listed->chats[1];
    EXPECT_EQ(odd.key_version, 1) << "2.5 is no version";
    EXPECT_EQ(odd.last_seq, 0);
    // Of the four wraps, versions 2 and 1 count; 2.5 is no version and the last has no wrapped
    // key. The title is tried with version 1, the lowest, though its wrap comes second in the
    // list.
    EXPECT_EQ(odd.keys.size(), 2u);
    EXPECT_EQ(odd.title, "Shared chat") << "the lowest key opens it, without a title";
    EXPECT_EQ(listed->chats[2].title, "Shared chat");
    EXPECT_TRUE(listed->chats[2].keys.empty());
}

TEST_F(SharedChatsTest, AChatOfToolMessagesAloneStartsAfterNothing)
{
    auto const local = local_chat({{Role::tool, "a result"}, {Role::system, "You help."}});
    ASSERT_TRUE(share_session(**ann, local, {"acc-2"}, false));
    // No message is shareable, so the start for the others is 0 + 1 = 1. The chat is created all
    // the same, with nothing posted to it.
    EXPECT_EQ(last_body("shared_create")["others_from_seq"], json::Value(1));
    EXPECT_TRUE(service.requests("shared_post").empty());
}

} // namespace
} // namespace qlm::people::test
