#include "core/builtins/detail.hpp"

#include "core/skills/skills.hpp"

#include <algorithm>

namespace qlm::builtins {

Error detail::unknown_tool(std::string_view group, std::string_view tool)
{
    return Error(fmt::format("unknown built-in tool {}/{}", group, tool), ErrorKind::InvalidInput);
}

Result<Output> run_builtin(BuiltinContext const* context, agents::AgentEntry const& agent,
    std::string_view group, std::string_view tool, json::Value const& input)
{
    static constexpr std::string_view FILE_TOOLS[] = {"search", "list_dir", "read_file", "move_file",
        "write_file", "append_file", "delete_file", "edit_document"};
    if (group == "files" && std::ranges::find(FILE_TOOLS, tool) != std::end(FILE_TOOLS)) {
        if (!context)
            return run_files_tool({}, {}, agent.spec, tool, input);
        return run_files_tool(context->roots, context->data_root, agent.spec, tool, input);
    }
    if (group == "skills" && tool == "load") {
        if (!context)
            return failf(ErrorKind::NotFound, "no skill named '{}' is available to this agent",
                arg_text(input, "name"));
        auto text = QLM_TRY(skills::load_for_agent(context->account_dir, agent, arg_text(input, "name")));
        return Output {std::move(text), std::nullopt};
    }
    static constexpr std::string_view MEMORY_TOOLS[]
        = {"remember", "remember_team", "search_chats", "read_chat"};
    if (group == "memory" && std::ranges::find(MEMORY_TOOLS, tool) != std::end(MEMORY_TOOLS)) {
        if (!context)
            return fail("the memory tools need the account folder", ErrorKind::Unsupported);
        return run_memory_tool(*context, agent, tool, input);
    }
    if (group == "shell" && tool == "run")
        return detail::run_shell_tool(context, agent, input);
    if (group == "ssh" && tool == "run")
        return detail::run_ssh_tool(context, input);
    if (group == "browser" && tool == "read_page")
        return detail::run_read_page_tool(context, input);
    if (group == "browser" && tool == "screenshot")
        return detail::run_screenshot_tool(context, input);
    if (group == "browser" && tool == "fetch")
        return detail::run_fetch_tool(context, input);
    if (group == "desktop")
        if (auto ran = detail::run_desktop_tool(tool, input))
            return std::move(*ran);
    static constexpr std::string_view TIME_TOOLS[] = {"now", "calendar_add", "calendar_events"};
    if (group == "time" && std::ranges::find(TIME_TOOLS, tool) != std::end(TIME_TOOLS))
        return detail::run_time_tool(context, tool, input);
    static constexpr std::string_view EMAIL_TOOLS[] = {"list", "read", "send"};
    if (group == "email" && std::ranges::find(EMAIL_TOOLS, tool) != std::end(EMAIL_TOOLS))
        return detail::run_email_tool(context, tool, input);
    return fail(detail::unknown_tool(group, tool));
}

} // namespace qlm::builtins
