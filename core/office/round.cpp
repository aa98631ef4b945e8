#include "core/office/office.hpp"

#include "core/builtins/builtins.hpp"
#include "core/engine/turn/office_tools.hpp"
#include "core/engine/turn/turn.hpp"
#include "core/store/kv_keys.hpp"
#include "core/store/store.hpp"

#include <fmt/format.h>

#include <variant>

namespace qlm::office {

namespace {

constexpr char CHAT_TITLE[] = "RO Zezozo";

// The agent's RO Zezozo chat: the remembered one while it exists and is marked as an office chat,
// else a new one, marked before it is remembered so that no ask ever runs in a chat without the mark.
Result<std::string> office_chat(engine::Engine const& engine, std::string_view slug)
{
    auto chat_key = CHAT_KEY + std::string(slug);
    if (auto remembered = QLM_TRY(store::kv_get(engine.store, chat_key))) {
        auto session = QLM_TRY(store::get_session(engine.store, *remembered));
        if (session && is_office_chat(engine, *remembered))
            return *remembered;
    }
    auto chat = QLM_TRY(engine::new_chat(engine, slug, std::nullopt, CHAT_TITLE, std::nullopt));
    QLM_TRY(store::kv_set(engine.store, store::OFFICE_CHAT_PREFIX + chat.id, slug));
    QLM_TRY(store::kv_set(engine.store, chat_key, chat.id));
    return chat.id;
}

std::vector<json::Value> take_commands(engine::OfficeState& office, std::string const& chat_id)
{
    std::vector<json::Value> taken;
    std::lock_guard lock(office.commands_mutex);
    if (auto found = office.commands.find(chat_id); found != office.commands.end()) {
        taken = std::move(found->second);
        office.commands.erase(found);
    }
    return taken;
}

} // namespace

Result<Answer> answer_ask(engine::SharedEngine const& engine, std::string_view slug, json::Value const& ask)
{
    auto chat_id = QLM_TRY(office_chat(*engine, slug));
    // Commands left from an earlier round belong to an answer already given; this round starts clean.
    (void)take_commands(*engine->office_state, chat_id);
    auto events = QLM_TRY(engine::start_turn(engine, chat_id, describe_ask(ask), {}));

    std::string reply;
    std::optional<std::string> error;
    while (auto event = events.recv()) {
        if (auto const* text = std::get_if<records::TextEvent>(&*event))
            reply += text->text;
        else if (std::holds_alternative<records::ToolCallEvent>(*event)) {
            if (!reply.empty() && !reply.ends_with(' '))
                reply += ' ';
        } else if (auto const* failed = std::get_if<records::ErrorEvent>(&*event))
            error = failed->message;
    }

    Answer answer;
    answer.commands = take_commands(*engine->office_state, chat_id);
    auto split = split_office_blocks(reply);
    auto roots = engine->config.read()->tools.roots;
    auto blocks = checked_block_commands(
        std::move(split.commands), add_office_folder(*engine, builtins::expand_folders(roots)));
    answer.commands.insert(answer.commands.end(), std::make_move_iterator(blocks.begin()),
        std::make_move_iterator(blocks.end()));
    answer.text = spoken_text(split.text);
    if (answer.text.empty()) {
        if (error)
            return fail(std::move(*error));
        answer.text = answer.commands.empty() ? "I have nothing to add." : "Here you go.";
    }
    return answer;
}

} // namespace qlm::office
