#include "core/skills/skills.hpp"

#include "core/codec/codec.hpp"
#include "tests/support/scratch.hpp"
#include "tests/support/settled.hpp"

#include <gtest/gtest.h>

namespace qlm::skills {
namespace {

using test_support::get;
using test_support::put;
using test_support::TempDir;

std::string skill_file(
    std::string const& name, std::string const& description, std::string const& body = "Do it.")
{
    return "---\nname: " + name + "\ndescription: " + description + "\n---\n\n" + body + "\n";
}

class Skills : public testing::Test {
protected:
    void SetUp() override
    {
        agent.slug = "maya";
        agent.spec.name = "Maya";
        agent.dir = dir.path() / "agents" / "maya";
        std::filesystem::create_directories(agent.dir);
    }

    void shared(std::string const& folder, std::string const& text) const
    {
        put(dir.path() / "skills" / folder / "SKILL.md", text);
    }

    std::vector<std::string> names_for(std::vector<std::string> tools)
    {
        agent.spec.tools = std::move(tools);
        std::vector<std::string> names;
        for (auto const& skill : skills_for_agent(dir.path(), agent))
            names.push_back(skill.name + "@" + skill.scope);
        return names;
    }

    TempDir dir;
    agents::AgentEntry agent;
};

TEST(SkillFile, FrontMatter)
{
    struct Case {
        char const* name;
        char const* text;
        char const* skill_name;
        char const* description;
        char const* body;
    };
    Case const cases[] = {
        {"quoted values", "---\nname: \"Deploy: prod\"\r\ndescription: \"Ship it\"\n---\n\nSteps\n",
            "Deploy: prod", "Ship it", "Steps\n"},
        {"ends at the closing marker", "---\nname: x\n---", "x", "", ""},
        {"no front matter", "Just steps.", "weekly-report", "", "Just steps."},
        {"no closing marker", "---\nname: x\nbody", "weekly-report", "", "---\nname: x\nbody"},
        {"empty name", "---\nname:   \ndescription: d\n---\nb", "weekly-report", "d", "b"},
        {"later line wins, keys exact", "---\nname: a\nName: b\n name: c\nname: d\n---\n", "d", "", ""},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto skill = parse_skill(c.text, "weekly-report");
        EXPECT_EQ(skill.name, c.skill_name);
        EXPECT_EQ(skill.description, c.description);
        EXPECT_EQ(skill.body, c.body);
    }
}

TEST(SkillFile, Quoting)
{
    struct Case {
        char const* value;
        char const* written;
    };
    Case const cases[] = {
        {"", ""},
        {"plain", "plain"},
        {"Release #2", "\"Release #2\""},
        {"a: b", "\"a: b\""},
        {"\"Big\" day", "\"'Big' day\""},
        {"'single", "\"'single\""},
        {"mid \"quote\"", "mid \"quote\""},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(quoted(c.value), c.written);
    }
}

TEST_F(Skills, GrantsDecideWhatAnAgentSees)
{
    shared("deploy", skill_file("Deploy", "Ship"));
    shared("review", skill_file("Review", "Read"));
    put(agent.dir / "skills" / "deploy" / "SKILL.md", skill_file("Deploy", "Own"));
    put(dir.path() / "skills" / "not-a-skill" / "notes.txt", "");

    EXPECT_EQ(names_for({"builtin:files"}), std::vector<std::string> {"Deploy@agent"});
    EXPECT_EQ(names_for({"skill:Deploy"}), (std::vector<std::string> {"Deploy@shared", "Deploy@agent"}));
    EXPECT_EQ(names_for({"skill:deploy"}), std::vector<std::string> {"Deploy@agent"});
    EXPECT_EQ(names_for({"skill:*"}),
        (std::vector<std::string> {"Deploy@shared", "Review@shared", "Deploy@agent"}));
    EXPECT_EQ(names_for({"*"}).size(), 3U);

    agent.spec.tools = {"skill:Deploy"};
    EXPECT_EQ(prompt_section(skills_for_agent(dir.path(), agent)),
        "\n\n# Skills available\nCall builtin__skills__load with the skill name to read its full "
        "instructions "
        "before using it.\n- Deploy: Ship\n- Deploy: Own\n");
    EXPECT_EQ(prompt_section({}), "");

    EXPECT_TRUE(agent_may_use_skill("Review", [] {
        agents::AgentEntry a;
        a.spec.tools = {"skill:*"};
        return a;
    }()));
    EXPECT_FALSE(agent_has_skill({"skill:*"}, "Review"));
    EXPECT_TRUE(agent_has_skill({"skill:Review"}, "Review"));
    EXPECT_TRUE(agent_has_skill({"*"}, "Review"));

    auto entries = skill_entries(shared_skills(dir.path()), {agent});
    ASSERT_EQ(entries.size(), 2U);
    EXPECT_EQ(entries[0].agents, std::vector<std::string> {"maya"});
    EXPECT_TRUE(entries[1].agents.empty());
    EXPECT_TRUE(
        QLM_MUST(codec::to_json(entries[1])).starts_with(R"({"name":"Review","description":"Read","dir":)"));
}

// Missing skills folders are not looked for again while their parents stay as they were, and one
// made since is seen by the very next listing.
TEST_F(Skills, MissingFoldersAreRemembered)
{
    agent.spec.tools = {"skill:*"};
    test_support::wait_until_settled(dir.path());
    test_support::wait_until_settled(agent.dir);
    EXPECT_TRUE(skills_for_agent(dir.path(), agent).empty());
    auto const reads = folder_reads();
    EXPECT_TRUE(skills_for_agent(dir.path(), agent).empty());
    EXPECT_TRUE(skills_for_agent(dir.path(), agent).empty());
    EXPECT_EQ(folder_reads() - reads, 0U);

    shared("deploy", skill_file("Deploy", "Ship"));
    EXPECT_EQ(names_for({"skill:*"}), std::vector<std::string> {"Deploy@shared"});
    put(agent.dir / "skills" / "plan" / "SKILL.md", skill_file("Plan", "Own"));
    EXPECT_EQ(names_for({"skill:*"}), (std::vector<std::string> {"Deploy@shared", "Plan@agent"}));

    // Gone again, and missing once more.
    std::filesystem::remove_all(agent.dir / "skills");
    std::filesystem::remove_all(dir.path() / "skills");
    EXPECT_TRUE(names_for({"skill:*"}).empty());
    test_support::wait_until_settled(dir.path());
    test_support::wait_until_settled(agent.dir);
    EXPECT_TRUE(names_for({"skill:*"}).empty());
    auto const again = folder_reads();
    EXPECT_TRUE(names_for({"skill:*"}).empty());
    EXPECT_EQ(folder_reads() - again, 0U);
    // Made again once remembered missing, it is seen at once.
    shared("review", skill_file("Review", "Read"));
    EXPECT_EQ(names_for({"skill:*"}), std::vector<std::string> {"Review@shared"});
}

TEST_F(Skills, LoadToolAnswer)
{
    shared("deploy", skill_file("Deploy", "Ship"));
    put(dir.path() / "skills" / "deploy" / "run.sh", "");
    std::filesystem::create_directories(dir.path() / "skills" / "deploy" / "data");
    agent.spec.tools = {"skill:Deploy"};
    auto answer = load_for_agent(dir.path(), agent, "Deploy");
    ASSERT_TRUE(answer) << answer.error().full_text();
    EXPECT_EQ(*answer,
        skill_file("Deploy", "Ship") + "\n\n[Skill folder " + (dir.path() / "skills" / "deploy").string()
            + " also contains: data, run.sh]");
    auto missing = load_for_agent(dir.path(), agent, "Review");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().full_text(), "no skill named 'Review' is available to this agent");

