#pragma once

#include "core/agents/agents.hpp"
#include "core/base/result.hpp"
#include "core/builtins/context.hpp"
#include "core/chat/chat.hpp"
#include "core/config/agent_spec.hpp"
#include "core/json/json_value.hpp"
#include "core/process/process.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The node's own tools: the catalogue every model sees, the executor that runs a call by its
// group and tool words, and the file tools over the folders shared with an agent.
//
// Each operation reads the built-in part of the tool context (none: a context without one).
namespace qlm::builtins {

using chat::ToolDef;

// "builtin__{group}__{tool}" with {"type":"object","properties":...,"required":[...]}.
ToolDef tool_def(std::string_view group, std::string_view tool, std::string_view description,
    json::Object properties, std::vector<std::string> required);

// The definitions of one group in catalogue order; empty for a word without tools. Each group is
// built once and kept; the mail group, which names the enabled accounts, again when they change.
std::vector<ToolDef> catalogue(BuiltinContext const* context, std::string_view group);
// How many definitions tool_def has built in this process, which tests count.
std::uint64_t definitions_built();
// The groups an agent may be granted, in the order of the group table (tool_group_table);
// without "email" when no e-mail account is enabled.
std::vector<std::string> tool_groups(BuiltinContext const* context);
ToolDef skills_load_tool();

// The mail tool's recipient list, one text cut at every ",": the next piece, trimmed of white
// space, that is not empty, taken from the front of `rest`; none once `rest` is used up.
std::optional<std::string> address_list_step(std::string_view& rest);

// Tool arguments, read leniently: a text that is missing or not a string is "", a whole number
// counts only as a non-negative JSON integer, a flag only as JSON true or false.
std::string arg_text(json::Value const& input, std::string_view key);
double arg_number(json::Value const& input, std::string_view key);
std::uint64_t arg_whole(json::Value const& input, std::string_view key, std::uint64_t fallback);
bool arg_bool(json::Value const& input, std::string_view key, bool fallback);

// What a built-in tool answers: its text and, for read_file of a picture, the picture's path
// (inside the folders the agent may use) for the turn to hand to the model.
struct Output {
    std::string text;
    std::optional<std::filesystem::path> picture;
};

// Runs one call; an error's outermost message is what the model is told.
Result<Output> run_builtin(BuiltinContext const* context, agents::AgentEntry const& agent,
    std::string_view group, std::string_view tool, json::Value const& input);

// Shared folders: the [tools] roots with a leading "~/" expanded (a bare "~" stays).
std::vector<std::filesystem::path> expand_folders(std::vector<std::string> const& roots);
// The first of an agent's folders, expanded, that lies inside one of the shared folders.
std::optional<std::filesystem::path> first_shared_folder(
    std::vector<std::string> const& agent_folders, std::vector<std::filesystem::path> const& shared);
// The first of an agent's folders, expanded, that is one of the listed folders (canonical paths).
std::optional<std::filesystem::path> first_listed_folder(
    std::vector<std::string> const& agent_folders, std::vector<std::filesystem::path> const& listed);

// The folders this agent may use: all shared folders, or those of its own that lie inside one.
std::vector<std::filesystem::path> agent_folders(
    std::vector<std::filesystem::path> const& shared, config::AgentSpec const& agent);
// The file tools' refusal of a path inside the data root (also through a link or a hard link),
// naming it as `shown`; nothing for any other path.
Result<> refuse_in_data_root(
    std::filesystem::path const& data_root, std::filesystem::path const& path, std::string_view shown);
// The path a file tool works on, refused unless it (with its links and ".." resolved) and its
// parent folder lie inside one of the agent's folders, and refused inside the data root.
Result<std::filesystem::path> resolve_path(std::vector<std::filesystem::path> const& shared,
    std::filesystem::path const& data_root, config::AgentSpec const& agent, std::string_view path);

// The tools of the group "files", each named on its descriptor's line in the catalogue.
enum class FileTool {
    read_file,
    write_file,
    append_file,
    edit_document,
    delete_file,
    list_dir,
    search,
    move_file
};

// One tool of the group "files" over the given shared folders; nothing inside the data root is
// read, written, listed or searched.
Result<Output> run_files_tool(std::vector<std::filesystem::path> const& shared,
    std::filesystem::path const& data_root, config::AgentSpec const& agent, FileTool tool,
    json::Value const& input);

// The agent whose chats the caller may read, named by `name` (trimmed): the caller itself for an
// empty text, its own name in any ASCII letter case or its slug; else the first agent of the
// account with that name or slug, refused unless the caller directs it. One step deep only.
struct Authority {
    std::string slug;
    std::string name;
};
Result<Authority> agent_authority(
    BuiltinContext const& context, agents::AgentEntry const& caller, std::string_view name);

// The tools of the group "memory".
enum class MemoryTool { remember, remember_team, search_chats, read_chat };

// One tool of the group "memory". The chat tools read koltrane.db through a read-only connection
// of their own, opened for the one call.
Result<Output> run_memory_tool(BuiltinContext const& context, agents::AgentEntry const& agent,
    MemoryTool tool, json::Value const& input);

// The question card tools: builtin__ask__choices puts a card in front of the person,
// builtin__ask__done ends the chat's interview mode.
struct QuestionCardTools {
    ToolDef choices;
    ToolDef done;
};
QuestionCardTools choices_tool();

// Moves a file to the freedesktop trash ($XDG_DATA_HOME/Trash), where the person can restore it.
Result<std::string> trash_task(std::filesystem::path const& path);
// "moved {path} to the Trash"
std::string moved_to_trash_text(std::string_view path);
// "{path} could not be moved to the Trash ({reason})"
Error move_to_trash_error(std::string_view path, std::string_view reason);

// Output of a child beyond this many bytes of the answer is cut off.
inline constexpr std::size_t COMMAND_OUTPUT_LIMIT = 102'400;

// Runs a program for a tool: input from the null device, both outputs captured, environment
// inherited, under the context's `process_timeout` (a child still running then is left to run
// and reaped when it ends). The answer is standard output, "\n[stderr]\n" and standard error when
// there is any, "\n[exit {}]" (128 plus the signal for a child a signal ended), cut to 102,400
// bytes with "\n…[truncated]", trimmed. Fails only when the program cannot be started or the time
// limit passes ("command timed out after {} s").
Result<std::string> run_command(BuiltinContext const* context, ProcessOptions options);

// The headless browser: $ZK_CHROME as it is, else the first Chromium-family program on the PATH,
// else the Flatpak Chromium.
std::optional<std::filesystem::path> find_browser();

// The text of an HTML page: tags dropped (script, style, noscript and svg with their content),
// line breaks for closing blocks and <br>, tabs for cells, six entities, blank runs collapsed.
std::string html_to_text(std::string_view html);

} // namespace qlm::builtins
