#include "core/people/opened_bodies.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cctype>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace qlm::people {
namespace {

// A body whose four pieces tell its name, `extra` bytes longer for a larger one.
OpenedBody body_of(std::string const& name, std::size_t extra = 0)
{
    OpenedBody body;
    body.opened = true;
    body.written = fmt::format("\"{}\"null\"m\"\"{}{}\"", name, name, std::string(extra, 'x'));
    body.ends = {name.size() + 2, name.size() + 6, name.size() + 9};
    return body;
}

TEST(PeopleOpenedBodies, KeepsTheMostRecentlyUsedWithinTheirBytes)
{
    // Each name and its written body take 20 bytes, so that 60 hold three.
    auto const name = [](char letter) { return std::string(3, letter); };
    auto const bytes = name('a').size() + body_of(name('a')).written.size();
    ASSERT_EQ(bytes, 20u);
    struct Case {
        std::string what;
        // "+a" keeps a, "+A" keeps a 20 bytes larger, "+Z" one of 70 bytes, "?a" looks a up.
        std::vector<std::string> steps;
        std::string kept;
        std::size_t kept_bytes;
    };
    for (auto const& [what, steps, kept, kept_bytes] : std::vector<Case> {
             {"three fit", {"+a", "+b", "+c"}, "abc", 60},
             {"the least recently kept goes first", {"+a", "+b", "+c", "+d"}, "bcd", 60},
             {"one looked up is used again", {"+a", "+b", "+c", "?a", "+d"}, "acd", 60},
             {"a larger one drops as many as it needs", {"+a", "+b", "+c", "?a", "+E"}, "ae", 60},
             {"one over the bound alone is not kept, nor drops any", {"+a", "+b", "+Z"}, "ab", 40},
             {"a name kept already keeps its first body", {"+a", "+A"}, "a", 20},
         }) {
        SCOPED_TRACE(what);
        OpenedBodies bodies(60);
        // The extra bytes of each name's first body, the one a cache keeps.
        std::map<char, std::size_t> first_extra;
        for (auto const& step : steps) {
            auto const letter = static_cast<char>(std::tolower(step[1]));
            std::size_t extra = 0;
            if (step[1] == 'Z')
                extra = 50;
            else if (std::isupper(step[1]))
                extra = 20;
            if (step[0] == '+') {
                bodies.keep(name(letter), body_of(name(letter), extra));
                first_extra.try_emplace(letter, extra);
            } else {
                EXPECT_TRUE(bodies.find(name(letter))) << step;
            }
        }
        EXPECT_EQ(bodies.kept_bytes(), kept_bytes);
        std::string found_names;
        for (char letter = 'a'; letter <= 'z'; ++letter) {
            auto const found = bodies.find(name(letter));
            if (!found)
                continue;
            found_names += letter;
            auto const expected = body_of(name(letter), first_extra[letter]);
            EXPECT_EQ(found->written, expected.written) << letter;
            EXPECT_EQ(found->ends, expected.ends) << letter;
        }
        EXPECT_EQ(found_names, kept);
    }
}

TEST(PeopleOpenedBodies, GivesTheFourPiecesAndKeepsAFailedBodyFailed)
{
    OpenedBodies bodies(1000);
    bodies.keep("good", body_of("good"));
    bodies.keep("bad", OpenedBody {});
    auto const good = bodies.find("good");
    ASSERT_TRUE(good);
    EXPECT_TRUE(good->opened);
    EXPECT_EQ(good->agent(), "\"good\"");
    EXPECT_EQ(good->agent_name(), "null");
    EXPECT_EQ(good->model(), "\"m\"");
    EXPECT_EQ(good->text(), "\"good\"");
    auto const bad = bodies.find("bad");
    ASSERT_TRUE(bad);
    EXPECT_FALSE(bad->opened);
    EXPECT_EQ(bad->written, "");
    EXPECT_FALSE(bodies.find("goo"));
    EXPECT_FALSE(bodies.find("goodx"));
}

// Polls on several server threads look up and keep in one cache; what each finds is what was
// kept under that name, whatever the others dropped meanwhile.
TEST(PeopleOpenedBodies, ThreadsShareOneCache)
{
    OpenedBodies bodies(400);
    std::vector<std::thread> threads;
    std::vector<int> wrong(4, 0);
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 2000; ++i) {
                auto const name = fmt::format("n{}", (i * 7 + t) % 50);
                if (auto const found = bodies.find(name)) {
                    if (found->written != body_of(name).written || found->ends != body_of(name).ends)
                        ++wrong[t];
                } else {
                    bodies.keep(name, body_of(name));
                }
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(wrong, std::vector<int>(4, 0));
    EXPECT_LE(bodies.kept_bytes(), 400u);
    EXPECT_GT(bodies.kept_bytes(), 0u);
}

} // namespace
} // namespace qlm::people