    auto read = read_skill(dir.path(), "Deploy");
    ASSERT_TRUE(read);
    EXPECT_EQ(read->body, "Do it.\n");
    EXPECT_EQ(read_skill(dir.path(), "Nope").error().full_text(), "There is no shared skill named Nope.");
}

TEST_F(Skills, SaveChecksAndMoves)
{
    struct Refusal {
        char const* name;
        char const* description;
        char const* body;
        char const* error;
    };
    Refusal const refusals[] = {
        {"", "", "", "Give the skill a name."},
        {"X", " ", "b", "Say in one line what the skill is for; agents choose skills by this line."},
        {"X", "d", "\n", "Write the steps the agent should follow."},
        {"!!!", "d", "b", "The name needs at least one letter or number."},
    };
    for (auto const& r : refusals) {
        SCOPED_TRACE(r.error);
        auto saved = save_skill(dir.path(), std::nullopt, r.name, r.description, r.body);
        ASSERT_FALSE(saved);
        EXPECT_EQ(saved.error().full_text(), r.error);
    }

    ASSERT_TRUE(save_skill(dir.path(), std::nullopt, " Release #2 ", "two\nlines", "  Steps  "));
    EXPECT_EQ(get(dir.path() / "skills" / "release-2" / "SKILL.md"),
        "---\nname: \"Release #2\"\ndescription: two lines\n---\n\nSteps\n");
    EXPECT_EQ(shared_skills(dir.path())[0].name, "Release #2");
    // A line break in the name would write a front-matter line of its own.
    ASSERT_TRUE(save_skill(dir.path(), std::nullopt, "Forged\r\ndescription: x", "real", "Steps"));
    EXPECT_EQ(get(dir.path() / "skills" / "forged-description-x" / "SKILL.md"),
        "---\nname: \"Forged  description: x\"\ndescription: real\n---\n\nSteps\n");

    ASSERT_TRUE(save_skill(dir.path(), std::nullopt, "Deploy", "Ship", "Steps"));
    put(dir.path() / "skills" / "deploy" / "run.sh", "x");
    EXPECT_EQ(save_skill(dir.path(), std::nullopt, "Deploy", "Ship", "Steps").error().full_text(),
        "A skill named Deploy already exists.");
    ASSERT_TRUE(save_skill(dir.path(), "Deploy", "Deploy", "Ship again", "Steps"));
    // A new skill whose folder another skill holds is refused, not written over it.
    EXPECT_EQ(save_skill(dir.path(), std::nullopt, "deploy!", "Other", "Steps").error().full_text(),
        "A skill folder named deploy already exists.");

    ASSERT_TRUE(save_skill(dir.path(), "Deploy", "Ship", "Ship", "Steps"));
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "skills" / "deploy"));
    EXPECT_EQ(get(dir.path() / "skills" / "ship" / "run.sh"), "x");

    ASSERT_TRUE(save_skill(dir.path(), std::nullopt, "Deploy", "Ship", "Steps"));
    EXPECT_EQ(save_skill(dir.path(), "Deploy", "Ship", "Ship", "Steps").error().full_text(),
        "A skill named Ship already exists.");
    EXPECT_EQ(save_skill(dir.path(), "Deploy", "ship!", "Ship", "Steps").error().full_text(),
        "A skill folder named ship already exists.");
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "skills" / "deploy" / "SKILL.md"));
}

