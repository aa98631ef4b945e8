/*
 * Checks how an agent's tool entries turn into grants, how grants turn into the list of offered
 * tools, how a call finds its tool by name, and which picture files a chat may use. The fixture
 * builds one ToolContext over two scratch folders, and its tests pass it with an agent to
 * list_tools, call_tool or picture_part. Listing comes before calling, because call_tool is given
 * the names that were offered and turns away others. The two Grants tests work on plain values and
 * need no context.
 */
#include "core/tools/tools.hpp"

#include "core/attachments/attachments.hpp"
#include "core/fs/fs.hpp"
#include "core/mcp/mcp.hpp"
#include "tests/support/scratch.hpp"

#include <gtest/gtest.h>

namespace qlm::tools {
namespace {

namespace stdfs = std::filesystem;

// A disabled server keeps its command, so what stops "off" is the flag and not an empty command.
config::McpServerConfig fake_server(bool enabled = true)
{
    config::McpServerConfig server;
    server.command = QLM_FAKE_MCP_STDIO;
    server.enabled = enabled;
    return server;
}

// Leaves the agent's folder unset, so no skills are found and builtin__skills__load stays out of
// its list; skilled() adds the folder.
agents::AgentEntry agent_with(std::vector<std::string> tools)
{
    agents::AgentEntry agent;
    agent.slug = "ada";
    agent.spec.name = "Ada";
    agent.spec.tools = std::move(tools);
    return agent;
}

std::vector<std::string> names(std::vector<ToolDef> const& defs)
{
    std::vector<std::string> out;
    for (auto const& def : defs)
        out.push_back(def.name);
    return out;
}

// Takes the expected names from the catalogue itself, so a new tool in a group changes only the
// fixed totals in ListInExactOrderWithNotes.
std::vector<std::string> group_names(std::string const& group)
{
    return names(builtins::catalogue(nullptr, group));
}

std::vector<std::string> join(std::initializer_list<std::vector<std::string>> parts)
{
    std::vector<std::string> out;
    for (auto const& part : parts)
        out.insert(out.end(), part.begin(), part.end());
    return out;
}

// A data folder with a shared folder and three MCP servers: "fake" and "zeta" run the stub
// server, "off" is disabled.
class TurnTools : public testing::Test {
protected:
    void SetUp() override
    {
        m_shared = m_elsewhere.path() / "shared";
        stdfs::create_directories(m_shared);
        ASSERT_TRUE(fs::write_unshared_file(m_shared / "plan.txt", "the plan"));
        config::AppConfig config;
        config.tools.roots = {m_shared.string()};
        config.mcp = {{"fake", fake_server()}, {"off", fake_server(false)}, {"zeta", fake_server()}};
        config::DataPaths paths {m_data.path() / "accounts" / "a", m_data.path()};
        auto shared_paths = std::make_shared<config::DataPaths const>(paths);
        m_context = tools::build_context(config, {}, shared_paths, paths);
        // Has to match the folder that skilled() spells out, or the skill loader drops out of the
        // lists. It is written after build_context and still found, so skills are looked up when
        // tools are listed or called.
        auto skill = paths.account_dir / "agents" / "sam" / "skills" / "howto" / "SKILL.md";
        stdfs::create_directories(skill.parent_path());
        ASSERT_TRUE(fs::write_unshared_file(skill, "---\nname: howto\ndescription: How.\n---\nDo it well."));
    }

    // An agent whose folder holds a skill of its own; the others have none.
    agents::AgentEntry skilled(std::vector<std::string> tools)
    {
        auto agent = agent_with(std::move(tools));
        agent.slug = "sam";
        agent.dir = m_data.path() / "accounts" / "a" / "agents" / "sam";
        return agent;
    }

