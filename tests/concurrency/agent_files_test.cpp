/*
 * Calls the agent and skill handlers directly from many threads on one engine and one data folder,
 * then checks the answers and what is on disk. all_at_once releases the calls together to make
 * overlaps likely, and the tests repeat this over many rounds or saves. One test runs in sequence
 * instead, to pin the exact refusal for a deleted agent.
 */
#include "core/agents/agents.hpp"
#include "server/routes/agent_work.hpp"
#include "server/routes/agents.hpp"
#include "server/routes/library.hpp"
#include "tests/unit/server_routes/route_fixture.hpp"

#include <atomic>
#include <barrier>
#include <functional>
#include <set>
#include <thread>
#include <vector>

// Routes that change one agent's files, or one skill, sent at once: every answered change is kept,
// a change to an agent that is gone makes nothing, and a read sees one save whole.
namespace qlm::api::test {
namespace {

namespace stdfs = std::filesystem;
using server::http::PathParam;
using server::http::Response;

class AgentFiles : public RouteTest {
protected:
    void SetUp() override { start(); }

    // Writes the files straight to disk, without a route. The agent.toml holds no tools, so
    // calling this again for the same slug also wipes its grants, which the first test relies on
    // between rounds.
    void make_agent(std::string const& slug, std::string const& name)
    {
        put(paths.account_dir / "agents" / slug / "agent.toml", fmt::format("name = \"{}\"\n", name));
        put(paths.account_dir / "agents" / slug / "prompt.md", "Own prompt.\n");
        put(paths.account_dir / "agents" / slug / "memory.md", "");
    }

    Response save_skill(std::string const& name, std::string const& description, std::string const& body,
        std::string const& agent)
    {
        auto request_ = request("POST",
            json::to_string(json::Object {{"name", name}, {"description", description}, {"body", body},
                {"agents", json::Array {agent}}}));
        return post_skills(engine, request_);
    }