TEST_F(Skills, Import)
{
    TempDir source;
    put(source.path() / "one" / "SKILL.md", skill_file("One", "1"));
    put(source.path() / "one" / "sub" / "data.txt", "d");
    std::filesystem::create_symlink("/etc/passwd", source.path() / "one" / "link");
    put(source.path() / "two" / "SKILL.md", skill_file("Two", "2"));
    put(source.path() / "three" / "SKILL.md", "no front matter");
    put(source.path() / "loose.txt", "");

    auto imported = import_skills(dir.path(), source.path());
    ASSERT_TRUE(imported) << imported.error().full_text();
    EXPECT_EQ(*imported, (std::vector<std::string> {"One", "three", "Two"}));
    EXPECT_EQ(get(dir.path() / "skills" / "one" / "sub" / "data.txt"), "d");
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "skills" / "one" / "link"));

    auto again = import_skills(dir.path(), source.path());
    ASSERT_FALSE(again);
    EXPECT_EQ(
        again.error().full_text(), "A skill folder named one is already here. Rename one of them first.");

    TempDir single;
    put(single.path() / "Weekly Report" / "SKILL.md", skill_file("Weekly", "w"));
    EXPECT_EQ(QLM_MUST(import_skills(dir.path(), single.path() / "Weekly Report")),
        std::vector<std::string> {"Weekly"});
    EXPECT_EQ(
        import_skills(dir.path(), single.path() / "missing").error().full_text(), "That is not a folder.");
    TempDir empty;
    EXPECT_TRUE(
        import_skills(dir.path(), empty.path()).error().full_text().starts_with("No skill was found there."));
}

