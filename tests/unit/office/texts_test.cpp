// What the office is told and says: office names, the person's message for an ask, the spoken
// text, office blocks, short errors, which office addresses are on this computer, and the line
// states' since.

#include "core/office/office.hpp"

#include "core/json/json.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qlm::office {
namespace {

json::Value parsed(std::string_view text)
{
    return QLM_MUST(json::parse(text));
}

TEST(OfficeTexts, OfficeNames)
{
    struct Case {
        char const* text;
        char const* name;
    };
    // Only ASCII letters and digits survive, in lower case. A letter outside ASCII is dropped
    // whole, not turned into a plain one, so "Büro" gives "bro". A text with nothing left gives an
    // empty name.
    for (auto c : {Case {"Front Desk 2", "frontdesk2"}, Case {"Büro", "bro"}, Case {"Front Desk", "frontdesk"},
             Case {"  --  ", ""}, Case {"ÄÖÜ", ""}, Case {"R2-D2", "r2d2"}}) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(office_name(c.text), c.name);
    }
}

TEST(OfficeTexts, ThePersonsMessage)
{
    struct Case {
        char const* ask;
        char const* message;
    };
    // Each field falls back by itself when it is missing, empty or of the wrong type: the speaker
    // to the owner, the place to the office, the people near to nobody. Entries of "present" that
    // are not strings are skipped, so [3,"bo",null] leaves Bo. Capitalizing can lengthen a name,
    // as "ßuzy" becomes "SSuzy". A value that is no object gives all the defaults, and the empty
    // text still keeps its line break.
    for (auto c : {
             Case {R"({"text":"What time is it?"})",
                 "What time is it?\n(The owner is in the office; nobody else is near.)"},
             Case {R"({"text":" Could you show the plan? ","from":"anna","where":"the meeting room","present":["ben","carl"]})",
                 "Could you show the plan?\n(Anna is in the meeting room; near: Ben, Carl.)"},
             Case {R"({"text":"Hi","from":"","present":[]})", "Hi\n(The owner is in the office; nobody else is near.)"},
             Case {R"({"text":"Hi","from":"ßuzy","present":[3,null]})",
                 "Hi\n(SSuzy is in the office; nobody else is near.)"},
             Case {R"({"from":"ann","where":"","present":[3,"bo",null]})", "\n(Ann is in the office; near: Bo.)"},
             Case {R"({"text":7,"from":5,"where":true,"present":"ben"})",
                 "\n(The owner is in the office; nobody else is near.)"},
             Case {R"("just a text")", "\n(The owner is in the office; nobody else is near.)"},
         }) {
        SCOPED_TRACE(c.ask);
        EXPECT_EQ(describe_ask(parsed(c.ask)), c.message);
    }
}

TEST(OfficeTexts, SpokenText)
{
    struct Case {
        char const* reply;
        char const* spoken;
    };
    // Fenced code goes with its contents, and runs of blanks and line breaks become one space. A
    // list number has at most three digits, so "123." goes and "1234." stays. A dash at the start
    // of a line counts as a list mark even with no blank after it, which is why "-5 degrees" loses
    // its minus.
    for (auto c : {
             Case {"## Plan\r\n- **Step one**\n2. Call `Ben`\n```\nint x;\ny\n```", "Plan Step one Call Ben"},
             Case {"-5 degrees", "5 degrees"},
             Case {"12. Twelve\n123. Three\n1234. Not a mark", "Twelve Three 1234. Not a mark"},
             Case {"> quoted *soft* __under__", "quoted soft under"},
             Case {"  many\t\tblanks   here  \n\n\n", "many blanks here"},
             Case {"", ""},
             Case {"```\nonly code\n```", ""},
         }) {
        SCOPED_TRACE(c.reply);
        EXPECT_EQ(spoken_text(c.reply), c.spoken);
    }
}

