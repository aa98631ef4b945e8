/*
 * Checks how chats become lesson books, which are files with one JSON conversation on each line,
 * and how books are combined, listed, replaced and deleted. Each test starts with an empty account
 * folder and a fresh store, fills them through add_agent, add_chat and rate, and then compares the
 * book's exact text. Names given by the caller are first turned into file names, so "Team Q&A" and
 * "team-q-a" mean the same book.
 */
#include "tests/unit/training/fixture.hpp"

namespace qlm::training::test {
namespace {

using records::Role;

class LessonBooks : public TrainingTest { };

TEST_F(LessonBooks, ChatsBecomeLessonsWithJoinedTurnsAndRatings)
{
    add_agent("tutor", "Tutor", "  Be kind.\n");
    // Two questions in a row are one turn; tool output, other kinds and blank texts are not lessons.
    auto joined = add_chat("tutor",
        {{Role::user, " first "}, {Role::user, "second"}, {Role::tool, "tool out"},
            {Role::assistant, "answer\nline"}, {Role::user, "   "}});
    // The open question at the end rules out the whole chat, its answered first pair included. The
    // blank last message of the chat above is dropped first, so that chat still ends on an answer.
    auto unanswered
        = add_chat("tutor", {{Role::user, "q"}, {Role::assistant, "a"}, {Role::user, "still waiting"}});
    auto liked = add_chat("tutor", {{Role::user, "liked q"}, {Role::assistant, "liked a"}});
    auto disliked = add_chat("tutor", {{Role::user, "bad q"}, {Role::assistant, "bad a"}});
    rate(liked, "1");
    rate(disliked, "-1");
    rate(joined, "5");
    // Made only to be left out of the lessons: a question still waiting for its answer.
    (void)unanswered;

    // The id "nope" matches no chat and is passed over without an error. The name is trimmed,
    // lowered and joined with dashes.
    auto made = lesson_book_from_chats(
        *engine, "  Team Q&A ", "", {joined, unanswered, liked, disliked, "nope"}, false);
    ASSERT_TRUE(made) << made.error().full_text();
    EXPECT_EQ(made->name, "team-q-a");
    EXPECT_EQ(made->path, book("team-q-a").string());
    auto const one
        = R"({"messages":[{"content":"first\n\nsecond","role":"user"},{"content":"answer\nline","role":"assistant"}]})";
    auto const two = user_answer("liked q", "liked a");
    // A chat rated good is written twice; rating 5 counts as no rating.
    EXPECT_EQ(get(book("team-q-a")), std::string(one) + "\n" + two + "\n" + two + "\n");
    // Lines are counted, not chats, so the liked chat counts twice: 1 + 2 = 3.
    EXPECT_EQ(made->conversations, 3U);
    ASSERT_EQ(made->preview.size(), 3U);
    EXPECT_EQ(made->preview[0].user, "first\n\nsecond");
    EXPECT_EQ(made->preview[0].assistant, "answer\nline");
}

TEST_F(LessonBooks, SystemPromptsComeFromEachChatsOwnAgent)
{
    add_agent("tutor", "Tutor", "  Be kind.\n");
    add_agent("blank", "Blank", " \n\t");
    auto a = add_chat("tutor", {{Role::user, "u1"}, {Role::assistant, "a1"}});
    auto b = add_chat("blank", {{Role::user, "u2"}, {Role::assistant, "a2"}});
    auto gone = add_chat("ghost", {{Role::user, "u3"}, {Role::assistant, "a3"}});

    // The agent passed here does not decide the prompt: each chat looks up its own. A prompt of
    // white space only, or an agent that does not exist, gives a lesson without a system entry and
    // no failure.
    auto made = lesson_book_from_chats(*engine, "mixed", "tutor", {a, b, gone}, true);
    ASSERT_TRUE(made) << made.error().full_text();
    EXPECT_EQ(get(book("mixed")),
        R"({"messages":[{"content":"Be kind.","role":"system"},{"content":"u1","role":"user"},{"content":"a1","role":"assistant"}]})"
        "\n" + user_answer("u2", "a2")
            + "\n" + user_answer("u3", "a3") + "\n");
}

TEST_F(LessonBooks, AnAgentsChatsNewestFirstWhenNoneAreNamed)
{
    add_agent("tutor", "Tutor", std::nullopt);
    add_chat("tutor", {{Role::user, "old"}, {Role::assistant, "x"}});
    add_chat("other", {{Role::user, "elsewhere"}, {Role::assistant, "y"}});
    add_chat("tutor", {{Role::user, "new"}, {Role::assistant, "z"}});
    // With no chat ids, the agent's name selects the chats, so the one of "other" stays out.
    auto made = lesson_book_from_chats(*engine, "t", "tutor", {}, false);
    ASSERT_TRUE(made) << made.error().full_text();
    EXPECT_EQ(get(book("t")), user_answer("new", "z") + "\n" + user_answer("old", "x") + "\n");
}

TEST_F(LessonBooks, RefusalsWriteNothing)
{
    add_agent("tutor", "Tutor", "Prompt.");
    auto disliked = add_chat("tutor", {{Role::user, "q"}, {Role::assistant, "a"}});
    rate(disliked, "-1");
    auto lonely = add_chat("tutor", {{Role::assistant, "only an answer"}});
    // The first row pairs a name that comes out empty with a chat that is not usable, and
    // NEEDS_A_NAME has to win: the name is checked first. "lonely" has an answer and no question,
    // and the prompt added as a system entry must not make up for that.
    struct Case {
        char const* name;
        std::vector<std::string> chats;
        bool include_system;
        char const* error;
    } const cases[] = {
        {" ?! ", {disliked}, false, NEEDS_A_NAME},
        {"bad", {disliked}, false, NO_USABLE_CHATS},
        // The system entry does not count as a turn.
        {"lonely", {lonely}, true, NO_USABLE_CHATS},
        {"none", {"missing"}, false, NO_USABLE_CHATS},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto made = lesson_book_from_chats(*engine, c.name, "tutor", c.chats, c.include_system);
        ASSERT_FALSE(made);
        EXPECT_EQ(made.error().message(), c.error);
    }
    EXPECT_TRUE(list_lesson_books(paths).empty());
}

TEST_F(LessonBooks, CombiningKeepsLinesAsTheyAreAndSkipsMissingParts)
{
    // Lines are copied without being parsed, so "second line" survives although it is not JSON.
    // Blank lines and the carriage return go, and "third" gains the line end it lacked.
    put(book("a"), "{\"x\": 1}\r\n\n  \nsecond line\n");
    put(book("b"), "third");
    // Parts go through the naming rule too, so "B" finds the book b.
    auto made = combine_lesson_books(paths, "A", {"a", "Missing", "B"});
    ASSERT_TRUE(made) << made.error().full_text();
    EXPECT_EQ(made->name, "a");
    // The new name may be one of the parts: it is replaced after every part was read.
    EXPECT_EQ(get(book("a")), "{\"x\": 1}\nsecond line\nthird\n");

    auto nothing = combine_lesson_books(paths, "c", {"missing", "gone"});
    ASSERT_FALSE(nothing);
    EXPECT_EQ(nothing.error().message(), NOTHING_TO_COMBINE);
    EXPECT_FALSE(std::filesystem::exists(book("c")));
    auto unnamed = combine_lesson_books(paths, "---", {"a"});
    ASSERT_FALSE(unnamed);
    EXPECT_EQ(unnamed.error().message(), NEEDS_A_NAME);
}

TEST_F(LessonBooks, ListingSummariesAndPreviews)
{
    auto const long_answer = std::string(170, 'y') + "\xc3\xa9";
    // Four lines are not blank, so four conversations are counted, whether or not they parse. The
    // preview looks at the first three only: the text that is not JSON gives no entry, the numeric
    // content gives an entry with empty texts, and "fourth" is not reached.
    put(book("c"),
        "not json\n\n" + user_answer("é?", long_answer)
            + "\n{\"messages\":[{\"role\":\"user\",\"content\":3}]}\n" + user_answer("fourth", "x") + "\n");
    put(book("b"), user_answer("b", "b") + "\n");
    put(book("a-2"), user_answer("a", "a") + "\n");
    // Neither this file nor the next is listed: the ending has to be lower case, and a name that
    // is nothing but the ending does not count. The book that is not valid UTF-8 is left out as
    // well.
    put(paths.account_dir / "training" / "datasets" / "notes.JSONL", user_answer("n", "n") + "\n");
    put(paths.account_dir / "training" / "datasets" / ".jsonl", user_answer("n", "n") + "\n");
    put(book("bad-utf8"), "\xff\xfe\n");

    auto const books = list_lesson_books(paths);
    std::vector<std::string> names;
    for (auto const& b : books)
        names.push_back(b.name);
    EXPECT_EQ(names, (std::vector<std::string> {"a-2", "b", "c"}));
    auto const& c = books[2];
    EXPECT_EQ(c.conversations, 4U);
    EXPECT_EQ(c.bytes, get(book("c")).size());
    // The line that is not JSON takes one of the three places.
    ASSERT_EQ(c.preview.size(), 2U);
    EXPECT_EQ(c.preview[0].user, "é?");
    // The answer is cut at 160, before the two-byte character that follows the 170 letters.
    EXPECT_EQ(c.preview[0].assistant, std::string(160, 'y'));
    EXPECT_EQ(c.preview[1].user, "");
    EXPECT_EQ(c.preview[1].assistant, "");
    EXPECT_EQ(json::to_string(lesson_book_summary_to_value(books[1])),
        R"({"bytes":)" + std::to_string(get(book("b")).size()) + R"(,"conversations":1,"name":"b","path":")"
            + book("b").string() + R"(","preview":[{"assistant":"b","user":"b"}]})");
}