    // Declared ahead of m_context, so both scratch folders outlive the context that points into
    // them.
    test_support::TempDir m_data;
    // Outside the data root: no tool reaches inside that.
    test_support::TempDir m_elsewhere;
    stdfs::path m_shared;
    ToolContext m_context;
};

TEST(Grants, EntriesAreReadExactly)
{
    // The expected parts are whole MCP servers, single MCP tools, built-in groups or tools, and
    // the flag for everything. Memory is granted without being asked for and goes last;
    // "-builtin:memory" takes it away even next to "builtin:memory". Under "*" only the flag is
    // set.
    struct Case {
        std::vector<std::string> entries;
        ToolGrants grants;
    } cases[] = {
        {{}, {{}, {}, {"memory"}, false}},
        {{"-builtin:memory"}, {{}, {}, {}, false}},
        {{"builtin:files", "-builtin:memory"}, {{}, {}, {"files"}, false}},
        {{"builtin:memory", "-builtin:memory"}, {{}, {}, {}, false}},
        {{"builtin:memory"}, {{}, {}, {"memory"}, false}},
        {{"*", "-builtin:memory"}, {{}, {}, {}, true}},
        {{"*"}, {{}, {}, {}, true}},
        {{"mcp:"}, {{""}, {}, {"memory"}, false}},
        {{"mcp:notes/find/all", "mcp:a"}, {{"a"}, {{"notes", "find/all"}}, {"memory"}, false}},
        {{"Builtin:files", " builtin:files", "files", "builtin:files/read_file", "skill:x"},
            {{}, {}, {"files/read_file", "memory"}, false}},
        {{"builtin:files", "builtin:files"}, {{}, {}, {"files", "files", "memory"}, false}},
    };
    // "mcp:notes/find/all" splits at its first slash into server notes and tool find/all. Prefixes
    // match exactly, so "Builtin:files", a leading space and a bare "files" grant nothing. Repeats
    // are kept here; list_tools is what lists a group once.
    for (auto const& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.entries));
        EXPECT_EQ(tool_grants(agent_with(c.entries).spec), c.grants);
    }
}

TEST_F(TurnTools, ListInExactOrderWithNotes)
{
    // Entry order does not matter across kinds: the list runs skills, MCP, built-in. builtin:phone
    // and mcp:fake/not_listed give neither a tool nor a note, while a missing or disabled server
    // named here gives a note.
    auto agent = agent_with({"mcp:fake/echo", "builtin:files", "mcp:missing", "mcp:fake/env", "mcp:off",
        "builtin:files", "builtin:phone", "mcp:fake/not_listed"});
    auto list = list_tools(m_context, skilled(agent.spec.tools));
    EXPECT_EQ(names(list.tools),
        join({{"builtin__skills__load", "mcp__fake__echo", "mcp__fake__env"}, group_names("files"),
            group_names("memory")}));
    EXPECT_EQ(list.notes,
        (std::vector<std::string> {
            "MCP server 'missing' is not reachable: no MCP server 'missing' in config",
            "MCP server 'off' is not reachable: MCP server 'off' is disabled",
        }));
    EXPECT_EQ(list.tools[1].description, "The echo tool.");
    EXPECT_EQ(list.tools[3].description,
        "Read a file. Text files come back as they are; Word (.docx), OpenDocument (.odt) and PDF files come "
        "back "
        "as their text. Returns up to 200 KB.");

    // A whole server with one of its tools: every tool, the server visited once.
    auto whole = list_tools(m_context, agent_with({"mcp:zeta", "mcp:zeta/echo", "mcp:zeta"}));
    // Eleven tools of the stub server plus the four memory tools. The three zeta entries overlap
    // and must not add up.
    EXPECT_EQ(whole.tools.size(), 11u + 4u);
    EXPECT_EQ(whole.tools.front().name, "mcp__zeta__echo");
    EXPECT_TRUE(whole.notes.empty());

    // Next to "*" the removal of memory has no effect, and the disabled server leaves no note,
    // although naming it above did.
    auto everything = list_tools(m_context, agent_with({"*", "-builtin:memory"}));
    std::vector<std::string> fake_names, zeta_names;
    for (auto const& def : everything.tools) {
        if (def.name.starts_with("mcp__fake__"))
            fake_names.push_back(def.name);
        if (def.name.starts_with("mcp__zeta__"))
            zeta_names.push_back(def.name);
    }
    EXPECT_EQ(fake_names.size(), 11u);
    EXPECT_EQ(zeta_names.size(), 11u);
    // This agent has no skills, so fake fills places 0 to 10 and zeta starts at 11.
    EXPECT_EQ(everything.tools[11].name, "mcp__zeta__echo");
    EXPECT_TRUE(everything.notes.empty());
    EXPECT_EQ(everything.tools.back().name, "builtin__memory__read_chat");
    // 22 is two servers of 11 tools, the last 4 is memory, and the numbers between are the other
    // built-in tools: 51 in all. Adding a built-in tool changes this sum.
    EXPECT_EQ(everything.tools.size(), 22u + 8 + 9 + 3 + 3 + 1 + 1 + 4);

    EXPECT_TRUE(list_tools(m_context, agent_with({"-builtin:memory"})).tools.empty());
    // The skill loader comes from the agent's folder and not from an entry, so it stays when
    // memory goes.
    EXPECT_EQ(names(list_tools(m_context, skilled({"-builtin:memory"})).tools),
        (std::vector<std::string> {"builtin__skills__load"}));
    EXPECT_EQ(names(list_tools(m_context, agent_with({})).tools), group_names("memory"));
}

