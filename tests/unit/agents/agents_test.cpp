/*
 * Runs the agent functions against files in a scratch directory: loading, listing, saving, guarded
 * edits, prompts, memory, avatars, model rules and the tools of an agent that directs others. A
 * test builds an Account, seeds agents under account_dir/agents, calls the library and compares
 * both the answer and what is left on disk. Seeding goes through raw agent.toml text where parsing
 * matters, and through save_spec where the full set of files is wanted. Tables of cases share one
 * loop, and SCOPED_TRACE tells which row failed.
 */
#include "core/agents/agents.hpp"

#include "core/codec/codec.hpp"
#include "core/json/json.hpp"
#include "tests/support/file_size_limit.hpp"
#include "tests/support/scratch.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <set>

namespace qlm::agents {
namespace {

using test_support::get;
using test_support::put;
using test_support::TempDir;

// Both data paths point at the one scratch directory. The member order matters: paths is
// initialised from dir, so dir has to be declared first.
struct Account {
    TempDir dir;
    config::DataPaths paths {dir.path(), dir.path()};

    // Joins the slug as it is, without the cleaning a save does, so callers pass the final folder
    // name: "sales-desk-eu", not "Sales Desk (EU)".
    std::filesystem::path folder(std::string const& slug) const
    {
        return paths.account_dir / "agents" / slug;
    }
    // Writes agent.toml alone and goes round save_spec, so the text may be invalid and there is no
    // prompt.md or memory.md beside it.
    void agent(std::string const& slug, std::string const& toml) const
    {
        put(folder(slug) / "agent.toml", toml);
    }
};

// Every field but the name and role stays at its default, so comparing whole specs also shows a
// field that a load or a save changed by mistake.
config::AgentSpec spec(std::string name, std::string role = "")
{
    config::AgentSpec spec;
    spec.name = std::move(name);
    spec.role = std::move(role);
    return spec;
}

TEST(Agents, NameAloneLoadsWithTheDefaults)
{
    Account account;
    account.agent("maya", "name = \"Maya\"\n");
    // Asked for in capitals, the agent comes back with the slug and folder in lower case, whatever
    // the caller typed.
    auto entry = load_spec(account.paths, "MAYA");
    ASSERT_TRUE(entry) << entry.error().full_text();
    EXPECT_EQ(entry->slug, "maya");
    EXPECT_EQ(entry->dir, account.folder("maya"));
    EXPECT_EQ(entry->spec, spec("Maya"));
    EXPECT_FALSE(entry->spec.can_write_team_memory);
    EXPECT_TRUE(entry->spec.can_read_team_memory);
    EXPECT_FALSE(entry->has_avatar);
    // Without an avatar the key is missing from the JSON altogether; it is not written as null.
    EXPECT_EQ(QLM_MUST(codec::to_json(*entry)).find("avatar_v"), std::string::npos);
}

// The whole text is compared, so the order of the keys counts too. Unset settings come in two
// kinds: default_model, locality and voice are written as null, while home, folders, desktop_mode,
// office and avatar_v are left out.
TEST(Agents, EntryJsonLeavesOutTheSettingsThatHoldNothing)
{
    AgentEntry entry;
    entry.slug = "maya";
    entry.spec = spec("Maya", "Writer");
    entry.dir = "/d/agents/maya";
    // The expected text is cut where optional keys go in: home and folders between head and
    // middle, desktop_mode and office between middle and tail. avatar_v follows has_avatar, so the
    // second check spells out its own ending.
    std::string const head = R"({"slug":"maya","spec":{"name":"Maya","role":"Writer","default_model":null,)"
                             R"("allowed_models":[],"locality":null,)";
    std::string const middle = R"("tools":[],"can_write_team_memory":false,"can_read_team_memory":true,)"
                               R"("voice":null,"directs":[],"summary":"")";
    std::string const tail = R"(},"dir":"/d/agents/maya","has_avatar":false})";
    EXPECT_EQ(QLM_MUST(codec::to_json(entry)), head + middle + tail);

    entry.spec.home = "n1";
    // Sets the optional to an empty list, which is written as "folders":[]. An empty list and no
    // list are different values here.
    entry.spec.folders.emplace();
    entry.spec.desktop_mode = "m";
    entry.spec.office = "o";
    entry.has_avatar = true;
    entry.avatar_v = 7;
    EXPECT_EQ(QLM_MUST(codec::to_json(entry)),
        head + R"("home":"n1","folders":[],)" + middle + R"(,"desktop_mode":"m","office":"o")"
            + R"(},"dir":"/d/agents/maya","has_avatar":true,"avatar_v":7})");
}

TEST(Agents, LoadRefusals)
{
    Account account;
    // This is valid TOML but has no name, which is enough to make the load fail.
    account.agent("broken", "role = \"x\"\n");
    struct Case {
        char const* slug;
        char const* error;
    };
    // The message shows the slug after cleaning, not the text passed in. Nothing of "../.."
    // survives as a slug, so its message ends after the colon just as the one for an empty slug
    // does.
    Case const cases[] = {
        {"ghost", "no such agent: ghost"},
        {"", "no such agent: "},
        {"../..", "no such agent: "},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.slug);
        auto entry = load_spec(account.paths, c.slug);
        ASSERT_FALSE(entry);
        EXPECT_EQ(entry.error().full_text(), c.error);
    }
    EXPECT_FALSE(load_spec(account.paths, "broken"));

