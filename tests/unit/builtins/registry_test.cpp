#include "core/builtins/registry.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

namespace qlm::builtins {
namespace {

std::set<std::string> names_where(std::function<bool(ToolDescriptor const&)> const& keep)
{
    std::set<std::string> names;
    for (auto const& tool : registered_tools())
        if (keep(*tool))
            names.insert(tool->name());
    return names;
}

std::set<std::string> of_kind(ToolKind kind)
{
    return names_where([&](ToolDescriptor const& tool) { return tool.kind == kind; });
}

TEST(Registry, TheApprovalGroupsComeOutOfTheDescriptors)
{
    EXPECT_EQ(of_kind(ToolKind::desktop_action),
        (std::set<std::string> {"builtin__desktop__click", "builtin__desktop__move_mouse",
            "builtin__desktop__drag", "builtin__desktop__scroll", "builtin__desktop__type_text",
            "builtin__desktop__key", "builtin__desktop__focus_window"}));
    EXPECT_EQ(of_kind(ToolKind::changes_files),
        (std::set<std::string> {"builtin__files__move_file", "builtin__files__write_file",
            "builtin__files__append_file", "builtin__files__delete_file", "builtin__files__edit_document"}));
    EXPECT_EQ(of_kind(ToolKind::reads),
        (std::set<std::string> {"builtin__time__now", "builtin__skills__load", "builtin__files__search",
            "builtin__files__list_dir", "builtin__files__read_file", "builtin__desktop__screenshot",
            "builtin__desktop__list_windows"}));
    // Every desktop tool but the two that look is an action.
    for (auto const& tool : registered_tools())
        if (tool->group == "desktop") {
            SCOPED_TRACE(tool->name());
            EXPECT_EQ(tool->kind == ToolKind::desktop_action,
                tool->tool != "screenshot" && tool->tool != "list_windows");
        }
    // The RO Zezozo chat's reading tools are the first five that look.
    EXPECT_EQ(names_where([](ToolDescriptor const& tool) { return tool.office && tool.group != "office"; }),
        (std::set<std::string> {"builtin__time__now", "builtin__skills__load", "builtin__files__search",
            "builtin__files__list_dir", "builtin__files__read_file"}));
}

TEST(Registry, TheCatalogueIsTheDescriptorsOfEachGroupInOrder)
{
    struct Group {
        char const* group;
        std::vector<std::string> tools;
    };
    Group const groups[] = {
        {"files",
            {"read_file", "write_file", "append_file", "edit_document", "delete_file", "list_dir", "search",
                "move_file"}},
        {"desktop",
            {"screenshot", "click", "move_mouse", "drag", "scroll", "type_text", "key", "list_windows",
                "focus_window"}},
        {"time", {"now", "calendar_events", "calendar_add"}},
        {"browser", {"read_page", "fetch", "screenshot"}},
        {"email", {"list", "read", "send"}},
        {"shell", {"run"}},
        {"ssh", {"run"}},
        {"memory", {"remember", "remember_team", "search_chats", "read_chat"}},
    };
    BuiltinContext context;
    std::size_t listed = 0;
    for (auto const& group : groups) {
        SCOPED_TRACE(group.group);
        std::vector<std::string> described;
        std::vector<std::string> offered;
        for (auto const& tool : registered_tools())
            if (tool->in_catalogue && tool->group == group.group) {
                described.push_back(tool->tool);
                EXPECT_TRUE(tool->run) << tool->name() << " has no handler";
                EXPECT_EQ(tool->define(&context).name, tool->name());
            }
        for (auto const& def : catalogue(&context, group.group))
            offered.push_back(def.name);
        std::vector<std::string> named;
        for (auto const& tool : group.tools)
            named.push_back(fmt::format("builtin__{}__{}", group.group, tool));
        EXPECT_EQ(described, group.tools);
        EXPECT_EQ(offered, named);
        listed += described.size();
    }
    auto catalogued = names_where([](ToolDescriptor const& tool) { return tool.in_catalogue; });
    EXPECT_EQ(catalogued.size(), listed) << "a group outside the catalogue's";
    // The skill loader is offered with the skills, not with a group.
    auto loader = find_tool("builtin__skills__load");
    ASSERT_TRUE(loader);
    EXPECT_FALSE(loader->in_catalogue);
    EXPECT_EQ(loader->define(nullptr).name, skills_load_tool().name);
}

// The group table is what the catalogue, the grantable groups and the page's words come from.
TEST(Registry, TheGroupTableIsTheOneListOfGroups)
{
    BuiltinContext context;
    config::EmailAccount mail;
    mail.enabled = true;
    context.email = {{"work", mail}};
    std::vector<std::string> granted;
    std::set<std::string> with_tools;
    for (auto const& group : tool_group_table()) {
        SCOPED_TRACE(group.group);
        EXPECT_EQ(find_group(group.group), &group);
        if (group.granted) {
            granted.emplace_back(group.group);
            EXPECT_FALSE(group.name.empty());
            EXPECT_FALSE(group.explain.empty());
        }
        EXPECT_EQ(group.need == GroupNeed::nothing, group.missing.empty());
        if (!group.tools)
            continue;
        with_tools.emplace(group.group);
        std::vector<std::string> listed;
        for (auto const& tool : group.tools())
            listed.push_back(tool.name());
        std::vector<std::string> offered;
        for (auto const& def : catalogue(&context, group.group))
            offered.push_back(def.name);
        EXPECT_FALSE(listed.empty());
        EXPECT_EQ(offered, listed);
    }
    EXPECT_EQ(tool_groups(&context), granted);
    EXPECT_EQ(find_group("Files"), nullptr);
    // Every tool of the catalogue is of a group of the table.
    for (auto const& tool : registered_tools()) {
        if (tool->in_catalogue) {
            EXPECT_TRUE(with_tools.contains(tool->group)) << tool->name();
        }
    }
}

TEST(Registry, EachNameHasOneEntryAndARegisteredOneReplacesIt)
{
    auto const saved = registered_tools();
    std::set<std::string> seen;
    for (auto const& tool : saved)
        EXPECT_TRUE(seen.insert(tool->name()).second) << tool->name() << " twice";

    auto position = [](std::string_view name) {
        auto const tools = registered_tools();
        return std::ranges::find(tools, name, [](SharedDescriptor const& tool) { return tool->name(); })
            - tools.begin();
    };
    auto const before = position("builtin__time__now");
    ToolDescriptor replaced {.group = "time", .tool = "now", .kind = ToolKind::acts};
    replaced.run
        = [](BuiltinContext const*, agents::AgentEntry const&, json::Value const&) -> Result<Output> {
        return Output {"replaced", std::nullopt};
    };
    register_tool(std::move(replaced));
    EXPECT_EQ(position("builtin__time__now"), before);
    EXPECT_EQ(registered_tools().size(), saved.size());
    EXPECT_EQ(QLM_MUST(run_builtin(nullptr, {}, "time", "now", json::Object {})).text, "replaced");

    // A tool that only the chat turn runs has no handler for the executor.
    register_tool({.group = "phone", .tool = "call"});
    EXPECT_TRUE(find_tool("builtin__phone__call"));
    auto unknown = run_builtin(nullptr, {}, "phone", "call", json::Object {});
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().message(), "unknown built-in tool phone/call");
    for (auto name : {"builtin__phone", "builtin__Phone__call", "mcp__phone__call", "builtin__phone__call "})
        EXPECT_FALSE(find_tool(name)) << name;

    restore_tools(saved);
    EXPECT_FALSE(find_tool("builtin__phone__call"));
    EXPECT_NE(QLM_MUST(run_builtin(nullptr, {}, "time", "now", json::Object {})).text, "replaced");
}

} // namespace
} // namespace qlm::builtins
