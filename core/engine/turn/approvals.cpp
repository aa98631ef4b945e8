/*
 * Decides whether a tool call may run, asking the person with a card when it needs leave. A
 * question registers a one-shot sender under a fresh id, sends the card as an event and blocks the
 * calling thread until the answer comes or the wait ends. File changes in a relayed chat are
 * checked first, and a yes to them is kept in the store; leave for desktop actions and shared
 * mirrors is not kept, so each such call asks again.
 */
#include "core/engine/turn/approvals.hpp"

#include "core/base/ids.hpp"
#include "core/builtins/registry.hpp"
#include "core/engine/engine.hpp"
#include "core/engine/turn/services.hpp"
#include "core/store/kv_keys.hpp"
#include "core/store/store.hpp"

#include <fmt/format.h>

namespace qlm::engine {

namespace {

// A name the registry does not know has no kind. Such a tool is not look-only, so in a shared
// mirror it needs leave.
bool of_kind(std::string_view name, builtins::ToolKind kind)
{
    auto tool = builtins::find_tool(name);
    return tool && tool->kind == kind;
}

bool ask(Engine& engine, ToolCall const& call, std::string kind, json::Value input,
    ChannelSender<records::TurnEvent> const& events)
{
    auto id = ids::new_uuid_v4();
    auto [sender, receiver] = make_oneshot<bool>();
    // Registered before the card goes out, so that even an immediate answer finds its entry.
    add_approval(engine, id, std::move(sender));
    // A page that went away misses the card; the wait below still ends at its limit.
    (void)events.send(records::ApprovalEvent {id, call.id, std::move(kind), std::move(input)});
    auto answer = receiver.wait_for(APPROVAL_WAIT);
    // Answered or not, the entry goes; what it held is no longer needed.
    (void)take_approval(engine, id);
    // No value means that no answer came, which counts as a refusal.
    return answer && *answer;
}

} // namespace

bool is_desktop_action(std::string_view name)
{
    return of_kind(name, builtins::ToolKind::desktop_action);
}

bool is_file_changing(std::string_view name)
{
    return of_kind(name, builtins::ToolKind::changes_files);
}

bool is_look_only(std::string_view name)
{
    return of_kind(name, builtins::ToolKind::reads);
}

std::optional<std::string> relayed_from(Engine const& engine, std::string_view chat_id)
{
    auto value = store::kv_get(engine.store, store::VIA_FROM_PREFIX + std::string(chat_id));
    // A failed read, a missing key and an empty value all count as a chat that was not relayed.
    if (!value || !*value || (*value)->empty())
        return std::nullopt;
    return std::move(**value);
}

bool files_ok(Engine const& engine, std::string_view chat_id, std::string_view from)
{
    auto value = store::kv_get(engine.store, fmt::format("files.ok.{}.{}", chat_id, from));
    // A failed read counts as no approval, so the person is asked again.
    return value && *value && **value == "1";
}

void set_files_ok(Engine const& engine, std::string_view chat_id, std::string_view from)
{
    // Remembering the approval saves asking again; without it the person is asked next time.
    (void)store::kv_set(engine.store, fmt::format("files.ok.{}.{}", chat_id, from), "1");
}

std::optional<tools::ToolOutcome> approve_tool_call(Engine& engine, std::string_view chat_id,
    config::AgentSpec const& agent, ToolCall const& call, ChannelSender<records::TurnEvent> const& events)
{
    bool desktop = is_desktop_action(call.name);
    auto from = relayed_from(engine, chat_id);
    if (is_file_changing(call.name) && from && !files_ok(engine, chat_id, *from)) {
        auto computer = engine.config.read()->node.name;
        // Shown on the card: the input's "path", or else its "from"; left as a default value when
        // the input has neither.
        json::Value path;
        if (call.input.as_object()) {
            if (auto const* given = call.input.find("path"))
                path = *given;
            else if (auto const* moved = call.input.find("from"))
                path = *moved;
        }
        json::Object input {{"computer", computer}, {"path", std::move(path)}, {"tool", call.name}};
        if (ask(engine, call, "files_elsewhere", std::move(input), events)) {
            set_files_ok(engine, chat_id, *from);
            return std::nullopt;
        }
        return tools::ToolOutcome {
            fmt::format("The person did not want files changed on {} from this chat (or did not "
                        "answer). They may switch this chat to their own device's folders. Do not "
                        "try again; tell them in one line what you were about to change.",
                computer),
            true, {}};
    }
    // An agent with no desktop mode set counts as not free, so its desktop actions ask too.
    bool needs_leave = (desktop && agent.desktop_mode.value_or("") != "free")
        || (turn_services().is_shared_mirror(engine, chat_id) && !is_look_only(call.name));
    if (!needs_leave || ask(engine, call, call.name, call.input, events))
        return std::nullopt;
    return tools::ToolOutcome {
        "The person did not allow this action (refused, or no answer within three minutes). Ask "
        "them what to do instead.",
        true, {}};
}

} // namespace qlm::engine