    // A table header whose key cannot be read is the file's error, with its place.
    account.agent("dot", "name = \"Dot\"\n[.]\n");
    auto dot = load_spec(account.paths, "dot");
    ASSERT_FALSE(dot);
    EXPECT_TRUE(dot.error().full_text().starts_with("TOML parse error at line 2, column 2\n"))
        << dot.error().full_text();
}

TEST(Agents, ListingInByteOrderPassesOverBrokenOnes)
{
    Account account;
    // Seeded out of order on purpose. In byte order a capital Z (0x5A) comes before a small a
    // (0x61), so Zeta is listed first; an order that ignored letter case would put it last.
    for (auto const* slug : {"beta", "alpha", "Zeta"})
        account.agent(slug, std::string("name = \"") + slug + "\"\n");
    account.agent("broken", "role = \"no name\"\n");
    // Table headers whose key cannot be read.
    std::pair<char const*, char const*> const unreadable[]
        = {{"dot", "[.]"}, {"cut", "["}, {"sign", "[!]"}, {"dots", "[..]"}};
    // Each of these files starts with a good name, so the header is the one thing that can keep it
    // off the list.
    for (auto const& [slug, header] : unreadable)
        account.agent(slug, std::string("name = \"Header\"\n") + header + "\n");
    // A folder without an agent.toml and a plain file among the folders are passed over too, and
    // neither makes the listing fail.
    std::filesystem::create_directories(account.folder("empty"));
    put(account.paths.account_dir / "agents" / "file.txt", "");
    auto agents = list_agents(account.paths);
    ASSERT_TRUE(agents) << agents.error().full_text();
    std::vector<std::string> slugs;
    for (auto const& agent : *agents)
        slugs.push_back(agent.slug);
    EXPECT_EQ(slugs, (std::vector<std::string> {"Zeta", "alpha", "beta"}));

    TempDir bare;
    // The account directory does not exist here. That counts as having no agents, not as an error.
    auto none = list_agents({bare.path() / "nothing", bare.path()});
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
}

TEST(Agents, SaveWritesTheFolder)
{
    Account account;
    // The name given is turned into a slug: letters go to lower case, the space and bracket
    // between "Desk" and "EU" become a single dash, and the closing bracket leaves no dash at the
    // end.
    auto saved = save_spec(account.paths, "Sales Desk (EU)", spec("Maya", "Assistant"));
    ASSERT_TRUE(saved) << saved.error().full_text();
    auto folder = account.folder("sales-desk-eu");
    EXPECT_EQ(saved->dir, folder);
    // With no prompt passed, the first save writes a starter prompt from the name and role,
    // together with an empty memory.
    EXPECT_EQ(get(folder / "prompt.md"), "You are Maya, Assistant.\n");
    EXPECT_EQ(get(folder / "memory.md"), "");
    EXPECT_EQ(get(folder / "agent.toml").find("home"), std::string::npos);
    EXPECT_EQ(QLM_MUST(load_spec(account.paths, "sales-desk-eu")).spec, spec("Maya", "Assistant"));

    // Gives the memory some content, so the two saves below can be seen to leave it alone.
    put(folder / "memory.md", "likes tea\n");
    // Changing the role does not rebuild a prompt that is already there: it still says Assistant
    // after the role became Buyer. Passing a prompt replaces it, and the text is stored as given,
    // with no newline added.
    ASSERT_TRUE(save_spec(account.paths, "sales-desk-eu", spec("Maya", "Buyer")));
    EXPECT_EQ(get(folder / "prompt.md"), "You are Maya, Assistant.\n");
    ASSERT_TRUE(save_spec(account.paths, "sales-desk-eu", spec("Maya", "Buyer"), "Be brief."));
    EXPECT_EQ(get(folder / "prompt.md"), "Be brief.");
    EXPECT_EQ(get(folder / "memory.md"), "likes tea\n");
    // Nothing but the files themselves is left in the folder.
    EXPECT_EQ(
        test_support::names_in(folder), (std::set<std::string> {"agent.toml", "memory.md", "prompt.md"}));

    // Neither text leaves anything to name a folder with. Without the refusal, an empty slug would
    // make the agents folder itself the target.
    for (auto const* slug : {"", "!!!"}) {
        SCOPED_TRACE(slug);
        auto refused = save_spec(account.paths, slug, spec("X"));
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().full_text(), "agent slug is empty");
    }
}

