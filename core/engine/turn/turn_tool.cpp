#include "core/engine/turn/turn_tool.hpp"

#include "core/attachments/attachments.hpp"
#include "core/base/encoding.hpp"
#include "core/computer/computer.hpp"
#include "core/engine/engine.hpp"
#include "core/engine/turn/choices.hpp"
#include "core/engine/turn/office_tools.hpp"
#include "core/engine/turn/services.hpp"
#include "core/threads/blocking.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace qlm::engine {

namespace {

ToolRun screen_picture(TurnScope const& scope, ToolCall const&)
{
    auto captured = spawn_blocking(computer::screenshot).join_flat();
    if (!captured)
        return {{captured.error().message(), true, {}}, {}};
    auto name = screen_picture_name();
    // The copy among the chat's files is for the person; the model gets the picture either way.
    (void)attachments::save_file(
        scope.engine->store, scope.engine->paths.account_dir, scope.chat_id, name, captured->jpeg);
    ToolRun run;
    std::string closing;
    if (scope.supports_images) {
        run.picture = chat::ImagePart {"image/jpeg", encoding::base64_encode(captured->jpeg), name};
        closing = "The image follows. Give coordinates in this image's pixels.";
    } else
        closing
            = "This model cannot see images; choose a model that can (most cloud models do) to work with the "
              "screen.";
    run.outcome.text = fmt::format("Screenshot {}x{} of a {}x{} screen, saved in this chat's files as {}. {}",
        captured->width, captured->height, captured->screen_width, captured->screen_height, name, closing);
    return run;
}

// The browser saves the picture among the chat's files, so the call names the turn's chat
// whatever the model wrote there.
ToolRun browser_screenshot(TurnScope const& scope, ToolCall const& call)
{
    auto input = call.input;
    if (input.is_null())
        input = json::Object {};
    if (input.is_object())
        input.object().insert_or_assign("session_id", scope.chat_id);
    return {
        turn_services().call_tool(*scope.context, scope.agent, scope.offered, call.name, std::move(input)),
        {}};
}

// Gives the executor's descriptor of an own tool the turn's handler.
void run_in_turn(std::string_view group, std::string_view tool, TurnTool turn)
{
    if (auto kept = builtins::find_tool(group, tool))
        register_turn_tool(*kept, std::move(turn));
}

} // namespace

bool OfferScope::granted(std::string_view group) const
{
    return grants.all || std::ranges::find(grants.builtin_groups, group) != grants.builtin_groups.end();
}

TurnTool const* turn_tool(builtins::ToolDescriptor const& descriptor)
{
    return std::any_cast<TurnTool>(&descriptor.turn);
}

void register_turn_tool(builtins::ToolDescriptor descriptor, TurnTool turn)
{
    descriptor.turn = std::move(turn);
    builtins::register_tool(std::move(descriptor));
}

TurnRun chat_tool_run(ChatToolRunner runner)
{
    return [runner = std::move(runner)](TurnScope const& scope, ToolCall const& call) {
        return ToolRun {runner(scope.engine, scope.agent, scope.chat_id, call.input), {}};
    };
}

void register_turn_group(std::vector<TurnLine> const& lines, builtins::ToolDescriptor const& shape,
    std::function<bool(OfferScope const& scope)> when)
{
    for (auto const& [def, run] : lines) {
        auto words = builtins::name_words(def.name);
        if (!words)
            continue;
        auto descriptor = shape;
        descriptor.group = std::string(words->group);
        descriptor.tool = std::string(words->tool);
        descriptor.define = [def](builtins::BuiltinContext const*) { return def; };
        TurnTool turn {.offer = [def, when](OfferScope const& scope) -> std::optional<chat::ToolDef> {
                           if (when && !when(scope))
                               return std::nullopt;
                           return def;
                       },
            .run = run};
        register_turn_tool(std::move(descriptor), std::move(turn));
    }
}

std::optional<chat::ToolDef> def_named(std::vector<chat::ToolDef> defs, std::string_view name)
{
    auto found = std::ranges::find(defs, name, &chat::ToolDef::name);
    if (found == defs.end())
        return std::nullopt;
    return std::move(*found);
}

void register_turn_tools()
{
    run_in_turn("desktop", "screenshot", {.run = screen_picture});
    run_in_turn("browser", "screenshot", {.run = browser_screenshot});

    // Offered in the RO Zezozo chat alone, where agents only read and show things.
    std::vector<TurnLine> office_lines;
    for (auto& [tool, def] : office::office_tools())
        office_lines.push_back(
            {std::move(def), [tool](TurnScope const& scope, ToolCall const& call) {
                 return ToolRun {office::run_office_tool(*scope.engine, scope.chat_id, tool, call.input), {}};
             }});
    builtins::ToolDescriptor office;
    office.office = true;
    register_turn_group(office_lines, office, [](OfferScope const& scope) { return scope.office_chat; });

    // The cards only talk to the person; the RO Zezozo chat, which offers only what reads and shows,
    // leaves them out. A card ends the turn: the person's answers come as their next message.
    auto const ask = [](builtins::QuestionCard card) -> TurnRun {
        return [card](TurnScope const& scope, ToolCall const& call) {
            return ToolRun {builtins::run_choices(*scope.engine, scope.chat_id, card, call.input), {}};
        };
    };
    auto cards = builtins::choices_tool();
    builtins::ToolDescriptor card;
    card.kind = builtins::ToolKind::asks_person;
    auto last_card = card;
    last_card.ends_turn = true;
    register_turn_group({{std::move(cards.choices), ask(builtins::QuestionCard::choices)}}, last_card, {});
    register_turn_group({{std::move(cards.done), ask(builtins::QuestionCard::done)}}, card, {});
}

} // namespace qlm::engine