    // Reads the grants from disk rather than from an answer. A failed load is reported and gives
    // an empty list, since EXPECT does not stop the function.
    std::vector<std::string> tools_of(std::string const& slug) const
    {
        auto const agent = agents::load_spec(paths, slug);
        EXPECT_TRUE(agent) << agent.error().full_text();
        return agent ? agent->spec.tools : std::vector<std::string> {};
    }
};

// Each call runs on a thread of its own, all released at once.
void all_at_once(std::vector<std::function<void()>> const& calls)
{
    // The count must equal the number of threads, as each arrives once; with a higher count they
    // would all wait forever.
    std::barrier start(static_cast<std::ptrdiff_t>(calls.size()));
    std::vector<std::thread> threads;
    // `call` refers to the vector's element, so capturing it by reference stays valid after the
    // loop moves on. The joins below keep `start` and the elements alive for as long as the
    // threads use them.
    for (auto const& call : calls)
        threads.emplace_back([&] {
            start.arrive_and_wait();
            call();
        });
    for (auto& thread : threads)
        thread.join();
}

TEST_F(AgentFiles, SkillsSavedAtOnceEachKeepTheirGrant)
{
    constexpr int ROUNDS = 30;
    make_agent("maya", "Maya");
    constexpr int SAVES = 12;
    std::set<std::string> granted;
    for (int round = 0; round < ROUNDS; ++round) {
        std::vector<std::function<void()>> calls;
        for (int n = 0; n < SAVES; ++n) {
            auto const name = fmt::format("Skill {} {}", round, n);
            // Filled on the test's own thread before the others start, so the set needs no lock.
            // Round 3, save 7 expects "skill:Skill 3 7".
            granted.insert("skill:" + name);
            // `name` is captured by value because it is gone when the loop step ends, before the
            // call runs.
            calls.emplace_back([this, name] {
                auto const answer = save_skill(name, "For a test.", "Do it.", "maya");
                EXPECT_EQ(answer.status, 200) << answer.body;
            });
        }
        all_at_once(calls);
        auto const tools = tools_of("maya");
        // The saves finish in any order, so the grants are compared as sets. If two saves both
        // read the old list and each wrote it back with its own addition, one of the 12 names
        // would be absent here.
        std::set<std::string> const held(tools.begin(), tools.end());
        SCOPED_TRACE(round);
        ASSERT_EQ(held, granted) << "a grant answered 200 was lost";
        // Each round starts as the first, so that no round costs more than another.
        stdfs::remove_all(paths.account_dir / "skills");
        // Rewriting the agent drops the grants of the removed skills, so the expected set is
        // emptied with it.
        make_agent("maya", "Maya");
        granted.clear();
    }
}

TEST_F(AgentFiles, ChangesSentWithTheAgentsDeletionNeverBringItBack)
{
    constexpr int ROUNDS = 60;
    for (int round = 0; round < ROUNDS; ++round) {
        SCOPED_TRACE(round);
        // A name of its own each round: the delete's later sync round may still carry the last
        // round's deletion of its agent.
        auto const slug = fmt::format("g{}", round);
        auto const folder = paths.account_dir / "agents" / slug;
        make_agent(slug, fmt::format("G {}", round));
        // Each thread writes one of these and no other; they are read only after the joins.
        Response deleted, saved, prompt, memory;
        auto const params = std::vector<PathParam> {{"slug", slug}};
        all_at_once({
            [&] {
                auto request_ = request("POST", "{}", params);
                deleted = post_agents_delete(engine, request_);
            },
            [&] { saved = save_skill(fmt::format("Skill {}", round), "For a test.", "Do it.", slug); },
            [&] {
                auto request_ = request("POST", "New prompt.", params);
                prompt = post_agents_prompt(engine, request_);
            },
            [&] {
                auto request_ = request("POST", "A fact.", params);
                memory = post_agents_memory(engine, request_);
            },
        });
        // The deletion must succeed wherever it falls among the other calls.
        ASSERT_EQ(deleted.status, 200) << deleted.body << " / " << saved.body;
        for (auto const* answer : {&saved, &prompt, &memory}) {
            // A write that came before the deletion may answer 200; one that came after must give
            // exactly this refusal, not some half-done file error.
            if (answer->status != 200) {
                EXPECT_EQ(answer->body, fmt::format(R"({{"error":"no such agent: {}"}})", slug));
            }
        }
        // A writer that checked for the agent before the deletion and wrote after it would have
        // made the folder anew.
        ASSERT_FALSE(stdfs::exists(folder)) << "the deleted agent's folder came back";
        auto const listed = agents::list_agents(paths);
        ASSERT_TRUE(listed);
        // The agents of earlier rounds must still be gone as well, not just this round's.
        EXPECT_TRUE(listed->empty());
    }
}

TEST_F(AgentFiles, WritesToADeletedAgentMakeNothing)
{
    make_agent("g", "G");
    auto const params = std::vector<PathParam> {{"slug", "g"}};
    auto request_ = request("POST", "{}", params);
    ASSERT_EQ(post_agents_delete(engine, request_).status, 200);
    struct Case {
        char const* label;
        std::function<Response()> send;
    };
    Case const cases[] = {
        {"prompt",
            [&] {
                auto r = request("POST", "New prompt.", params);
                return post_agents_prompt(engine, r);
            }},
        {"memory",
            [&] {
                auto r = request("POST", "A fact.", params);
                return post_agents_memory(engine, r);
            }},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        auto const answer = c.send();
        EXPECT_EQ(answer.status, 400);
        EXPECT_EQ(answer.body, R"({"error":"no such agent: g"})");
        // Checked after each write, because a refusal alone would not show that no folder was made
        // on the way.
        EXPECT_FALSE(stdfs::exists(paths.account_dir / "agents" / "g"));
    }
}

TEST_F(AgentFiles, ASkillReadWhileItIsSavedIsOneSaveWhole)
{
    constexpr int SAVES = 150;
    // The skill must exist before the readers start, as they expect 200 from their first read.
    ASSERT_EQ(save_skill("Same skill", "from 0", "steps of 0", "none").status, 200);
    // Counts the writers still at work; the readers go on until it reaches zero.
    std::atomic<int> writing {2};
    std::atomic<int> reads {0};
    auto writer = [&](int client) {
        for (int n = 0; n < SAVES; ++n) {
            auto const version = fmt::format("{}-{}", client, n);
            auto request_ = request("POST",
                json::to_string(json::Object {{"original", "Same skill"}, {"name", "Same skill"},
                    {"description", "from " + version}, {"body", "steps of " + version}}));
            auto const answer = post_skills(engine, request_);
            // EXPECT rather than ASSERT: an early return would skip the decrement below and leave
            // the readers looping forever.
            EXPECT_EQ(answer.status, 200) << answer.body;
        }
        --writing;
    };
    auto reader = [&] {
        while (writing.load() > 0) {
            auto request_ = request("GET", "", {{"name", "Same skill"}});
            auto const answer = get_skills_one(engine, request_);
            ASSERT_EQ(answer.status, 200) << answer.body;
            auto const read = json_of(answer);
            auto const description = std::string(read["description"].string());
            // Also makes substr(5) valid below, since "from " is five characters long.
            ASSERT_TRUE(description.starts_with("from ")) << answer.body;
            // Description and body carry the same version in each save. "from 1-42" gives "1-42",
            // so the body must be "steps of 1-42" and the newline that the stored text ends with.
            ASSERT_EQ(read["body"].string(), "steps of " + description.substr(5) + "\n") << "two saves mixed";
            ++reads;
        }
    };
    all_at_once({[&] { writer(1); }, [&] { writer(2); }, reader, reader});
    // Without one finished read the test would pass having compared nothing.
    EXPECT_GT(reads.load(), 0);
}

} // namespace
} // namespace qlm::api::test