// On a full disk a new agent leaves no empty folder; an existing one keeps its folder and files.
TEST(Agents, AFailedSaveLeavesNoNewFolder)
{
    Account account;
    ASSERT_TRUE(save_spec(account.paths, "kept", spec("Kept")));
    // Four times the limit set below, so this prompt cannot be written in full under it.
    auto const prompt = std::string(4096, 'p');
    {
        // The limit is kept to this block, so the checks after it look at the folders with writing
        // back to normal.
        test_support::FileSizeLimit full(1024);
        auto refused = save_spec(account.paths, "sales-bot", spec("Sales Bot"), prompt);
        ASSERT_FALSE(refused);
        EXPECT_FALSE(save_spec(account.paths, "kept", spec("Kept"), prompt));
    }
    EXPECT_FALSE(std::filesystem::exists(account.folder("sales-bot")));
    EXPECT_TRUE(std::filesystem::exists(account.folder("kept") / "agent.toml"));
    // An empty role leaves the comma and full stop standing, so this is still the starter text
    // from the first save and no part of the long prompt.
    EXPECT_EQ(get(account.folder("kept") / "prompt.md"), "You are Kept, .\n");
}

// The slug a save is given is a folder name under agents/ and never more: outside text that would
// lead elsewhere is made a plain name first.
TEST(Agents, ASaveStaysInsideTheAgentsFolder)
{
    Account account;
    // A climb, an absolute path, and a climb behind a harmless start. The absolute one matters
    // because joining it to a std::filesystem path replaces the left side completely. All three
    // saves succeed under a cleaned name.
    for (auto const* slug : {"../outside", "/outside", "agents/../../outside"}) {
        SCOPED_TRACE(slug);
        auto saved = save_spec(account.paths, slug, spec("Out"));
        ASSERT_TRUE(saved) << saved.error().full_text();
        EXPECT_EQ(saved->dir.parent_path(), account.paths.account_dir / "agents");
    }
    // Joined to the agents folder, "../outside" would land in account_dir; joined to account_dir,
    // it would land one level higher. Both places are looked at.
    EXPECT_FALSE(std::filesystem::exists(account.paths.account_dir / "outside"));
    EXPECT_FALSE(std::filesystem::exists(account.paths.account_dir.parent_path() / "outside"));
}