TEST_F(LessonBooks, DeletingAMissingBookFailsAndChangesNothing)
{
    put(book("keep"), "x\n");
    auto gone = delete_lesson_book(paths, "absent");
    EXPECT_FALSE(gone);
    EXPECT_TRUE(std::filesystem::exists(book("keep")));
    // Deleting uses the naming rule, so "Keep" removes keep.jsonl. Unlike delete_job_folder, a
    // missing name is an error here.
    ASSERT_TRUE(delete_lesson_book(paths, "Keep"));
    EXPECT_FALSE(std::filesystem::exists(book("keep")));
}

TEST_F(LessonBooks, AgentsWithTheirChatCounts)
{
    add_agent("b-agent", "Bee", std::nullopt);
    add_agent("a-agent", "Ay", std::nullopt);
    add_chat("a-agent", {{Role::user, "x"}});
    add_chat("a-agent", {{Role::user, "y"}});
    // An agent without chats is listed with 0, and chats count even when no question was answered.
    // The order does not follow creation, since b-agent was made first.
    EXPECT_EQ(json::to_string(list_agents_with_chats(*engine)),
        R"([{"agent":"a-agent","chats":2,"name":"Ay"},{"agent":"b-agent","chats":0,"name":"Bee"}])");
}

TEST_F(LessonBooks, SavingReplacesTheWholeBook)
{
    ASSERT_TRUE(save_lesson_book(paths, "s", {"one", "two", "three"}));
    // Shorter than the first save, so old lines left in place would show up in the comparison.
    auto saved = save_lesson_book(paths, "s", {"only"});
    ASSERT_TRUE(saved);
    EXPECT_EQ(get(book("s")), "only\n");
    // Nothing but the book is left in the folder: no temporary file stays behind.
    std::size_t entries = 0;
    // Only counted.
    for ([[maybe_unused]] auto const& e : std::filesystem::directory_iterator(book("s").parent_path()))
        ++entries;
    EXPECT_EQ(entries, 1U);
}

} // namespace
} // namespace qlm::training::test
