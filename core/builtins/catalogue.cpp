#include "core/builtins/detail.hpp"
#include "core/builtins/registry.hpp"

#include "core/skills/skills.hpp"

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>

namespace qlm::builtins {

namespace {

using detail::DesktopTool;
using detail::MailTool;
using detail::TimeTool;

std::atomic<std::uint64_t> built_definitions {0};

json::Value typed(std::string_view type)
{
    return json::Object {{"type", type}};
}

json::Value described(std::string_view type, std::string_view description)
{
    return json::Object {{"type", type}, {"description", description}};
}

json::Value with_default(std::string_view type, json::Value fallback)
{
    return json::Object {{"type", type}, {"default", std::move(fallback)}};
}

json::Value one_of(std::vector<std::string_view> values)
{
    json::Array allowed;
    for (auto value : values)
        allowed.push_back(value);
    return json::Object {{"type", "string"}, {"enum", std::move(allowed)}};
}

std::string accounts_note(BuiltinContext const* context)
{
    std::string joined;
    if (context)
        for (auto const& [id, account] : context->email) {
            if (!account.enabled)
                continue;
            if (!joined.empty())
                joined += ", ";
            joined += fmt::format("{} ({})", id, account.address);
        }
    return " Accounts: " + joined + ".";
}

ToolDescriptor entry(ToolHandler run, std::string group, std::string tool, ToolKind kind,
    std::string description, json::Object properties, std::vector<std::string> required)
{
    ToolDescriptor descriptor {.group = group, .tool = tool, .kind = kind, .in_catalogue = true};
    descriptor.define
        = [group, tool, description = std::move(description), properties = std::move(properties),
              required = std::move(required)](
              BuiltinContext const*) { return tool_def(group, tool, description, properties, required); };
    descriptor.run = std::move(run);
    return descriptor;
}

// One that the RO Zezozo chat offers too.
ToolDescriptor office_entry(ToolHandler run, std::string group, std::string tool, ToolKind kind,
    std::string description, json::Object properties, std::vector<std::string> required)
{
    auto descriptor = entry(std::move(run), std::move(group), std::move(tool), kind, std::move(description),
        std::move(properties), std::move(required));
    descriptor.office = true;
    return descriptor;
}

// One whose description ends with the accounts note.
ToolDescriptor noted_entry(ToolHandler run, std::string group, std::string tool, ToolKind kind,
    std::string description, json::Object properties, std::vector<std::string> required)
{
    auto descriptor = entry(std::move(run), group, tool, kind, {}, {}, {});
    descriptor.define
        = [group, tool, description = std::move(description), properties = std::move(properties),
              required = std::move(required)](BuiltinContext const* context) {
              return tool_def(group, tool, description + accounts_note(context), properties, required);
          };
    return descriptor;
}

std::vector<ToolDescriptor> files_tools()
{
    auto run = [](FileTool tool) -> ToolHandler {
        return
            [tool](BuiltinContext const* context, agents::AgentEntry const& agent, json::Value const& input) {
                if (!context)
                    return run_files_tool({}, {}, agent.spec, tool, input);
                return run_files_tool(context->roots, context->data_root, agent.spec, tool, input);
            };
    };
    char const* group = "files";
    return {
        office_entry(run(FileTool::read_file), group, "read_file", ToolKind::reads,
            "Read a file. Text files come back as they are; Word (.docx), OpenDocument (.odt) and PDF files "
            "come back as their text. Returns up to 200 KB.",
            {{"path", typed("string")}}, {"path"}),
        entry(run(FileTool::write_file), group, "write_file", ToolKind::changes_files,
            "Write a file (creates parent folders). Overwrites. A path ending in .docx or .odt makes a new "
            "Word or OpenDocument file from the text: one paragraph per line, lines starting with '# ' "
            "become headings. To change an existing .docx or .odt, use edit_document instead, which keeps "
            "its formatting.",
            {{"path", typed("string")}, {"content", typed("string")}}, {"path", "content"}),
        entry(run(FileTool::append_file), group, "append_file", ToolKind::changes_files,
            "Append text to a file. For .docx and .odt files the text is added as new paragraphs at the end.",
            {{"path", typed("string")}, {"content", typed("string")}}, {"path", "content"}),
        entry(run(FileTool::edit_document), group, "edit_document", ToolKind::changes_files,
            "Change an existing Word (.docx) or OpenDocument (.odt) file and save it, keeping its "
            "formatting. "
            "Either replace text (find must match exactly, inside one paragraph or table cell) or append "
            "paragraphs at the end. PDFs cannot be edited.",
            {{"path", typed("string")}, {"find", typed("string")}, {"replace", typed("string")},
                {"all", described("boolean", "replace every match, not just the first")},
                {"append", described("string", "text to add at the end instead of replacing")}},
            {"path"}),
        entry(run(FileTool::delete_file), group, "delete_file", ToolKind::changes_files,
            "Delete a file by moving it to this computer's Trash, where the owner can restore it. Files "
            "only, "
            "not folders.",
            {{"path", typed("string")}}, {"path"}),
        office_entry(run(FileTool::list_dir), group, "list_dir", ToolKind::reads,
            "List a directory: names, sizes, and whether each is a folder.", {{"path", typed("string")}},
            {"path"}),
        office_entry(run(FileTool::search), group, "search", ToolKind::reads,
            "Search file contents under a folder for a text pattern (case-insensitive). Returns path:line "
            "matches.",
            {{"path", typed("string")}, {"pattern", typed("string")}, {"max_results", typed("integer")}},
            {"path", "pattern"}),
        entry(run(FileTool::move_file), group, "move_file", ToolKind::changes_files,
            "Move or rename a file. The source is gone afterwards.",
            {{"from", typed("string")}, {"to", typed("string")}}, {"from", "to"}),
    };
}

std::vector<ToolDescriptor> desktop_tools()
{
    auto run = [](DesktopTool tool) -> ToolHandler {
        return [tool](BuiltinContext const*, agents::AgentEntry const&, json::Value const& input) {
            return detail::run_desktop_tool(tool, input);
        };
    };
    char const* group = "desktop";
    return {
        entry(run(DesktopTool::screenshot), group, "screenshot", ToolKind::reads,
            "See the computer's screen. Returns an image of the whole screen (to models that can see images) "
            "and its size. Take one before acting and after each action to check the result. All x/y "
            "coordinates for the other desktop tools are pixels in the most recent screenshot.",
            {}, {}),
        entry(run(DesktopTool::click), group, "click", ToolKind::desktop_action,
            "Click at a point in the latest screenshot.",
            {{"x", typed("number")}, {"y", typed("number")}, {"button", one_of({"left", "right", "middle"})},
                {"double", described("boolean", "double-click")}},
            {"x", "y"}),
        entry(run(DesktopTool::move_mouse), group, "move_mouse", ToolKind::desktop_action,
            "Move the pointer to a point in the latest screenshot (for hover menus and tooltips).",
            {{"x", typed("number")}, {"y", typed("number")}}, {"x", "y"}),
        entry(run(DesktopTool::drag), group, "drag", ToolKind::desktop_action,
            "Press at one point, move to another and release (drag and drop, selecting text, moving a "
            "slider).",
            {{"from_x", typed("number")}, {"from_y", typed("number")}, {"to_x", typed("number")},
                {"to_y", typed("number")}},
            {"from_x", "from_y", "to_x", "to_y"}),
        entry(run(DesktopTool::scroll), group, "scroll", ToolKind::desktop_action,
            "Scroll with the mouse wheel at a point in the latest screenshot.",
            {{"x", typed("number")}, {"y", typed("number")},
                {"direction", one_of({"up", "down", "left", "right"})},
                {"amount", described("integer", "wheel steps, default 3")}},
            {"x", "y", "direction"}),
        entry(run(DesktopTool::type_text), group, "type_text", ToolKind::desktop_action,
            "Type text into whatever has keyboard focus. A newline presses Enter.",
            {{"text", typed("string")}}, {"text"}),
        entry(run(DesktopTool::key), group, "key", ToolKind::desktop_action,
            "Press a key or combination, e.g. ctrl+s, alt+F4, Return, shift+Tab, super.",
            {{"keys", typed("string")}}, {"keys"}),
        entry(run(DesktopTool::list_windows), group, "list_windows", ToolKind::reads,
            "List open windows with their titles.", {}, {}),
        entry(run(DesktopTool::focus_window), group, "focus_window", ToolKind::desktop_action,
            "Bring a window to the front by part of its title.", {{"title", typed("string")}}, {"title"}),
    };
}

std::vector<ToolDescriptor> time_tools()
{
    auto run = [](TimeTool tool) -> ToolHandler {
        return [tool](BuiltinContext const* context, agents::AgentEntry const&, json::Value const& input) {
            return detail::run_time_tool(context, tool, input);
        };
    };
    char const* group = "time";
    return {
        office_entry(run(TimeTool::now), group, "now", ToolKind::reads,
            "Current date and time in UTC and local.", {}, {}),
        entry(run(TimeTool::calendar_events), group, "calendar_events", ToolKind::acts,
            "The entries in the person's calendars between two times (local time; a bare date covers the "
            "whole day). Leave calendar empty for all connected calendars.",
            {{"from", described("string", "2026-11-21 or 2026-11-21 09:00")}, {"to", typed("string")},
                {"calendar", described("string", "A calendar's name, or empty for all")}},
            {"from", "to"}),
        entry(run(TimeTool::calendar_add), group, "calendar_add", ToolKind::acts,
            "Add an entry to the person's calendar. A bare date makes an all-day entry; the end defaults to "
            "one hour after the start. Name the calendar when more than one is connected.",
            {{"title", typed("string")}, {"start", typed("string")}, {"end", typed("string")},
                {"description", typed("string")}, {"location", typed("string")},
                {"calendar", typed("string")}},
            {"title", "start"}),
    };
}

std::vector<ToolDescriptor> browser_tools()
{
    ToolHandler read_page
        = [](BuiltinContext const* context, agents::AgentEntry const&, json::Value const& input) {
              return detail::run_read_page_tool(context, input);
          };
    ToolHandler fetch = [](BuiltinContext const* context, agents::AgentEntry const&,
                            json::Value const& input) { return detail::run_fetch_tool(context, input); };
    ToolHandler screenshot
        = [](BuiltinContext const* context, agents::AgentEntry const&, json::Value const& input) {
              return detail::run_screenshot_tool(context, input);
          };
    char const* group = "browser";
    return {
        entry(read_page, group, "read_page", ToolKind::acts,
            "Open a web page in a real (headless) browser, run its scripts, and return the rendered text. "
            "Use "
            "for pages that need JavaScript; for plain pages fetch is cheaper.",
            {{"url", typed("string")}, {"max_chars", with_default("integer", 20000)}}, {"url"}),
        entry(fetch, group, "fetch", ToolKind::acts,
            "Fetch a URL directly (no browser) and return the text, HTML stripped.",
            {{"url", typed("string")}, {"max_chars", with_default("integer", 20000)}}, {"url"}),
        entry(screenshot, group, "screenshot", ToolKind::acts,
            "Render a page in a headless browser and save a screenshot into this chat's files. Returns the "
            "file name.",
            {{"url", typed("string")}, {"width", with_default("integer", 1280)},
                {"height", with_default("integer", 900)}, {"session_id", described("string", "leave empty")}},
            {"url"}),
    };
}

std::vector<ToolDescriptor> email_tools()
{
    auto run = [](MailTool tool) -> ToolHandler {
        return [tool](BuiltinContext const* context, agents::AgentEntry const&, json::Value const& input) {
            return detail::run_email_tool(context, tool, input);
        };
    };
    char const* group = "email";
    return {
        noted_entry(run(MailTool::list), group, "list", ToolKind::acts,
            "List recent messages in a mailbox folder (newest first).",
            {{"account", typed("string")}, {"folder", with_default("string", "INBOX")},
                {"limit", with_default("integer", 20)}, {"unseen_only", with_default("boolean", false)}},
            {"account"}),
        entry(run(MailTool::read), group, "read", ToolKind::acts,
            "Read one message by uid (as returned by list). Marks it read unless mark_seen is false.",
            {{"account", typed("string")}, {"folder", with_default("string", "INBOX")},
                {"uid", typed("integer")}, {"mark_seen", with_default("boolean", true)}},
            {"account", "uid"}),
        noted_entry(run(MailTool::send), group, "send", ToolKind::acts,
            "Send a plain-text email from an account.",
            {{"account", typed("string")}, {"to", typed("string")}, {"cc", typed("string")},
                {"subject", typed("string")}, {"body", typed("string")}},
            {"account", "to", "subject", "body"}),
    };
}

std::vector<ToolDescriptor> memory_tools()
{
    auto run = [](MemoryTool tool) -> ToolHandler {
        return [tool](BuiltinContext const* context, agents::AgentEntry const& agent,
                   json::Value const& input) -> Result<Output> {
            if (!context)
                return fail("the memory tools need the account folder", ErrorKind::Unsupported);
            return run_memory_tool(*context, agent, tool, input);
        };
    };
    char const* group = "memory";
    return {
        entry(run(MemoryTool::remember), group, "remember", ToolKind::acts,
            "Save a durable fact about the user or the work to your own memory (one line).",
            {{"fact", typed("string")}}, {"fact"}),
        entry(run(MemoryTool::remember_team), group, "remember_team", ToolKind::acts,
            "Save a fact to the shared team memory, visible to every agent allowed to read it. Only if you "
            "have "
            "permission.",
            {{"fact", typed("string")}}, {"fact"}),
        entry(run(MemoryTool::search_chats), group, "search_chats", ToolKind::acts,
            "Look back through earlier chats when the person asks (for example 'what did you tell me about "
            "wood stoves the other day'). Searches your own chats, and the chats of agents you have "
            "authority "
            "over when the person names that agent. Returns the matching chats with their dates and the "
            "matching lines.",
            {{"query", described("string", "Words to look for")},
                {"days", described("integer", "How far back, in days (default 30)")},
                {"agent",
                    described("string",
                        "Another agent's name, when the person asks about that agent's chats; empty for your "
                        "own")}},
            {"query"}),
        entry(run(MemoryTool::read_chat), group, "read_chat", ToolKind::acts,
            "Read one earlier chat in full (by the id search_chats gave), within the same authority.",
            {{"id", typed("string")}, {"max_chars", typed("integer")}}, {"id"}),
    };
}

std::vector<ToolDescriptor> shell_tools()
{
    ToolHandler shell
        = [](BuiltinContext const* context, agents::AgentEntry const& agent, json::Value const& input) {
              return detail::run_shell_tool(context, agent, input);
          };
    return {
        entry(shell, "shell", "run", ToolKind::acts,
            "Run a shell command on this machine (sh on Linux, cmd on Windows). Returns stdout, stderr and "
            "exit code. 120 s limit.",
            {{"command", typed("string")}, {"cwd", typed("string")}}, {"command"}),
    };
}

std::vector<ToolDescriptor> ssh_tools()
{
    ToolHandler ssh = [](BuiltinContext const* context, agents::AgentEntry const&, json::Value const& input) {
        return detail::run_ssh_tool(context, input);
    };
    return {
        entry(ssh, "ssh", "run", ToolKind::acts,
            "Run a command on another machine over SSH using this user's SSH keys and config (host may be an "
            "alias from ~/.ssh/config).",
            {{"host", typed("string")}, {"command", typed("string")}}, {"host", "command"}),
    };
}

// Offered to an agent that may use a skill, not with a group.
ToolDescriptor skills_tool()
{
    ToolDescriptor descriptor {.group = "skills", .tool = "load", .kind = ToolKind::reads, .office = true};
    // Built whole here, not counted with the catalogue's definitions: every turn with skills asks for it.
    descriptor.define = [](BuiltinContext const*) {
        return ToolDef {"builtin__skills__load",
            "Load the full instructions of a skill by name. Do this before using the skill.",
            json::Object {{"type", "object"}, {"properties", json::Object {{"name", typed("string")}}},
                {"required", json::Array {"name"}}}};
    };
    descriptor.run = [](BuiltinContext const* context, agents::AgentEntry const& agent,
                         json::Value const& input) -> Result<Output> {
        if (!context)
            return failf(ErrorKind::NotFound, "no skill named '{}' is available to this agent",
                arg_text(input, "name"));
        auto text = QLM_TRY(skills::load_for_agent(context->account_dir, agent, arg_text(input, "name")));
        return Output {std::move(text), std::nullopt};
    };
    return descriptor;
}

// A new group is one line here.
constexpr ToolGroup GROUPS[] = {
    {.group = "files",
        .tools = files_tools,
        .ability = "read and write files in the folders you were given",
        .name = "Files (read, write, search, move)",
        .explain = "Read, write, search and move files in the folders you share; delete goes to the Trash.",
        .need = GroupNeed::shared_folder,
        .missing = "No folder shared"},
    {.group = "media",
        .name = "Make images, video and music",
        .explain = "Make pictures, video clips and music with the models you chose.",
        .need = GroupNeed::media_model,
        .missing = "No model downloaded"},
    {.group = "desktop",
        .tools = desktop_tools,
        .ability = "see this computer's screen and use its mouse and keyboard",
        .name = "Full desktop control (screen, mouse and keyboard)",
        .explain = "See the screen and use the mouse and keyboard, asking first unless you say otherwise.",
        .phone_name = "Full desktop control of the computer the chat runs on",
        .need = GroupNeed::screen,
        .missing = "No screen here"},
    {.group = "time",
        .tools = time_tools,
        .name = "Clock and calendar",
        .explain = "Know the date and time, and read and add calendar entries."},
    {.group = "browser",
        .tools = browser_tools,
        .ability = "read web pages",
        .name = "Web browsing",
        .explain = "Open web pages, read them and click through sites."},
    {.group = "phone",
        .ability = "place calls and send texts",
        .name = "Calls and texts",
        .explain = "Make and take phone calls and send texts on the phone line.",
        .need = GroupNeed::phone_line,
        .missing = "Not set up"},
    {.group = "email",
        .tools = email_tools,
        .ability = "read and send email",
        .name = "Email (read and send)",
        .explain = "List, read and send email from the accounts under Settings \u203a Email.",
        .need = GroupNeed::mail_account,
        .missing = "No account added"},
    {.group = "shell",
        .tools = shell_tools,
        .ability = "run commands on this computer",
        .name = "Run commands on this computer",
        .explain = "Run commands and programs in a terminal, the way you would.",
        .phone_name = "Run commands on the computer the chat runs on"},
    {.group = "ssh",
        .tools = ssh_tools,
        .name = "SSH to other machines",
        .explain = "Sign in to another machine over SSH with a key or password you give the agent, and run "
                   "commands there. It is for machines that do not run this app; the account's own computers "
                   "are reached without it."},
    {.group = "memory",
        .tools = memory_tools,
        .name = "Memory (remember facts across chats)",
        .explain = "Keep facts it learns and use them in later chats."},
    {.group = "office",
        .granted = false,
        .ability = "hand the person documents, play videos and put things on the screens in the RO Zezozo"},
};

// The catalogue's groups in the table's order, then the skill loader.
std::vector<ToolDescriptor> const& own()
{
    static auto const kept = [] {
        std::vector<ToolDescriptor> all;
        for (auto const& group : GROUPS)
            if (group.tools)
                std::ranges::move(group.tools(), std::back_inserter(all));
        all.push_back(skills_tool());
        return all;
    }();
    return kept;
}

std::vector<ToolDef> group_tools(BuiltinContext const* context, std::string_view group)
{
    std::vector<ToolDef> defs;
    for (auto const& descriptor : own())
        if (descriptor.in_catalogue && descriptor.group == group)
            defs.push_back(descriptor.define(context));
    return defs;
}

} // namespace

std::vector<ToolDescriptor> own_tools()
{
    return own();
}

ToolDef tool_def(std::string_view group, std::string_view tool, std::string_view description,
    json::Object properties, std::vector<std::string> required)
{
    built_definitions.fetch_add(1, std::memory_order_relaxed);
    json::Array names;
    for (auto& name : required)
        names.push_back(std::move(name));
    return ToolDef {fmt::format("builtin__{}__{}", group, tool), std::string(description),
        json::Object {
            {"type", "object"}, {"properties", std::move(properties)}, {"required", std::move(names)}}};
}

std::uint64_t definitions_built()
{
    return built_definitions.load(std::memory_order_relaxed);
}

std::vector<ToolDef> catalogue(BuiltinContext const* context, std::string_view group)
{
    if (group == "email") {
        // Built again only when the accounts it names change.
        static std::mutex mutex;
        static std::optional<std::pair<std::string, std::vector<ToolDef>>> kept;
        auto note = accounts_note(context);
        std::lock_guard lock(mutex);
        if (!kept || kept->first != note)
            kept.emplace(note, group_tools(context, group));
        return kept->second;
    }
    // Every send offers them, and nothing in them changes while the program runs.
    static auto const fixed = [] {
        std::map<std::string, std::vector<ToolDef>, std::less<>> groups;
        for (auto const& descriptor : own())
            if (descriptor.in_catalogue && !groups.contains(descriptor.group))
                groups[descriptor.group] = group_tools(nullptr, descriptor.group);
        return groups;
    }();
    auto found = fixed.find(group);
    return found == fixed.end() ? std::vector<ToolDef>() : found->second;
}

std::span<ToolGroup const> tool_group_table()
{
    return GROUPS;
}

ToolGroup const* find_group(std::string_view group)
{
    auto found = std::ranges::find(GROUPS, group, &ToolGroup::group);
    return found == std::end(GROUPS) ? nullptr : &*found;
}

std::vector<std::string> tool_groups(BuiltinContext const* context)
{
    bool any_enabled = false;
    if (context)
        for (auto const& [id, account] : context->email)
            if (account.enabled) {
                any_enabled = true;
                break;
            }
    std::vector<std::string> groups;
    for (auto const& group : GROUPS)
        if (group.granted && (any_enabled || group.need != GroupNeed::mail_account))
            groups.emplace_back(group.group);
    return groups;
}

ToolDef skills_load_tool()
{
    static auto const loader = skills_tool();
    return loader.define(nullptr);
}

} // namespace qlm::builtins