// A create or an edit looks for the name and the slug and writes in one step: what it answers is
// what the folder holds then.
TEST(Agents, CreatesAndEditsAreRefusedANameOrSlugThatIsTaken)
{
    struct Case {
        char const* label;
        // A taken name or slug is one of the values of Saved, not an error. The Result therefore
        // succeeds on a refusal, and callers must look at which alternative it holds.
        std::function<Result<Saved>(config::DataPaths const&)> save;
        // The slug of the agent saved, or the refusal: "name: {name} of {slug}" or "slug".
        std::string outcome;
    };
    // Builds an edit callback that ignores the stored spec and answers with the wanted one. The
    // capture is by copy because the spec passed in is a temporary that is gone before the
    // callback runs.
    auto const made = [](config::AgentSpec const& wanted) { return [=](auto const&) { return wanted; }; };
    // Names are compared trimmed and without letter case, so "  mAYA " meets Maya, and the refusal
    // reports the name as stored. Creating "maya" with the name Tom clashes on both counts and
    // gets the name refusal, which fixes the order of the two checks.
    Case const cases[] = {
        {"a new name under a new slug",
            [](auto const& paths) { return create_agent(paths, "Ann Lee", spec("Ann"), std::nullopt); },
            "ann-lee"},
        {"a name another agent has, spaces and letter case aside",
            [](auto const& paths) { return create_agent(paths, "bob", spec("  mAYA "), std::nullopt); },
            "name: Maya of maya"},
        {"a slug another agent has",
            [](auto const& paths) { return create_agent(paths, "MAYA", spec("Someone"), std::nullopt); },
            "slug"},
        {"the name looked at before the slug",
            [](auto const& paths) { return create_agent(paths, "maya", spec("Tom"), std::nullopt); },
            "name: Tom of tom"},
        {"an edit keeping its own name",
            [&](auto const& paths) { return edit_agent(paths, "maya", made(spec("MAYA", "Boss"))); }, "maya"},
        {"an edit taking another's name",
            [&](auto const& paths) { return edit_agent(paths, "tom", made(spec("maya"))); },
            "name: Maya of maya"},
        {"an edit of a slug with no agent makes it",
            [&](auto const& paths) { return edit_agent(paths, "new", made(spec("New"))); }, "new"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        // Each case gets a fresh account holding maya and tom, so a save in one row cannot change
        // the outcome of the next.
        Account account;
        ASSERT_TRUE(save_spec(account.paths, "maya", spec("Maya")));
        ASSERT_TRUE(save_spec(account.paths, "tom", spec("Tom")));
        auto const before = test_support::names_in(account.paths.account_dir / "agents");
        auto const saved = c.save(account.paths);
        ASSERT_TRUE(saved) << saved.error().full_text();
        std::string outcome;
        if (auto const* taken = std::get_if<NameTaken>(&*saved))
            outcome = "name: " + taken->name + " of " + taken->slug;
        else if (std::holds_alternative<SlugTaken>(*saved))
            outcome = "slug";
        else
            outcome = std::get<AgentEntry>(*saved).slug;
        EXPECT_EQ(outcome, c.outcome);
        // The list of names shows that no folder was added, but not that a file was rewritten, so
        // maya's spec is loaded and compared as well.
        if (!std::holds_alternative<AgentEntry>(*saved)) {
            EXPECT_EQ(test_support::names_in(account.paths.account_dir / "agents"), before)
                << "a refused save wrote";
            EXPECT_EQ(QLM_MUST(load_spec(account.paths, "maya")).spec, spec("Maya"));
        }
    }
}

// What a save keeps of the stored spec is decided on the spec as it is stored when the agent's lock
// is held; a spec it cannot read is never written over.
TEST(Agents, ASaveShapesTheStoredSpecAndNeverWritesOverOneItCannotRead)
{
    Account account;
    auto stored = spec("Maya", "Writer");
    stored.tools = {"skill:plan"};
    ASSERT_TRUE(save_spec(account.paths, "maya", stored));
    std::optional<config::AgentSpec> seen;
    // The callback receives the stored spec and returns the one to write. It starts from a copy,
    // which is how the tools it does not mention survive. Reading *current without a check is fine
    // here because maya was saved just above.
    auto const renamed
        = write_agent(account.paths, "maya", [&](std::optional<config::AgentSpec> const& current) {
              seen = current;
              auto spec = *current;
              spec.role = "Editor";
              return spec;
          });
    ASSERT_TRUE(renamed) << renamed.error().full_text();
    EXPECT_EQ(seen, stored);
    EXPECT_EQ(renamed->spec.tools, stored.tools) << "the stored grant is lost";
    EXPECT_EQ(renamed->spec.role, "Editor");

    // Starts out holding a value, so finding it empty afterwards proves that the callback ran and
    // was given no spec.
    std::optional<config::AgentSpec> fresh = spec("x");
    ASSERT_TRUE(write_agent(account.paths, "ann", [&](std::optional<config::AgentSpec> const& current) {
        fresh = current;
        return spec("Ann");
    }));
    EXPECT_EQ(fresh, std::nullopt) << "a new agent has no stored spec";

    // The array is not closed, so the stored spec no longer parses. The same bytes are expected
    // after each attempt below.
    put(account.folder("maya") / "agent.toml", "name = [\n");
    struct Case {
        char const* label;
        std::function<bool()> save;
    };
    // save_spec brings a complete spec and needs nothing from the old one, yet it is refused just
    // as the two that build on the stored spec are.
    Case const cases[] = {
        {"a whole save", [&] { return save_spec(account.paths, "maya", spec("Maya")).has_value(); }},
        {"an edit",
            [&] {
                return edit_agent(account.paths, "maya", [](auto const&) {
                    return spec("Maya");
                }).has_value();
            }},
        {"a grant",
            [&] { return update_spec(account.paths, "maya", [](auto&) { return true; }).has_value(); }},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_FALSE(c.save());
        EXPECT_EQ(get(account.folder("maya") / "agent.toml"), "name = [\n");
    }
}

// Every write to one agent's folder is refused once the agent is gone, and makes nothing.
TEST(Agents, WritesToAnAgentThatIsGoneMakeNothing)
{
    Account account;
    // The entry outlives its folder. remember takes this entry instead of a slug, so it has to
    // notice for itself that the agent is gone.
    auto const maya = QLM_MUST(save_spec(account.paths, "maya", spec("Maya")));
    std::filesystem::remove_all(maya.dir);
    // Generic because the calls return different result types. A success becomes an empty string,
    // which then fails the comparison with the expected message.
    auto const error_of
        = [](auto const& result) { return result ? std::string() : result.error().full_text(); };
    struct Case {
        char const* label;
        std::function<std::string()> write;
    };
    // save_spec and edit_agent are not in this table: given a slug with no agent, they make one.
    Case const cases[] = {
        {"the prompt", [&] { return error_of(write_prompt(account.paths, "maya", "Be brief.")); }},
        {"a line of memory", [&] { return error_of(remember(maya, "likes tea")); }},
        {"a block of memory",
            [&] { return error_of(append_memory(account.paths, "maya", "\n## From Tom\n")); }},
        {"a blank memory filled",
            [&] { return error_of(fill_blank_memory(account.paths, "maya", "# Imported\n")); }},
        {"the avatar", [&] { return error_of(set_avatar(account.paths, "maya", "png", "picture")); }},
        {"a file of the folder",
            [&] { return error_of(write_agent_file(account.paths, "maya", "avatar.jpg", "x")); }},
        {"a grant", [&] { return error_of(update_spec(account.paths, "maya", [](auto&) { return true; })); }},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(c.write(), "no such agent: maya");
        // A write that created missing parent folders would bring the agent back as a folder
        // without an agent.toml.
        EXPECT_FALSE(std::filesystem::exists(maya.dir));
    }
}

TEST(Agents, ABlankMemoryIsFilledAndAnyOtherKept)
{
    struct Case {
        char const* label;
        // Empty means there is no memory.md at all, as opposed to a file with nothing in it.
        std::optional<std::string> memory;
        bool fills;
    };
    // The bytes FF and FE do not occur in UTF-8. A memory that cannot be read as text is treated
    // as content to keep, not as blank, so it is not overwritten.
    Case const cases[] = {
        {"missing", std::nullopt, true},
        {"empty", "", true},
        {"white space only", " \n\t\n", true},
        {"a line", "- likes tea\n", false},
        {"not UTF-8 text", std::string("\xff\xfe", 2), false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        Account account;
        ASSERT_TRUE(save_spec(account.paths, "maya", spec("Maya")));
        auto const file = account.folder("maya") / "memory.md";
        // save_spec has already made an empty memory.md; unless it is removed, the "missing" row
        // would test the same thing as the "empty" one.
        std::filesystem::remove(file);
        if (c.memory)
            put(file, *c.memory);
        // Leaving a memory alone is a success that holds false, so both the result and the value
        // in it have to be checked.
        auto const filled = fill_blank_memory(account.paths, "maya", "# Imported\n");
        ASSERT_TRUE(filled) << filled.error().full_text();
        EXPECT_EQ(*filled, c.fills);
        // The memory is read through the optional just for rows that do not fill, and those rows
        // all have one; the row without a memory takes the other branch.
        EXPECT_EQ(get(file), c.fills ? std::string("# Imported\n") : *c.memory);
    }
}

TEST(Agents, AnAvatarReplacesEveryOtherOne)
{
    Account account;
    auto const maya = QLM_MUST(save_spec(account.paths, "maya", spec("Maya")));
    // The file name depends on the picture's type, so writing avatar.jpg would not replace any of
    // these by itself. A leftover avatar.png would even win over the new picture, as it comes
    // earlier in the order avatar_file uses.
    for (auto const* name : {"avatar.png", "avatar.jpeg", "avatar.svg"})
        put(maya.dir / name, name);
    ASSERT_TRUE(set_avatar(account.paths, "maya", "jpg", "new"));
    EXPECT_EQ(test_support::names_in(maya.dir),
        (std::set<std::string> {"agent.toml", "avatar.jpg", "memory.md", "prompt.md"}));
    EXPECT_EQ(get(maya.dir / "avatar.jpg"), "new");
    // The name must stay inside the agent's folder. A path that climbs out is refused here, not
    // cleaned into a plain name as a slug is when saving.
    EXPECT_FALSE(write_agent_file(account.paths, "maya", "../elsewhere", "x"));
    EXPECT_FALSE(std::filesystem::exists(account.folder("elsewhere")));
}

TEST(Agents, PromptWithMemory)
{
    Account account;
    account.agent("maya", "name = \"Maya\"\n");
    account.agent("solo", "name = \"Solo\"\ncan_read_team_memory = false\n");
    auto maya = QLM_MUST(load_spec(account.paths, "maya"));
    auto solo = QLM_MUST(load_spec(account.paths, "solo"));
    // Passed in by the caller: prompt_with_memory gets the team's text as an argument, and the
    // agent's can_read_team_memory decides whether it is used.
    std::optional<std::string> const team = "- [Ann] the office is closed\n";

    struct Case {
        char const* name;
        AgentEntry const* agent;
        char const* prompt; // none: no prompt.md
        char const* memory;
        std::optional<std::string> team;
        char const* expected;
    };
    // Each block brings two newlines and a heading, and the text before it is not trimmed. With
    // memory "tea\n" and team text, the newline after "tea" plus the two of the next block give
    // three in a row. A blank text adds no heading.
    Case const cases[] = {
        {"prompt alone", &maya, "Hi.", nullptr, std::nullopt, "Hi."},
        {"blank memory adds nothing", &maya, "Hi.", "\n \n\t", std::nullopt, "Hi."},
        {"memory after an empty prompt", &maya, nullptr, "tea\n", std::nullopt,
            "\n\n# Your memory (persists across chats)\ntea\n"},
        {"memory and team memory", &maya, "Hi.", "tea\n", team,
            "Hi.\n\n# Your memory (persists across chats)\ntea\n\n\n# Team memory (shared)\n- [Ann] the "
            "office is "
            "closed\n"},
        {"blank team memory", &maya, "Hi.", nullptr, std::string(" \n"), "Hi."},
        {"agent that may not read it", &solo, "Hi.", nullptr, team, "Hi."},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // The two entries are shared by all rows, so files from the row before must go first.
        // Removing a file that is not there is no error.
        std::filesystem::remove(c.agent->dir / "prompt.md");
        std::filesystem::remove(c.agent->dir / "memory.md");
        if (c.prompt)
            put(c.agent->dir / "prompt.md", c.prompt);
        if (c.memory)
            put(c.agent->dir / "memory.md", c.memory);
        // The entries were loaded before these files were written, so the texts must come from the
        // folder at the time of the call and not from the entry.
        EXPECT_EQ(prompt_with_memory(*c.agent, c.team), c.expected);
    }
}

TEST(Agents, RememberAppendsTrimmedLines)
{
    Account account;
    auto maya = QLM_MUST(save_spec(account.paths, "maya", spec("Maya")));
    // Blanks and newlines at the end are cut and one newline is added, so each call makes exactly
    // one line whether or not the text ended with its own.
    ASSERT_TRUE(remember(maya, "likes tea  \n"));
    ASSERT_TRUE(remember(maya, "lives in Oslo"));
    EXPECT_EQ(read_memory(maya), "likes tea\nlives in Oslo\n");

    auto refused = remember_team(account.paths, maya, "x");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().full_text(), "agent maya may not write team memory");
    // The refused write did not create the team file either; with no file there is nothing to
    // read, which differs from an empty text.
    EXPECT_FALSE(read_team_memory(account.paths.account_dir));

    // Set on the entry in memory and not saved, which is enough: the permission is taken from the
    // entry that is passed in.
    maya.spec.can_write_team_memory = true;
    ASSERT_TRUE(remember_team(account.paths, maya, "the office is closed \n"));
    // Lines in the shared memory carry the name of the agent that wrote them, unlike those in an
    // agent's own memory.
    EXPECT_EQ(read_team_memory(account.paths.account_dir), "- [Maya] the office is closed\n");
}

TEST(Agents, AllowedModels)
{
    struct Case {
        std::vector<std::string> allowed;
        char const* ref;
        bool allows;
    };
    Case const cases[] = {
        {{}, "anything/at-all", true},
        {{"anthropic/*"}, "anthropic/claude-sonnet-4-5", true},
        {{"anthropic/*"}, "openai/gpt-4o", false},
        {{"*"}, "openai/gpt-4o", false},
        {{"*"}, "*", true},
        {{"/*"}, "/x", true},
        {{"openai/gpt-4o"}, "openai/gpt-4o-mini", false},
        {{"x/y", "openai/gpt-4o"}, "openai/gpt-4o", true},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.ref);
        config::AgentSpec spec;
        spec.allowed_models = c.allowed;
        EXPECT_EQ(allows_model(spec, c.ref), c.allows);
    }
}

