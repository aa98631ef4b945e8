#include "core/engine/turn/office_tools.hpp"

#include "core/base/text.hpp"
#include "core/builtins/builtins.hpp"
#include "core/engine/engine.hpp"
#include "core/engine/turn/services.hpp"
#include "core/json/json.hpp"
#include "core/store/store.hpp"

#include <fmt/format.h>

namespace qlm::office {

bool is_office_chat(engine::Engine const& engine, std::string_view chat_id)
{
    auto value = store::kv_get(engine.store, fmt::format("office_sid:{}", chat_id));
    return value && value->has_value();
}

std::string screen_target(json::Value const& input)
{
    auto screen = input["screen"].as_string();
    if (screen) {
        auto lower = text::to_lower(*screen);
        if (lower == "theater" || lower == "theatre")
            return "theater";
    }
    return "projector";
}

std::uint64_t office_page(json::Value const& input)
{
    auto const& page = input["page"];
    if (page.kind() != json::Kind::U64)
        return 1;
    return std::max<std::uint64_t>(*page.as_u64(), 1);
}

tools::ToolOutcome run_office_tool(
    engine::Engine& engine, std::string_view chat_id, std::string_view name, json::Value const& input)
{
    auto const& services = engine::turn_services();
    auto roots = engine.config.read()->tools.roots;
    auto places = services.add_office_folder(engine, builtins::expand_folders(roots));
    auto page = office_page(input);
    std::string_view tool = name;
    while (tool.starts_with(TOOL_PREFIX))
        tool.remove_prefix(std::string_view(TOOL_PREFIX).size());

    auto resolved
        = [&]() { return services.resolve_office_file(input["file"].as_string().value_or(""), places); };
    json::Object command;
    if (tool == "show_file" || tool == "hand" || tool == "play") {
        auto file = resolved();
        if (!file)
            return {file.error().message(), true, {}};
        if (tool == "show_file")
            command = json::Object {{"do", "show"}, {"file", *file}, {"page", page},
                {"screen", screen_target(input)}, {"what", "file"}};
        else if (tool == "hand")
            command = json::Object {{"do", "hand"}, {"file", *file}, {"page", page}};
        else
            command = json::Object {{"do", "play"}, {"file", *file}, {"screen", screen_target(input)}};
    } else if (tool == "show_desktop")
        command = json::Object {{"do", "show"}, {"screen", screen_target(input)}, {"what", "desktop"}};
    else if (tool == "stop") {
        command = json::Object {{"do", "stop"}};
        if (auto screen = input["screen"].as_string(); screen && !screen->empty())
            command = json::Object {{"do", "stop"}, {"screen", screen_target(input)}};
    } else
        return {fmt::format("the office has no {}", tool), true, {}};

    if (!is_office_chat(engine, chat_id))
        return {"Office tools work only in the agent's RO Zezozo chat, while someone is talking to it in the "
                "office.",
            true, {}};
    json::Value value(std::move(command));
    auto text = json::to_string(value);
    {
        std::lock_guard lock(engine.office_state->commands_mutex);
        engine.office_state->commands[std::string(chat_id)].push_back(std::move(value));
    }
    return {
        fmt::format(
            "Ready: the office does this as soon as you answer ({}). Say one short sentence about it.", text),
        false, {}};
}

} // namespace qlm::office

namespace qlm::office {

std::vector<chat::ToolDef> office_tools()
{
    auto file = [] {
        return json::Value(json::Object {
            {"description", "path inside the office's files folder, e.g. Reports/Quarterly review.docx"},
            {"type", "string"}});
    };
    auto screen = [] {
        return json::Value(json::Object {{"description", "projector (main office) or theater"},
            {"enum", json::Array {"projector", "theater"}}, {"type", "string"}});
    };
    std::vector<chat::ToolDef> tools;
    tools.push_back(builtins::tool_def("office", "hand",
        "Hand the person a document as paper in the RO Zezozo. Find the file with the file tools first.",
        json::Object {{"file", file()},
            {"page", json::Object {{"description", "first page to show, default 1"}, {"type", "integer"}}}},
        {"file"}));
    tools.push_back(builtins::tool_def("office", "play",
        "Play a video from the office's files folder on a screen in the office.",
        json::Object {{"file", file()}, {"screen", screen()}}, {"file"}));
    tools.push_back(builtins::tool_def("office", "show_file",
        "Show one page of a document large on a screen in the office.",
        json::Object {{"file", file()}, {"page", json::Object {{"type", "integer"}}}, {"screen", screen()}},
        {"file"}));
    tools.push_back(builtins::tool_def("office", "show_desktop",
        "Show the office computer's desktop on a screen, refreshed about once a second.",
        json::Object {{"screen", screen()}}, {}));
    tools.push_back(builtins::tool_def("office", "stop",
        "Clear a screen, or everything including the paper in the person's hand when no screen is given.",
        json::Object {{"screen", screen()}}, {}));
    return tools;
}

} // namespace qlm::office