TEST_F(Skills, ImportRefusesNamesThatHideWhatTheyAre)
{
    struct Case {
        char const* label;
        std::string inner; // a path inside the second of two skill folders
        bool refused;
    };
    Case const cases[] = {
        {"a plain name", "notes.txt", false},
        {"letters beyond ASCII", "caf\u00e9.txt", false},
        {"a line feed", "a\nb.txt", true},
        {"a tab", "a\tb.txt", true},
        {"an escape", "a\x1b[31mb.txt", true},
        {"a right-to-left override", "x\u202etxt.exe", true},
        {"a left-to-right mark", "a\u200eb.txt", true},
        {"a right-to-left mark", "a\u200fb.txt", true},
        {"an Arabic letter mark", "a\u061cb.txt", true},
        {"a first strong isolate", "a\u2068b.txt", true},
        {"a byte-order mark", "\ufeffa.txt", true},
        {"a line separator", "a\u2028b.txt", true},
        {"a folder's name, one level down", "sub\u202e/data.txt", true},
        {"a file two levels down", "sub/deeper/a\u200fb.txt", true},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir account;
        TempDir source;
        put(source.path() / "first" / "SKILL.md", skill_file("First", "1"));
        put(source.path() / "second" / "SKILL.md", skill_file("Second", "2"));
        put(source.path() / "second" / c.inner, "x");
        auto imported = import_skills(account.path(), source.path());
        if (!c.refused) {
            EXPECT_TRUE(imported) << imported.error().full_text();
            EXPECT_EQ(get(account.path() / "skills" / "second" / c.inner), "x");
            continue;
        }
        ASSERT_FALSE(imported);
        EXPECT_EQ(imported.error().full_text(),
            "The skill folder second holds a file whose name has a control character, a direction mark or a "
            "byte-order mark. Rename it first.");
        EXPECT_FALSE(std::filesystem::exists(account.path() / "skills"))
            << "a refused import copied a folder";
    }
}

// An import claims its folder before it copies: a folder of that name already there, empty or
// not, is never filled with a second skill's files.
TEST_F(Skills, AnImportNeverFillsAFolderThatIsThere)
{
    TempDir source;
    put(source.path() / "plan" / "SKILL.md", skill_file("Plan", "p"));
    put(source.path() / "plan" / "steps.md", "1. Go.");
    for (auto const* before : {"an empty folder", "another skill"}) {
        SCOPED_TRACE(before);
        TempDir account;
        auto const target = account.path() / "skills" / "plan";
        std::filesystem::create_directories(target);
        if (std::string_view(before) == "another skill")
            put(target / "SKILL.md", skill_file("Other", "o"));
        auto const imported = import_skills(account.path(), source.path());
        ASSERT_FALSE(imported);
        EXPECT_EQ(imported.error().full_text(),
            "A skill folder named plan is already here. Rename one of them first.");
        EXPECT_FALSE(std::filesystem::exists(target / "steps.md"))
            << "the import's files went into the folder";
    }
}

// A chat's skill replaces one of its name; an agent's own goes nowhere once the agent is gone.
TEST_F(Skills, AChatsSkillIsWrittenWhereItsScopeSays)
{
    auto const shared_file = write_shared_skill_file(dir.path(), "plan", skill_file("plan", "first"));
    ASSERT_TRUE(shared_file) << shared_file.error().full_text();
    EXPECT_EQ(*shared_file, dir.path() / "skills" / "plan" / "SKILL.md");
    ASSERT_TRUE(write_shared_skill_file(dir.path(), "plan", skill_file("plan", "second")));
    EXPECT_EQ(get(*shared_file), skill_file("plan", "second"));

    put(agent.dir / "agent.toml", "name = \"Maya\"\n");
    auto const own = write_agent_skill_file(agent, "notes", skill_file("notes", "n"));
    ASSERT_TRUE(own) << own.error().full_text();
    EXPECT_EQ(*own, agent.dir / "skills" / "notes" / "SKILL.md");

    std::filesystem::remove_all(agent.dir);
    auto const gone = write_agent_skill_file(agent, "notes", skill_file("notes", "n"));
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().full_text(), "no such agent: maya");
    EXPECT_FALSE(std::filesystem::exists(agent.dir));
    EXPECT_FALSE(write_shared_skill_file(dir.path(), "../outside", "x"));
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "outside"));
}

} // namespace
} // namespace qlm::skills