TEST(Agents, AvatarTakesTheFirstNameInOrder)
{
    Account account;
    account.agent("maya", "name = \"Maya\"\n");
    put(account.folder("maya") / "avatar.jpg", "j");
    EXPECT_EQ(avatar_file(account.folder("maya")), account.folder("maya") / "avatar.jpg");
    // The png is added later and still wins: the choice follows a fixed order of names, not the
    // order in which files appeared.
    put(account.folder("maya") / "avatar.png", "p");
    EXPECT_EQ(avatar_file(account.folder("maya")), account.folder("maya") / "avatar.png");
    auto entry = QLM_MUST(load_spec(account.paths, "maya"));
    EXPECT_TRUE(entry.has_avatar);
    EXPECT_TRUE(entry.avatar_v.has_value());
    // An avatar dated at the epoch has no version: avatar_v is left out, not 0.
    std::filesystem::last_write_time(account.folder("maya") / "avatar.png",
        std::chrono::file_clock::from_sys(std::chrono::sys_time<std::chrono::seconds>()));
    // has_avatar and avatar_v can disagree: the picture is there, but no version is given for it.
    // Code that reads an entry must not take a missing version to mean a missing avatar.
    auto undated = QLM_MUST(load_spec(account.paths, "maya"));
    EXPECT_TRUE(undated.has_avatar);
    EXPECT_FALSE(undated.avatar_v.has_value());
    EXPECT_EQ(QLM_MUST(codec::to_json(undated)).find("avatar_v"), std::string::npos);
}

