#pragma once

#include "core/builtins/builtins.hpp"

#include <any>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// One descriptor for each tool the node offers under a "builtin__" name: its group and tool words,
// its definition, what the person's leave for a call of it depends on, whether the RO Zezozo chat
// may use it, and its handler. The catalogue, the tool list of a turn, the approvals and the
// routing of a call all read these entries, so a tool is added by registering one: the node's own
// here (own_tools), those the chat turn offers or runs by the module that has them
// (engine::register_turn_tool).
namespace qlm::builtins {

// What the person's leave for a call depends on.
enum class ToolKind {
    // Only looks: it runs without asking in the mirror of a chat shared with other people.
    reads,
    // Changes files on this computer: asked about once for a chat relayed from another computer.
    changes_files,
    // Acts on the screen, mouse or keyboard: asked about unless the agent's desktop mode is "free".
    desktop_action,
    // Only talks to the person (the question cards): never asked about.
    asks_person,
    // Anything else: asked about in the mirror of a shared chat.
    acts,
};

// Runs one call on the built-in part of the tool context (none outside a node).
using ToolHandler = std::function<Result<Output>(
    BuiltinContext const* context, agents::AgentEntry const& agent, json::Value const& input)>;

struct ToolDescriptor {
    std::string group;
    std::string tool;
    ToolKind kind = ToolKind::acts;
    // The RO Zezozo chat offers it and lets it run: there, agents only read and show things.
    bool office = false;
    // A round that calls it is the turn's last: the question card waits for the person's answer.
    bool ends_turn = false;
    // Offered with its group's catalogue where the agent may use the group; otherwise whoever
    // registers it offers it under a rule of its own.
    bool in_catalogue = false;
    // The description and schema the model reads (the mail tools name the context's accounts).
    std::function<ToolDef(BuiltinContext const* context)> define {};
    // The executor's handler; none for a tool that the chat turn runs itself.
    ToolHandler run {};
    // For a tool that the chat turn offers or runs itself, the turn's own rule and handler
    // (engine::TurnTool), whose types only the turn knows.
    std::any turn {};

    // "builtin__{group}__{tool}"
    std::string name() const;
};

using SharedDescriptor = std::shared_ptr<ToolDescriptor const>;

// Every registered tool in the order of registration, the node's own first; a descriptor
// registered under a name that has one replaces it in its place.
void register_tool(ToolDescriptor descriptor);
std::vector<SharedDescriptor> registered_tools();
// Puts back what registered_tools gave, for a test that registered tools of its own.
void restore_tools(std::vector<SharedDescriptor> tools);
// The group and tool words of "builtin__{group}__{tool}": the tool word is everything after the
// second "__", further "__" included. None for a name of another form.
struct ToolWords {
    std::string_view group;
    std::string_view tool;
};
inline constexpr std::string_view NAME_PREFIX = "builtin__";
std::optional<ToolWords> name_words(std::string_view name);

// None for a name that no tool was registered under.
SharedDescriptor find_tool(std::string_view name);
SharedDescriptor find_tool(std::string_view group, std::string_view tool);

// The node's own tools, which the registry starts with: the catalogue's groups in catalogue order,
// then the skill loader.
std::vector<ToolDescriptor> own_tools();

// What a tool group needs on this computer before its tools can work.
enum class GroupNeed { nothing, shared_folder, phone_line, media_model, mail_account, screen };

// One tool group, the one place each is described: the catalogue, the tool groups an agent may be
// granted, the prompt's words for what they let an agent do, and the page's names all read it.
struct ToolGroup {
    // "builtin__{group}__{tool}"; an agent is granted it as "builtin:{group}".
    std::string_view group {};
    // The catalogue's tools of the group; none for a group whose tools the turn offers.
    std::vector<ToolDescriptor> (*tools)() = nullptr;
    // An agent may be granted it; the RO Zezozo chat's tools are offered by that chat alone.
    bool granted = true;
    // What the prompt says an agent offered the group's tools can do; empty: nothing.
    std::string_view ability {};
    // The page's name for it, its one-line explanation, and the name on a phone where that differs.
    std::string_view name {};
    std::string_view explain {};
    std::string_view phone_name {};
    GroupNeed need = GroupNeed::nothing;
    // What the page says it lacks while its need is not met.
    std::string_view missing {};
};

// Every tool group, in the order the tool lists and the pages show them.
std::span<ToolGroup const> tool_group_table();
// The group of that word; none for another word.
ToolGroup const* find_group(std::string_view group);

} // namespace qlm::builtins
