#include "core/builtins/builtins.hpp"

#include <atomic>
#include <map>
#include <mutex>

namespace qlm::builtins {

namespace {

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

std::vector<ToolDef> files_tools()
{
    char const* group = "files";
    return {
        tool_def(group, "read_file",
            "Read a file. Text files come back as they are; Word (.docx), OpenDocument (.odt) and PDF files "
            "come back as their text. Returns up to 200 KB.",
            {{"path", typed("string")}}, {"path"}),
        tool_def(group, "write_file",
            "Write a file (creates parent folders). Overwrites. A path ending in .docx or .odt makes a new "
            "Word or OpenDocument file from the text: one paragraph per line, lines starting with '# ' "
            "become headings. To change an existing .docx or .odt, use edit_document instead, which keeps "
            "its formatting.",
            {{"path", typed("string")}, {"content", typed("string")}}, {"path", "content"}),
        tool_def(group, "append_file",
            "Append text to a file. For .docx and .odt files the text is added as new paragraphs at the end.",
            {{"path", typed("string")}, {"content", typed("string")}}, {"path", "content"}),
        tool_def(group, "edit_document",
            "Change an existing Word (.docx) or OpenDocument (.odt) file and save it, keeping its "
            "formatting. "
            "Either replace text (find must match exactly, inside one paragraph or table cell) or append "
            "paragraphs at the end. PDFs cannot be edited.",
            {{"path", typed("string")}, {"find", typed("string")}, {"replace", typed("string")},
                {"all", described("boolean", "replace every match, not just the first")},
                {"append", described("string", "text to add at the end instead of replacing")}},
            {"path"}),
        tool_def(group, "delete_file",
            "Delete a file by moving it to this computer's Trash, where the owner can restore it. Files "
            "only, "
            "not folders.",
            {{"path", typed("string")}}, {"path"}),
        tool_def(group, "list_dir", "List a directory: names, sizes, and whether each is a folder.",
            {{"path", typed("string")}}, {"path"}),
        tool_def(group, "search",
            "Search file contents under a folder for a text pattern (case-insensitive). Returns path:line "
            "matches.",
            {{"path", typed("string")}, {"pattern", typed("string")}, {"max_results", typed("integer")}},
            {"path", "pattern"}),
        tool_def(group, "move_file", "Move or rename a file. The source is gone afterwards.",
            {{"from", typed("string")}, {"to", typed("string")}}, {"from", "to"}),
    };
}

std::vector<ToolDef> desktop_tools()
{
    char const* group = "desktop";
    return {
        tool_def(group, "screenshot",
            "See the computer's screen. Returns an image of the whole screen (to models that can see images) "
            "and its size. Take one before acting and after each action to check the result. All x/y "
            "coordinates for the other desktop tools are pixels in the most recent screenshot.",
            {}, {}),
        tool_def(group, "click", "Click at a point in the latest screenshot.",
            {{"x", typed("number")}, {"y", typed("number")}, {"button", one_of({"left", "right", "middle"})},
                {"double", described("boolean", "double-click")}},
            {"x", "y"}),
        tool_def(group, "move_mouse",
            "Move the pointer to a point in the latest screenshot (for hover menus and tooltips).",
            {{"x", typed("number")}, {"y", typed("number")}}, {"x", "y"}),
        tool_def(group, "drag",
            "Press at one point, move to another and release (drag and drop, selecting text, moving a "
            "slider).",
            {{"from_x", typed("number")}, {"from_y", typed("number")}, {"to_x", typed("number")},
                {"to_y", typed("number")}},
            {"from_x", "from_y", "to_x", "to_y"}),
        tool_def(group, "scroll", "Scroll with the mouse wheel at a point in the latest screenshot.",
            {{"x", typed("number")}, {"y", typed("number")},
                {"direction", one_of({"up", "down", "left", "right"})},
                {"amount", described("integer", "wheel steps, default 3")}},
            {"x", "y", "direction"}),
        tool_def(group, "type_text", "Type text into whatever has keyboard focus. A newline presses Enter.",
            {{"text", typed("string")}}, {"text"}),
        tool_def(group, "key", "Press a key or combination, e.g. ctrl+s, alt+F4, Return, shift+Tab, super.",
            {{"keys", typed("string")}}, {"keys"}),
        tool_def(group, "list_windows", "List open windows with their titles.", {}, {}),
        tool_def(group, "focus_window", "Bring a window to the front by part of its title.",
            {{"title", typed("string")}}, {"title"}),
    };
}

std::vector<ToolDef> time_tools()
{
    char const* group = "time";
    return {
        tool_def(group, "now", "Current date and time in UTC and local.", {}, {}),
        tool_def(group, "calendar_events",
            "The entries in the person's calendars between two times (local time; a bare date covers the "
            "whole day). Leave calendar empty for all connected calendars.",
            {{"from", described("string", "2026-11-21 or 2026-11-21 09:00")}, {"to", typed("string")},
                {"calendar", described("string", "A calendar's name, or empty for all")}},
            {"from", "to"}),
        tool_def(group, "calendar_add",
            "Add an entry to the person's calendar. A bare date makes an all-day entry; the end defaults to "
            "one hour after the start. Name the calendar when more than one is connected.",
            {{"title", typed("string")}, {"start", typed("string")}, {"end", typed("string")},
                {"description", typed("string")}, {"location", typed("string")},
                {"calendar", typed("string")}},
            {"title", "start"}),
    };
}

std::vector<ToolDef> browser_tools()
{
    char const* group = "browser";
    return {
        tool_def(group, "read_page",
            "Open a web page in a real (headless) browser, run its scripts, and return the rendered text. "
            "Use "
            "for pages that need JavaScript; for plain pages fetch is cheaper.",
            {{"url", typed("string")}, {"max_chars", with_default("integer", 20000)}}, {"url"}),
        tool_def(group, "fetch", "Fetch a URL directly (no browser) and return the text, HTML stripped.",
            {{"url", typed("string")}, {"max_chars", with_default("integer", 20000)}}, {"url"}),
        tool_def(group, "screenshot",
            "Render a page in a headless browser and save a screenshot into this chat's files. Returns the "
            "file name.",
            {{"url", typed("string")}, {"width", with_default("integer", 1280)},
                {"height", with_default("integer", 900)}, {"session_id", described("string", "leave empty")}},
            {"url"}),
    };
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

std::vector<ToolDef> email_tools(std::string const& note)
{
    char const* group = "email";
    return {
        tool_def(group, "list", "List recent messages in a mailbox folder (newest first)." + note,
            {{"account", typed("string")}, {"folder", with_default("string", "INBOX")},
                {"limit", with_default("integer", 20)}, {"unseen_only", with_default("boolean", false)}},
            {"account"}),
        tool_def(group, "read",
            "Read one message by uid (as returned by list). Marks it read unless mark_seen is false.",
            {{"account", typed("string")}, {"folder", with_default("string", "INBOX")},
                {"uid", typed("integer")}, {"mark_seen", with_default("boolean", true)}},
            {"account", "uid"}),
        tool_def(group, "send", "Send a plain-text email from an account." + note,
            {{"account", typed("string")}, {"to", typed("string")}, {"cc", typed("string")},
                {"subject", typed("string")}, {"body", typed("string")}},
            {"account", "to", "subject", "body"}),
    };
}

std::vector<ToolDef> memory_tools()
{
    char const* group = "memory";
    return {
        tool_def(group, "remember",
            "Save a durable fact about the user or the work to your own memory (one line).",
            {{"fact", typed("string")}}, {"fact"}),
        tool_def(group, "remember_team",
            "Save a fact to the shared team memory, visible to every agent allowed to read it. Only if you "
            "have "
            "permission.",
            {{"fact", typed("string")}}, {"fact"}),
        tool_def(group, "search_chats",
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
        tool_def(group, "read_chat",
            "Read one earlier chat in full (by the id search_chats gave), within the same authority.",
            {{"id", typed("string")}, {"max_chars", typed("integer")}}, {"id"}),
    };
}

} // namespace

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
            kept.emplace(note, email_tools(note));
        return kept->second;
    }
    // Every send offers them, and nothing in them changes while the program runs.
    static auto const fixed = [] {
        std::map<std::string, std::vector<ToolDef>, std::less<>> groups;
        groups["files"] = files_tools();
        groups["desktop"] = desktop_tools();
        groups["time"] = time_tools();
        groups["browser"] = browser_tools();
        groups["shell"] = {tool_def("shell", "run",
            "Run a shell command on this machine (sh on Linux, cmd on Windows). Returns stdout, stderr and "
            "exit "
            "code. 120 s limit.",
            {{"command", typed("string")}, {"cwd", typed("string")}}, {"command"})};
        groups["ssh"] = {tool_def("ssh", "run",
            "Run a command on another machine over SSH using this user's SSH keys and config (host may be an "
            "alias from ~/.ssh/config).",
            {{"host", typed("string")}, {"command", typed("string")}}, {"host", "command"})};
        groups["memory"] = memory_tools();
        return groups;
    }();
    auto found = fixed.find(group);
    return found == fixed.end() ? std::vector<ToolDef>() : found->second;
}

std::vector<std::string> tool_groups(BuiltinContext const* context)
{
    std::vector<std::string> groups
        = {"files", "media", "desktop", "time", "browser", "phone", "email", "shell", "ssh", "memory"};
    bool any_enabled = false;
    if (context)
        for (auto const& [id, account] : context->email)
            if (account.enabled) {
                any_enabled = true;
                break;
            }
    if (!any_enabled)
        std::erase(groups, "email");
    return groups;
}

ToolDef skills_load_tool()
{
    return ToolDef {"builtin__skills__load",
        "Load the full instructions of a skill by name. Do this before using the skill.",
        json::Object {{"type", "object"}, {"properties", json::Object {{"name", typed("string")}}},
            {"required", json::Array {"name"}}}};
}

} // namespace qlm::builtins