TEST(Agents, LoadedAgentsPassOverMissingOnes)
{
    Account account;
    account.agent("a", "name = \"A\"\n");
    account.agent("b", "name = \"B\"\n");
    // The first agent is passed apart from the rest and comes out first, then the others in the
    // order given, without sorting. The ghost is skipped inside next(), so it does not end the
    // loop early.
    auto agents = next_loaded_agent(account.paths, "b", {"ghost", "a"});
    std::vector<std::string> slugs;
    while (auto agent = agents.next())
        slugs.push_back(agent->slug);
    EXPECT_EQ(slugs, (std::vector<std::string> {"b", "a"}));
}

TEST(Team, ToolsOfAnAgentThatDirectsOthers)
{
    Account account;
    account.agent("scout", "name = \"Scout\"\nrole = \"Research\"\n");
    account.agent("ed", "name = \"Ed\"\nrole = \"Editor\"\nsummary = \"Edits copy\"\n");
    // The lead has no folder on disk. team_tools takes it from this entry and loads the agents it
    // directs from their files.
    AgentEntry lead;
    lead.slug = "lead";
    lead.spec = spec("Lead");
    // An agent that directs nobody gets no team tools at all.
    EXPECT_TRUE(team::team_tools(account.paths, lead).empty());

    // The ghost does not load and is left out of the text; the other two keep the order they have
    // here.
    lead.spec.directs = {"scout", "ghost", "ed"};
    auto tools = team::team_tools(account.paths, lead);
    ASSERT_EQ(tools.size(), 2U);
    EXPECT_EQ(tools[0].name, "builtin__team__delegate");
    // The brackets hold the summary when there is one and the role otherwise: Scout has just a
    // role, while Ed's summary is preferred to his role Editor.
    EXPECT_TRUE(tools[0].description.ends_with(
        "Agents you direct: scout \u2014 Scout (Research); ed \u2014 Ed (Edits copy)"));
    // Compared as text, with the keys in alphabetical order at each level. The context is not in
    // the required list, so a call may leave it out.
    EXPECT_EQ(json::to_string(tools[0].input_schema),
        R"({"properties":{"agent":{"description":"agent slug","type":"string"},"context":{"description":"optional )"
        R"(background they need","type":"string"},"task":{"type":"string"}},"required":["agent","task"],"type":"object"})");
    EXPECT_EQ(tools[1].name, "builtin__team__continue");
    EXPECT_EQ(json::to_string(tools[1].input_schema),
        R"({"properties":{"chat_id":{"type":"string"},"message":{"type":"string"}},"required":["chat_id","message"],"type":"object"})");

    // A summary of blanks gives way to the role; agents that do not load leave an empty directory.
    account.agent("blank", "name = \"Blank\"\nrole = \"Porter\"\nsummary = \"  \"\n");
    lead.spec.directs = {"blank"};
    EXPECT_TRUE(team::team_tools(account.paths, lead)[0].description.ends_with(
        "Agents you direct: blank \u2014 Blank (Porter)"));
    lead.spec.directs = {"ghost"};
    // What counts is that directs is not empty, not that any of its agents load: both tools are
    // still offered, and the description ends in an empty list.
    tools = team::team_tools(account.paths, lead);
    ASSERT_EQ(tools.size(), 2U);
    EXPECT_TRUE(tools[0].description.ends_with("they do not see this chat. Agents you direct: "));
}

} // namespace
} // namespace qlm::agents
