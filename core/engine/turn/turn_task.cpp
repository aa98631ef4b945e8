#include "core/engine/turn/turn_task.hpp"

#include "core/builtins/registry.hpp"
#include "core/engine/engine.hpp"
#include "core/engine/turn/helpers.hpp"
#include "core/engine/turn/turn.hpp"
#include "core/live/live.hpp"
#include "core/log/log.hpp"
#include "core/store/store.hpp"

#include <fmt/format.h>

#include <deque>
#include <utility>

namespace qlm::engine {

namespace {

class LeadingText final : public providers::ReplyStream {
public:
    LeadingText(providers::ReplyStreamPtr inner, std::vector<std::string> texts)
        : m_inner(std::move(inner))
        , m_texts(texts.begin(), texts.end())
    {
    }

    std::optional<records::TurnEvent> next() override
    {
        if (!m_texts.empty()) {
            auto text = std::move(m_texts.front());
            m_texts.pop_front();
            return records::TextEvent {std::move(text)};
        }
        return m_inner->next();
    }

private:
    providers::ReplyStreamPtr m_inner;
    std::deque<std::string> m_texts;
};

constexpr auto IMAGE = 1; // index of ImagePart in ContentPart

bool has_picture(std::vector<chat::ContentPart> const& parts)
{
    return std::ranges::any_of(parts, [](auto const& part) { return part.index() == IMAGE; });
}

records::ErrorEvent reply_too_long()
{
    return records::ErrorEvent {fmt::format(
        "The reply was stopped at {} MB of text, the most one reply may hold.", MAX_REPLY_TEXT_BYTES >> 20)};
}

records::ErrorEvent out_of_time()
{
    return records::ErrorEvent {fmt::format(
        "The turn was stopped after {} minutes, the longest one turn may run.", TURN_TIME_LIMIT.count())};
}

// What the person is told when a message of the turn could not be written to the chat (a full
// disk, a broken database): the turn stops rather than go on as if it had been kept.
records::ErrorEvent not_stored(std::string_view chat_id, std::string_view what, Error const& error)
{
    log::error(LOG_TARGET, "chat {}: {} could not be stored: {}", chat_id, what, error.full_text());
    return records::ErrorEvent {fmt::format("The {} could not be saved: {}", what, error.message())};
}

} // namespace

providers::ReplyStreamPtr with_leading_text(providers::ReplyStreamPtr stream, std::vector<std::string> texts)
{
    if (texts.empty())
        return stream;
    return std::make_unique<LeadingText>(std::move(stream), std::move(texts));
}

void run_turn_task(TurnTask task)
{
    auto const& scope = task.scope;
    auto const& chat_id = scope.chat_id;
    auto const& store = scope.engine->store;
    // A page that went away loses only the events; the turn goes on and stores everything, so a
    // page that reloads finds the whole answer.
    auto pass_on = [&](records::TurnEvent event) { (void)scope.events.send(std::move(event)); };
    // Begun at the turn start when the first piece went out from there, with that piece in it.
    bool const begun_ahead = task.read_ahead && task.read_ahead->live;
    auto guard = begun_ahead ? std::move(*task.read_ahead->live) : live::begin(chat_id);
    auto reply = std::move(task.first_reply);
    auto const deadline = std::chrono::steady_clock::now() + task.time_limit;
    auto late = [&] { return std::chrono::steady_clock::now() >= deadline; };
    int rounds = 0;
    while (true) {
        ++rounds;
        if (rounds > 1 || !begun_ahead)
            live::clear(chat_id);
        std::string text;
        std::vector<ToolCall> calls;
        bool failed = false;
        // Set when the reply is cut off here: the rest of its stream is not read.
        std::optional<records::ErrorEvent> cut;
        // Whether the item in hand has already gone out to the caller.
        bool passed_on = false;
        // Whether the item in hand is already in the live text.
        bool in_live = false;
        auto next_item = [&]() -> std::optional<records::TurnEvent> {
            in_live = false;
            if (!task.read_ahead)
                return reply->next();
            passed_on = task.read_ahead->passed_on;
            in_live = begun_ahead;
            auto item = std::move(task.read_ahead->item);
            task.read_ahead.reset();
            return item;
        };
        while (auto item = next_item()) {
            if (auto* piece = std::get_if<records::TextEvent>(&*item)) {
                if (text.size() + piece->text.size() > MAX_REPLY_TEXT_BYTES) {
                    piece->text = std::string(first_bytes(piece->text, MAX_REPLY_TEXT_BYTES - text.size()));
                    cut = reply_too_long();
                }
                text += piece->text;
                if (!in_live)
                    live::append(chat_id, piece->text);
                if (cut && piece->text.empty())
                    break;
            } else if (auto* call = std::get_if<records::ToolCallEvent>(&*item)) {
                calls.push_back({std::move(call->id), std::move(call->name), std::move(call->input)});
                continue;
            } else if (std::holds_alternative<records::DoneEvent>(*item))
                continue;
            else if (std::holds_alternative<records::ErrorEvent>(*item))
                failed = true;
            if (!std::exchange(passed_on, false))
                pass_on(std::move(*item));
            if (!cut && late())
                cut = out_of_time();
            if (cut)
                break;
        }
        if (cut) {
            failed = true;
            pass_on(std::move(*cut));
        }
        if (!text.empty()) {
            std::optional<json::Value> data;
            if (task.other_agent)
                data = json::Object {{"agent", scope.agent.slug}, {"name", scope.agent.spec.name}};
            auto stored = store::append_message(
                store, chat_id, records::Role::assistant, text, task.model_label, "text", std::move(data));
            if (!stored) {
                live::clear(chat_id);
                pass_on(not_stored(chat_id, "reply", stored.error()));
                pass_on(records::DoneEvent {});
                return;
            }
        }
        live::clear(chat_id);
        if (calls.empty() || failed || rounds > TOOL_ROUND_LIMIT)
            break;

        RoundParts parts;
        if (!text.empty())
            // Built in place: growing an empty vector here trips GCC 12's null-dereference check.
            parts.assistant = {chat::ContentPart(chat::TextPart {text})};
        // A card the turn did not offer never reaches the person, so the model goes on.
        bool choices = std::ranges::any_of(calls, [&](ToolCall const& call) {
            auto tool = builtins::find_tool(call.name);
            return tool && tool->ends_turn && scope.offers(call.name);
        });
        for (auto const& call : calls) {
            if (auto handled = handle_tool_call(scope, call, parts); !handled) {
                pass_on(not_stored(chat_id, "tool result", handled.error()));
                pass_on(records::DoneEvent {});
                return;
            }
        }
        if (has_picture(parts.results))
            for (auto& message : task.messages)
                if (message.role == records::Role::tool)
                    std::erase_if(message.content, [](auto const& part) { return part.index() == IMAGE; });
        task.messages.push_back({std::move(parts.assistant), records::Role::assistant});
        task.messages.push_back({std::move(parts.results), records::Role::tool});
        if (choices) {
            pass_on(records::DoneEvent {});
            return;
        }
        if (late()) {
            pass_on(out_of_time());
            pass_on(records::DoneEvent {});
            return;
        }
        chat::ChatRequest request {.model = task.model,
            .messages = task.messages,
            .tools = task.tools,
            .system = task.system,
            .temperature = std::nullopt,
            .max_tokens = TURN_MAX_TOKENS};
        auto next = task.provider->chat(std::move(request));
        if (!next) {
            pass_on(records::ErrorEvent {next.error().message()});
            pass_on(records::DoneEvent {});
            return;
        }
        reply = std::move(*next);
    }
    if (rounds > TOOL_ROUND_LIMIT)
        pass_on(records::ErrorEvent {fmt::format("stopped after {} tool rounds", TOOL_ROUND_LIMIT)});
    pass_on(records::DoneEvent {});
}

} // namespace qlm::engine