TEST(OfficeTexts, OfficeBlocks)
{
    // The fence may open in the middle of a line, and the text on both sides is joined with
    // nothing between. Of the three lines only the object becomes a command: [1,2] is valid JSON
    // but no object, and the last does not parse.
    auto split = split_office_blocks("Here it is.```office\n{\"do\":\"stop\"}\r\n[1,2]\nnot json\n```Bye.");
    EXPECT_EQ(split.text, "Here it is.Bye.");
    ASSERT_EQ(split.commands.size(), 1U);
    EXPECT_EQ(json::to_string(split.commands[0]), R"({"do":"stop"})");

    // A block that is never closed runs to the end of the reply. Indented and blank lines in it do
    // no harm, and the text before it keeps its trailing blank.
    auto open = split_office_blocks("A ```office\n {\"do\":\"hand\",\"file\":\"a\"} \n\n{\"b\":1}");
    EXPECT_EQ(open.text, "A ");
    ASSERT_EQ(open.commands.size(), 2U);
    EXPECT_EQ(json::to_string(open.commands[1]), R"({"b":1})");

    // The word after the fence must be in lower case; otherwise the reply stays as it was, fences
    // included.
    auto capital = split_office_blocks("```Office\n{\"do\":\"stop\"}\n```");
    EXPECT_EQ(capital.text, "```Office\n{\"do\":\"stop\"}\n```");
    EXPECT_TRUE(capital.commands.empty());
}

TEST(OfficeTexts, ShortErrors)
{
    struct Case {
        std::string error;
        std::string said;
    };
    // Only the trimmed first line counts. A line that looks technical is replaced as a whole, and
    // so is one that is too long: 160 characters still pass, 161 do not. An empty error stays
    // empty.
    std::vector<Case> cases {
        {"The model is busy.\nCaused by: something", "The model is busy."},
        {"  Out of credit.  \r\nmore", "Out of credit."},
        {"error sending request for url (http://127.0.0.1:1/v1)", "My model is not answering right now."},
        {"Connection refused", "My model is not answering right now."},
        {"HTTP status server error (500)", "My model is not answering right now."},
        {"bad {json}", "My model is not answering right now."},
        {"Jinja template failed", "My model is not answering right now."},
        {"a::b", "My model is not answering right now."},
        {"URL missing", "My model is not answering right now."},
        {std::string(161, 'a'), "My model is not answering right now."},
        {std::string(160, 'a'), std::string(160, 'a')},
        {"", ""},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.error);
        EXPECT_EQ(short_error(c.error), c.said);
    }
}

TEST(OfficeTexts, AddressesOnThisComputer)
{
    struct Case {
        char const* address;
        bool local;
    };
    for (auto c : {Case {"http://127.0.0.1:8080/", true}, Case {"http://127.0.0.1:8080", true},
             Case {"http://127.9.8.7", true}, Case {"http://[::1]:8080", true}, Case {"http://localhost:8080", true},
             Case {"127.0.0.1:8080", true}, Case {"https://localhost/", true},
             Case {"http://LOCALHOST:8080", false}, Case {"http://Localhost:8080", false},
             Case {"http://192.168.1.5:8080", false}, Case {"http://127.0.0.1@other.example/", false},
             Case {"http://127.0.0.1.other.example:8080", false}, Case {"127.0.0.1.other.example", false},
             Case {"http://[::2]:8080", false}, Case {"http://localhost.example", false},
             Case {"http://128.0.0.1", false}, Case {"", false}, Case {"http://", false}}) {
        SCOPED_TRACE(c.address);
        EXPECT_EQ(address_is_local(c.address), c.local);
    }
}

TEST(OfficeTexts, LineStatesKeepTheirSince)
{
    engine::OfficeState office;
    set_line_status(office, "ann", "ann", "online", "On the office line");
    auto first = line_status(office, "ann");
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->since.ends_with("+00:00")) << first->since;
    EXPECT_EQ(first->since.find('Z'), std::string::npos);
    // The repeats differ from the first call only in the third argument, and the entry must still
    // equal the first one.
    for (int i = 0; i < 20; ++i)
        set_line_status(office, "ann", "other", "online", "On the office line");
    EXPECT_EQ(line_status(office, "ann"), first);
    set_line_status(office, "ann", "ann", "unreachable", "Office not reachable at x");
    auto changed = line_status(office, "ann");
    ASSERT_TRUE(changed);
    EXPECT_EQ(changed->state, "unreachable");
    // Equal is allowed, because both states can be set within the same tick of the clock.
    EXPECT_GE(changed->since, first->since);
    remove_line_status(office, "ann");
    EXPECT_FALSE(line_status(office, "ann"));
    // The 30 characters are the 10 of {"detail": and the 20 of the quoted text, so the check does
    // not depend on the time of the run.
    EXPECT_EQ(json::to_string(line_status_to_value(*first)).substr(0, 30), R"({"detail":"On the office line")");
}

} // namespace
} // namespace qlm::office