TEST_F(TurnTools, CallsAreRouted)
{
    auto agent = skilled({"builtin:files", "mcp:fake"});
    auto offered = names(list_tools(m_context, agent).tools);
    // Added to the offered names by hand, so that these odd names get past the check on what was
    // offered and reach the code that splits them.
    for (std::string extra :
        {"builtin__files", "builtin__", "builtin_x", "builtin__a__b__c", "builtin____read_file", "mcp__notes",
            "mcp____search", "mcp__fake__", "MCP__fake__echo", "mcp__fake__find__all"})
        offered.push_back(extra);
    // After the prefix a name splits at the next double underscore and the rest stays whole:
    // builtin__a__b__c is tool b__c of group a, and builtin____read_file is read_file of an empty
    // group. With nothing left to split, builtin__files is a bad name but mcp__notes an unknown
    // tool.
    struct Case {
        std::string name;
        json::Value input;
        std::string text;
        bool is_error;
    } cases[] = {
        {"builtin__files__read_file", json::Object {{"path", "plan.txt"}}, "the plan", false},
        {"builtin__skills__load", json::Object {{"name", "howto"}},
            "---\nname: howto\ndescription: How.\n---\nDo it well.", false},
        {"builtin__skills__load", json::Object {{"name", "other"}},
            "no skill named 'other' is available to this agent", true},
        {"builtin__files__read_file", json::Object {{"path", "../x"}},
            (m_shared / "../x").string() + " is outside the folders this agent may use: " + m_shared.string(),
            true},
        {"mcp__fake__echo", json::Object {{"message", "hi"}}, "echo: hi", false},
        {"mcp__fake__echo", json::Array {}, "echo: (no arguments)", false},
        {"mcp__fake__is_error", json::Object {}, "it went wrong", true},
        {"mcp__zeta__echo", json::Object {}, "unknown tool: mcp__zeta__echo", true},
        {"builtin__shell__run", json::Object {}, "unknown tool: builtin__shell__run", true},
        {"builtin__files", json::Object {}, "bad tool name builtin__files", true},
        {"builtin__", json::Object {}, "bad tool name builtin__", true},
        {"builtin_x", json::Object {}, "unknown tool: builtin_x", true},
        {"builtin__a__b__c", json::Object {}, "unknown built-in tool a/b__c", true},
        {"builtin____read_file", json::Object {}, "unknown built-in tool /read_file", true},
        {"mcp__notes", json::Object {}, "unknown tool: mcp__notes", true},
        {"MCP__fake__echo", json::Object {}, "unknown tool: MCP__fake__echo", true},
        {"mcp____search", json::Object {}, "MCP server '' unavailable: no MCP server '' in config", true},
        {"mcp__fake__", json::Object {}, "tool call failed: MCP error -32602: Invalid arguments for tool ",
            true},
        {"mcp__fake__find__all", json::Object {},
            "tool call failed: MCP error -32602: Invalid arguments for tool find__all", true},
    };
    // mcp__zeta__echo is refused although zeta is configured, because this agent was not offered
    // it. An array as input reaches echo as no arguments.
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto outcome = call_tool(m_context, agent, offered, c.name, c.input);
        EXPECT_EQ(outcome.text, c.text);
        EXPECT_EQ(outcome.is_error, c.is_error);
    }
    // The PNG signature alone is enough for read_file to hand back a picture path; the file need
    // not decode.
    ASSERT_TRUE(fs::write_unshared_file(m_shared / "p.png", std::string("\x89PNG\r\n\x1a\n", 8)));
    auto picture
        = call_tool(m_context, agent, offered, "builtin__files__read_file", json::Object {{"path", "p.png"}});
    EXPECT_FALSE(picture.is_error);
    EXPECT_EQ(picture.picture, m_shared / "p.png");
}

