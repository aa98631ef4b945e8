/*
 * Checks three records kept as JSON (trash items, kept chats and tombstones) and then the rules
 * for tombstones and expiry. Reading is tried in object and array form, and writing is checked by
 * exact text or by reading the text back. The folder test follows the whole path: files go through
 * read_tomb_folder into a list, deciding_tombs picks one tombstone for each path, and
 * deleted_paths keeps those that mean the path is gone. Expiry depends only on the record's time
 * and a given present time, so no clock is read.
 */
#include "core/records/trash.hpp"

#include "tests/support/record_refusals.hpp"
#include "tests/support/scratch.hpp"
#include "tests/unit/records/rows.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <limits>
#include <string>

namespace qlm::records {
namespace {

using test_rows::MESSAGE_ROW;
using test_rows::SESSION_ROW;

TEST(TrashItemTest, ReadsWithItsDefaults)
{
    struct Case {
        char const* name;
        std::string input;
        Item item;
    };
    // The result several inputs below must share: an absent or null project reads as no value, and
    // absent folders and chats read as empty lists.
    Item const bare {"i1", "agent", "Ada", "ada", std::nullopt, 5, "", {}, {}};
    // The array form follows the struct order: id, kind, name, agent, project, deleted_at,
    // summary, folders, chats. It may end after summary, as the seven-element case does. Unknown
    // keys are skipped whatever is nested inside them, and a negative deleted_at is accepted.
    Case const cases[] = {
        {"no folders, chats or project",
            R"({"id":"i1","kind":"agent","name":"Ada","agent":"ada","deleted_at":5,"summary":""})", bare},
        {"project null, unknown key",
            R"({"id":"i1","kind":"agent","name":"Ada","agent":"ada","project":null,"deleted_at":5,"summary":"",)"
            R"("restored":{"deep":[[[]]]}})",
            bare},
        {"everything given",
            R"({"id":"i1","kind":"project","name":"Web","agent":"ada","project":"web","deleted_at":-7,)"
            R"("summary":"2 files","folders":["agents/ada/projects/web"],"chats":["s1","s2"]})",
            {"i1", "project", "Web", "ada", "web", -7, "2 files", {"agents/ada/projects/web"}, {"s1", "s2"}}},
        {"array of seven", R"(["i1","agent","Ada","ada",null,5,""])", bare},
        {"array of nine", R"(["i1","agent","Ada","ada","p",5,"",["f"],["c"]])",
            {"i1", "agent", "Ada", "ada", "p", 5, "", {"f"}, {"c"}}},
        {"whitespace after", "\n " + std::string(R"(["i1","agent","Ada","ada",null,5,""])") + " \n", bare},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto item = item_from_json(c.input);
        ASSERT_TRUE(item) << item.error().full_text();
        EXPECT_EQ(*item, c.item);
    }
}

TEST(TrashRecordsTest, RefuseWhatDoesNotFit)
{
    // Each case carries the reader it is meant for, so one table can cover all three record types.
    auto item = test::refusal<item_from_json>;
    auto kept = test::refusal<kept_chat_from_json>;
    auto tomb = test::refusal<tomb_from_json>;
    // The four-element item reports length 5, not 4: project, at index 4, may be missing, so the
    // refusal comes only at deleted_at, index 5. Six elements fail at summary, index 6. A tenth
    // element is reported as trailing characters because nine already complete the record. Folders
    // may be left out but not given as null, and a fault inside a chat's message surfaces with the
    // message reader's own text.
    test::RefusalCase const cases[] = {
        {"item without summary", item, R"({"id":"i","kind":"chat","name":"n","agent":"a","deleted_at":5})",
            "missing field `summary`"},
        {"item without deleted_at", item, R"({"id":"i","kind":"chat","name":"n","agent":"a","summary":""})",
            "missing field `deleted_at`"},
        {"item deleted_at with a fraction", item,
            R"({"id":"i","kind":"chat","name":"n","agent":"a","deleted_at":2.5,"summary":""})",
            "invalid type: floating point `2.5`, expected i64"},
        {"item deleted_at quoted", item,
            R"({"id":"i","kind":"chat","name":"n","agent":"a","deleted_at":"5","summary":""})",
            "invalid type: string \"5\", expected i64"},
        {"item deleted_at past i64", item,
            R"({"id":"i","kind":"chat","name":"n","agent":"a","deleted_at":9223372036854775808,"summary":""})",
            "invalid value: integer `9223372036854775808`, expected i64"},
        {"item folders null", item,
            R"({"id":"i","kind":"chat","name":"n","agent":"a","deleted_at":5,"summary":"","folders":null})",
            "invalid type: null, expected a sequence"},
        {"item name null", item,
            R"({"id":"i","kind":"chat","name":null,"agent":"a","deleted_at":5,"summary":""})",
            "invalid type: null, expected a string"},
        {"item twice an id", item, R"({"id":"i","id":"i"})", "duplicate field `id`"},
        {"item array of six", item, R"(["i","agent","Ada","ada",null,5])",
            "invalid length 6, expected struct Item with 9 elements"},
        {"item array of four", item, R"(["i","agent","Ada","ada"])",
            "invalid length 5, expected struct Item with 9 elements"},
        {"item array of ten", item, R"(["i","agent","Ada","ada",null,5,"",[],[],1])", "trailing characters"},
        {"item a text", item, R"("i")", "invalid type: string \"i\", expected struct Item"},
        {"item followed by more", item, R"(["i","agent","Ada","ada",null,5,""] x)", "trailing characters"},
        {"kept chat without messages", kept, "{\"session\":" + std::string(SESSION_ROW) + "}",
            "missing field `messages`"},
        {"kept chat with a bad message", kept,
            "{\"session\":" + std::string(SESSION_ROW) + R"(,"messages":[{"id":"m1"}]})",
            "missing field `session_id`"},
        {"kept chat array of one", kept, "[" + std::string(SESSION_ROW) + "]",
            "invalid length 1, expected struct KeptChat with 2 elements"},
        {"kept chat a number", kept, "1", "invalid type: integer `1`, expected struct KeptChat"},
        {"tomb without state", tomb, R"({"id":"t","path":"skills/x","ts":1})", "missing field `state`"},
        {"tomb ts as text", tomb, R"({"id":"t","path":"skills/x","state":"moved","ts":"1"})",
            "invalid type: string \"1\", expected i64"},
        {"tomb array of three", tomb, R"(["t","skills/x","moved"])",
            "invalid length 3, expected struct Tomb with 5 elements"},
        {"tomb null", tomb, "null", "invalid type: null, expected struct Tomb"},
    };
    test::expect_refusals(cases);
}

TEST(TrashItemTest, WritesEveryKeyPretty)
{
    // No key is left out when writing: the missing project becomes null, and the empty folders
    // list is written as [] on one line, while a filled list is spread over several.
    Item item {"i1", "chat", "Plans", "ada", std::nullopt, 1700000000000, "", {}, {"s1"}};
    EXPECT_EQ(item_to_pretty_json(item),
        "{\n"
        "  \"id\": \"i1\",\n"
        "  \"kind\": \"chat\",\n"
        "  \"name\": \"Plans\",\n"
        "  \"agent\": \"ada\",\n"
        "  \"project\": null,\n"
        "  \"deleted_at\": 1700000000000,\n"
        "  \"summary\": \"\",\n"
        "  \"folders\": [],\n"
        "  \"chats\": [\n"
        "    \"s1\"\n"
        "  ]\n"
        "}");
    // Reading the text back ties writer and reader together, so a null project and an empty list
    // must come back as the same values.
    auto back = item_from_json(item_to_pretty_json(item));
    ASSERT_TRUE(back) << back.error().full_text();
    EXPECT_EQ(*back, item);
}

TEST(KeptChatTest, ReadsAndWritesCompact)
{
    // Built from the stored row so that the output can be compared with the input character by
    // character. The row must therefore already have the key order and compact spacing that the
    // writer uses.
    std::string const empty = "{\"session\":" + std::string(SESSION_ROW) + ",\"messages\":[]}";
    auto chat = kept_chat_from_json(empty);
    ASSERT_TRUE(chat) << chat.error().full_text();
    EXPECT_TRUE(chat->messages.empty());
    EXPECT_EQ(kept_chat_to_json(*chat), empty);

    // The same message row appears twice and both copies are kept, so messages are not merged by
    // id.
    std::string const full = "{\"session\":" + std::string(SESSION_ROW) + ",\"messages\":["
        + std::string(MESSAGE_ROW) + "," + std::string(MESSAGE_ROW) + "]}";
    chat = kept_chat_from_json(full);
    ASSERT_TRUE(chat) << chat.error().full_text();
    EXPECT_EQ(chat->messages.size(), 2u);
    EXPECT_EQ(kept_chat_to_json(*chat), full);
}

TEST(TombTest, ReadsAndWritesEveryForm)
{
    // The trash id, fifth in the array form, may be left out: four elements are enough here, while
    // three are refused in the table of refusals.
    auto moved = tomb_from_json(R"(["t1","agents/ada/projects/web","moved",9])");
    ASSERT_TRUE(moved) << moved.error().full_text();
    EXPECT_EQ(*moved, (Tomb {"t1", "agents/ada/projects/web", "moved", 9, std::nullopt}));
    EXPECT_EQ(tomb_to_pretty_json(*moved),
        "{\n"
        "  \"id\": \"t1\",\n"
        "  \"path\": \"agents/ada/projects/web\",\n"
        "  \"state\": \"moved\",\n"
        "  \"ts\": 9,\n"
        "  \"trash\": null\n"
        "}");
    // A path from another computer is kept as it came, whatever it holds.
    auto deleted
        = tomb_from_json(R"({"trash":"i1","ts":-1,"state":"deleted","path":"../x","id":"t2","x":1})");
    ASSERT_TRUE(deleted) << deleted.error().full_text();
    EXPECT_EQ(*deleted, (Tomb {"t2", "../x", "deleted", -1, "i1"}));
    // The input had its keys shuffled and an unknown x among them; the record must survive the
    // trip regardless of either.
    auto back = tomb_from_json(tomb_to_pretty_json(*deleted));
    ASSERT_TRUE(back) << back.error().full_text();
    EXPECT_EQ(*back, *deleted);
}

// The stream is a temporary, so the file is flushed and closed before this returns and a following
// read sees the whole text. Binary mode keeps line feeds as given. The parent folder must exist
// already, since the stream does not create it.
void write(std::filesystem::path const& path, std::string_view text)
{
    std::ofstream(path, std::ios::binary) << text;
}

TEST(TombFolderTest, LatestTombstoneOfEachPathDecides)
{
    test_support::TempDir dir;
    // The folder does not exist yet; reading it gives an empty list instead of a failure.
    auto folder = dir.path() / "tombstones";
    EXPECT_TRUE(read_tomb_folder(folder).empty());

    std::filesystem::create_directories(folder);
    // For skills/x the deletion at time 7 outranks the restore at 5, although the restore has the
    // later file name. For skills/y the restore at 4 outranks the deletion at 3. The purge stands
    // alone on its path.
    write(folder / "a.json", tomb_to_pretty_json({"a", "skills/x", "deleted", 7, "i1"}));
    write(folder / "b.json", tomb_to_pretty_json({"b", "skills/x", "restored", 5, std::nullopt}));
    write(folder / "c.json", tomb_to_pretty_json({"c", "skills/y", "deleted", 3, "i2"}));
    write(folder / "d.json", tomb_to_pretty_json({"d", "skills/y", "restored", 4, std::nullopt}));
    write(folder / "e.json", tomb_to_pretty_json({"e", "trash/i0", "purged", 2, std::nullopt}));
    // Broken JSON, an array that is too short and a folder with a .json name are all passed over
    // without spoiling the rest, which leaves the five records written above.
    write(folder / "bad.json", "{not json");
    write(folder / "short.json", R"(["x","skills/z"])");
    std::filesystem::create_directories(folder / "sub.json");

    auto tombs = read_tomb_folder(folder);
    EXPECT_EQ(tombs.size(), 5u);
    // The folder's order must not matter.
    for (bool reversed : {false, true}) {
        SCOPED_TRACE(reversed);
        if (reversed)
            std::reverse(tombs.begin(), tombs.end());
        auto deciding = deciding_tombs(tombs);
        ASSERT_EQ(deciding.size(), 3u);
        EXPECT_EQ(deciding.at("skills/x").id, "a");
        EXPECT_EQ(deciding.at("skills/y").id, "d");
        // A path counts as deleted when its deciding tombstone says deleted or purged, and the map
        // holds that tombstone's time. The path skills/y is absent because a restore decides it.
        EXPECT_EQ(deleted_paths(deciding),
            (std::map<std::string, std::int64_t> {{"skills/x", 7}, {"trash/i0", 2}}));
    }
}

TEST(TombFolderTest, AmongEqualTimesTheLaterOneDecides)
{
    // Both carry time 5, so the position in the list decides and the later entry replaces the
    // earlier one. Reversing the list therefore moves the decision from b to a, whereas with
    // distinct times the order has no effect.
    std::vector<Tomb> tombs {{"a", "p", "deleted", 5, "i"}, {"b", "p", "restored", 5, std::nullopt}};
    EXPECT_EQ(deciding_tombs(tombs).at("p").id, "b");
    std::reverse(tombs.begin(), tombs.end());
    EXPECT_EQ(deciding_tombs(tombs).at("p").id, "a");
}

TEST(TrashTimesTest, CutToMillisecondsAndKeptForTheirTime)
{
    using namespace std::chrono;
    // Digits below a millisecond are dropped, not rounded up, even at 999'999 nanoseconds. Before
    // the epoch the cut goes towards the past: -1 nanosecond gives -1 millisecond, where integer
    // division would give 0.
    EXPECT_EQ(trash_millis(time::TimePoint(nanoseconds(1'700'000'000'123'999'999))), 1'700'000'000'123);
    EXPECT_EQ(trash_millis(time::TimePoint(nanoseconds(-1))), -1);

    std::int64_t const now = 1'700'000'000'000;
    struct Case {
        char const* name;
        std::int64_t then;
        bool item;
        bool tomb;
    };
    // A record exactly at its limit is still kept and expires one millisecond later. Between 30
    // and 180 days the item has expired but its tombstone has not. For the earliest time, a plain
    // now - then would overflow, since 1'700'000'000'000 plus 2^63 does not fit an i64, so the age
    // has to be worked out without that.
    Case const cases[] = {
        {"just now", now, false, false},
        {"exactly 30 days", now - ITEM_KEEP_MS, false, false},
        {"30 days and a millisecond", now - ITEM_KEEP_MS - 1, true, false},
        {"exactly 180 days", now - TOMB_KEEP_MS, true, false},
        {"180 days and a millisecond", now - TOMB_KEEP_MS - 1, true, true},
        {"in the future", now + 1, false, false},
        {"the earliest time there is", std::numeric_limits<std::int64_t>::min(), true, true},
        {"the latest time there is", std::numeric_limits<std::int64_t>::max(), false, false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(item_expired({"i", "chat", "n", "a", std::nullopt, c.then, "", {}, {}}, now), c.item);
        EXPECT_EQ(tomb_expired({"t", "p", "deleted", c.then, "i"}, now), c.tomb);
    }
    // The opposite extreme: with now at the i64 minimum, subtracting the keeping time from now
    // would overflow. A tombstone from time 0 lies in the future here and must be kept.
    EXPECT_FALSE(tomb_expired({"t", "p", "deleted", 0, "i"}, std::numeric_limits<std::int64_t>::min()));
    EXPECT_EQ(purge_tomb_id("i1"), "purge-i1");
}

} // namespace
} // namespace qlm::records