TEST(Grants, KeepAllowedMcpTools)
{
    std::vector<ToolDef> defs = {{"mcp__s__a", "", {}}, {"mcp__s__b", "", {}}, {"mcp__s__c/d", "", {}}};
    // The result follows the order of defs, not of the grants: c/d is granted before a but comes
    // after it. The grant of a on server t does not count for s.
    auto kept = keep_allowed_mcp_tools(defs, {{"s", "c/d"}, {"t", "a"}, {"s", "a"}}, "s");
    EXPECT_EQ(names(kept), (std::vector<std::string> {"mcp__s__a", "mcp__s__c/d"}));
    EXPECT_TRUE(keep_allowed_mcp_tools(defs, {{"t", "a"}}, "s").empty());
}

} // namespace
} // namespace qlm::tools

namespace qlm::tools {
namespace {

TEST_F(TurnTools, PicturesOnlyFromAllowedPlaces)
{
    constexpr char CHAT[] = "c0ffee00-0000-4000-8000-000000000001";
    auto agent = agent_with({"builtin:files"});
    auto png = std::string("\x89PNG\r\n\x1a\n", 8);
    ASSERT_TRUE(fs::write_unshared_file(m_data.path() / "outside.png", png));
    auto files = attachments::files_dir(m_data.path() / "accounts" / "a", CHAT);
    ASSERT_TRUE(files);
    stdfs::create_directories(*files);
    // These links sit in allowed places and lead out of them, so a check on the written path alone
    // would let them pass; the target has to be resolved.
    stdfs::create_symlink(m_data.path() / "outside.png", *files / "sneaky.png");
    stdfs::create_symlink(m_data.path() / "outside.png", m_shared / "linked.png");
    stdfs::create_directory_symlink(m_data.path(), m_shared / "via");
    // The length 5 keeps the zero byte in the string. Read as text, the ".." cancels "outside.png"
    // with its zero byte and the path ends at x.png in the shared folder, but a system call stops
    // at the zero byte and would open outside.png.
    auto const nul = stdfs::path((m_data.path() / "outside.png").string() + std::string("\0/../", 5))
        / stdfs::relative(m_shared / "x.png", m_data.path());
    for (auto const& path :
        {m_data.path() / "outside.png", *files / "sneaky.png", m_shared / ".." / "outside.png",
            m_shared / "linked.png", m_shared / "via" / "outside.png", nul}) {
        SCOPED_TRACE(path.string());
        auto part = picture_part(m_context, agent, CHAT, path);
        ASSERT_FALSE(part);
        // The message quotes the path as passed in, not the resolved one.
        EXPECT_EQ(
            part.error().message(), path.string() + " is outside the shared folders and this chat's files");
    }
    // Inside, a file that is no real picture gets the picture library's text.
    ASSERT_TRUE(fs::write_unshared_file(*files / "bad.png", png));
    auto bad = picture_part(m_context, agent, CHAT, *files / "bad.png");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message().find("outside"), std::string::npos);
    EXPECT_FALSE(picture_part(m_context, agent, "../a", *files / "bad.png"));

    // A shared folder that holds the data root reaches this chat's files and nothing else of it.
    config::AppConfig config;
    config.tools.roots = {m_data.path().parent_path().string()};
    config::DataPaths paths {m_data.path() / "accounts" / "a", m_data.path()};
    auto wide = tools::build_context(config, {}, std::make_shared<config::DataPaths const>(paths), paths);
    // By its path the file now lies under a shared folder, and it is still refused for being in
    // the data root.
    auto inside = picture_part(wide, agent, CHAT, m_data.path() / "outside.png");
    ASSERT_FALSE(inside);
    EXPECT_EQ(inside.error().message(),
        (m_data.path() / "outside.png").string() + " is outside the shared folders and this chat's files");
    EXPECT_EQ(picture_part(wide, agent, CHAT, *files / "bad.png").error().message(), bad.error().message());
}

} // namespace
} // namespace qlm::tools
