/*
 * Turns the carrier's events into conversations with an agent. handle_event sends each event type
 * to its handler. A call gets a chat through open_chat, the link between them is stored under
 * "phone.call." and the call id, and later transcriptions use that link to find the chat. Text
 * messages are instead grouped in one chat per sender and local day. Turns on one call run one
 * after another under its call lock, and speech pieces gather in the shared heard map until the
 * caller falls quiet.
 */
#include "core/phone/local_time.hpp"
#include "core/phone/phone.hpp"

#include "core/base/text.hpp"
#include "core/engine/turn/turn.hpp"
#include "core/json/json.hpp"
#include "core/store/kv_keys.hpp"
#include "core/util/json_pieces.hpp"
#include "core/util/text_pieces.hpp"

#include <fmt/format.h>
#include <mutex>

namespace qlm::phone {

namespace {

constexpr std::size_t SPEECH_CHARS = 3000;
constexpr char LINE_OPEN[] = "[The line is open.]";
constexpr char HANG_UP_MARK[] = "[hang up]";
// The first slot takes the channel, such as "live phone call", and the second the instructions
// from the settings, which may be empty.
constexpr char RULES[] = "You are on a {}. Rules for this channel: answer in one to three short spoken sentences, "
                         "plain words, no markdown, no lists, no links. Ask one question at a time. If asked to do "
                         "something you cannot do on the line, say what you will do afterwards. Never read out "
                         "secrets or internal file paths. {}";

// Walks nested JSON by keys and returns the string at the end, or an empty one if a step is
// missing. In an array the step's first character is the index, so steps must not be empty and
// reach only items 0 to 9: {"to", "0", "phone_number"} reads the number of the first recipient.
std::string pointer_text(json::Value const& value, std::initializer_list<std::string_view> path)
{
    json::Value const* at = &value;
    for (auto step : path) {
        if (at->is_array()) {
            std::size_t index = static_cast<std::size_t>(step[0] - '0');
            if (index >= at->array().size())
                return {};
            at = &at->array()[index];
        } else {
            at = at->find(step);
            if (at == nullptr)
                return {};
        }
    }
    return at->is_string() ? std::string(at->string()) : std::string();
}

// The outer Result reports a store failure; an empty optional inside means the call has no chat
// yet.
Result<std::optional<std::string>> call_chat(engine::Engine const& engine, std::string_view call_id)
{
    return store::kv_get(engine.store, fmt::format("phone.call.{}", call_id));
}

json::Value transcription_body(std::string const& engine_name)
{
    json::Object body;
    body.insert_or_assign("language", "en");
    body.insert_or_assign("transcription_engine", engine_name);
    return body;
}

// The mark counts anywhere in the reply and in any case of letters, so "Goodbye! [Hang Up]"
// matches.
bool has_hang_up_mark(std::string_view reply)
{
    return text::to_lower(reply).find(HANG_UP_MARK) != std::string::npos;
}

// Lets the agent speak first. No caller text exists yet, so LINE_OPEN stands in for it and
// take_brief puts the brief before it. The call lock is held through the reply and the speaking,
// so a caller who talks early is answered afterwards.
Result<> open_line(engine::SharedEngine const& engine, std::string const& call_id, std::string const& chat_id)
{
    auto lock = call_lock(*engine->phone_state, call_id);
    std::unique_lock held(*lock);
    auto reply = QLM_TRY(agent_reply(engine, chat_id, take_brief(engine->store, chat_id, LINE_OPEN)));
    if (!reply.empty())
        QLM_TRY(speak(*engine, call_id, reply));
    return {};
}

Result<> call_initiated(engine::SharedEngine const& engine, config::PhoneConfig const& phone,
    std::string const& call_id, json::Value const& payload)
{
    // Calls placed from this side also raise this event; their chat is opened in call_answered.
    if (util::json_text_field(payload, "direction") != "incoming")
        return {};
    auto const from = util::json_text_field(payload, "from");
    auto const to = util::json_text_field(payload, "to");
    auto agent = route_by_rules(phone, "calls", from, to);
    if (!agent)
        return fail("no agent set for inbound calls");
    log(*engine->phone_state, fmt::format("incoming call from {} to {}", from, to));
    auto const title = fmt::format("[call] {} {}", from, local_time_text(timing().now(), "%m-%d %H:%M"));
    auto const lead = fmt::format("An incoming phone call from {} (to our number {}) was just answered. Greet "
                                  "the caller in one short sentence and ask how you can help.",
        from, to);
    auto chat_id = QLM_TRY(open_chat(*engine, *agent, title, lead, "live phone call"));
    // The link is stored before the call is answered, because call_answered and call_transcription
    // look the chat up by it.
    QLM_TRY(store::kv_set(engine->store, fmt::format("phone.call.{}", call_id), chat_id));
    json::Object body;
    body.insert_or_assign("transcription", true);
    body.insert_or_assign("transcription_config", transcription_body(phone.transcription_engine));
    return call_action(*engine, call_id, "answer", json::Value(std::move(body)));
}

// Serves both directions. An incoming call already has its chat from call_initiated and only needs
// its opening words. An outgoing one takes its agent and purpose from the pending record, or else
// from the client state in the payload, and gets its chat here. Without an agent in either, the
// event is ignored.
Result<> call_answered(engine::SharedEngine const& engine, config::PhoneConfig const& phone,
    std::string const& call_id, json::Value const& payload)
{
    if (auto chat = QLM_TRY(call_chat(*engine, call_id)))
        return open_line(engine, call_id, *chat);
    auto pending = QLM_TRY(store::kv_get(engine->store, store::PHONE_PENDING_PREFIX + call_id));
    auto record = call_client_state(util::parse_json_text(std::move(pending)), payload);
    auto const agent = util::json_text_field(record, "agent");
    auto const purpose = util::json_text_field(record, "purpose");
    if (agent.empty())
        return {};
    auto const to = util::json_text_field(payload, "to");
    auto const title = fmt::format("[call to] {} {}", to, local_time_text(timing().now(), "%m-%d %H:%M"));
    auto const lead = fmt::format("You called {}; they just picked up. Purpose of the call: {}. Open with who you "
                                  "are calling on behalf of and why, in one or two sentences.",
        to, purpose);
    auto chat_id = QLM_TRY(open_chat(*engine, agent, title, lead, "live phone call you placed"));
    QLM_TRY(store::kv_set(engine->store, fmt::format("phone.call.{}", call_id), chat_id));
    // Started only after the link is stored, since call_transcription drops speech for a call
    // without a chat.
    QLM_TRY(call_action(*engine, call_id, "transcription_start", transcription_body(phone.transcription_engine)));
    return open_line(engine, call_id, chat_id);
}

Result<> call_transcription(engine::SharedEngine const& engine, std::string const& call_id, json::Value const& payload)
{
    json::Value const* data = payload.find("transcription_data");
    json::Value const none;
    if (data == nullptr)
        data = &none;
    auto const* final_flag = data->find("is_final");
    // Only an explicit false marks a piece as interim; without the flag it counts as final.
    bool const is_final = !(final_flag != nullptr && final_flag->is_bool() && !final_flag->bool_value());
    std::string const piece(text::trim(util::json_text_field(*data, "transcript")));
    if (!is_final || piece.empty())
        return {};
    auto& state = *engine->phone_state;
    auto const clocks = timing();
    auto const stamp = clocks.monotonic();
    {
        std::lock_guard lock(state.heard_mutex);
        auto [entry, made] = state.heard.try_emplace(call_id, engine::HeardText {{}, stamp});
        if (!entry->second.text.empty())
            entry->second.text += ' ';
        entry->second.text += piece;
        entry->second.stamp = stamp;
    }
    // The mutex is released before this wait. Holding it would block the very pieces the wait is
    // meant to collect, on this call and on others.
    clocks.sleep(QUIET_TIME);
    std::string heard;
    {
        std::lock_guard lock(state.heard_mutex);
        auto entry = state.heard.find(call_id);
        // A newer piece has restamped the entry, and its handler will answer for both.
        if (entry != state.heard.end() && entry->second.stamp != stamp)
            return {};
        if (entry != state.heard.end()) {
            heard = std::move(entry->second.text);
            state.heard.erase(entry);
        }
    }
    // The entry is gone, for instance because the call ended during the wait, so there is nothing
    // to answer.
    if (heard.empty())
        return {};
    auto chat = QLM_TRY(call_chat(*engine, call_id));
    if (!chat)
        return {};
    // Taken only after the text was collected, so speech can go on gathering while an earlier turn
    // is still being answered.
    auto lock = call_lock(state, call_id);
    std::unique_lock held(*lock);
    log(state, fmt::format("caller: {}", heard));
    auto reply = QLM_TRY(agent_reply(engine, *chat, take_brief(engine->store, *chat, heard)));
    if (reply.empty())
        return {};
    log(state, fmt::format("agent: {}", util::first_chars(reply, 80)));
    QLM_TRY(speak(*engine, call_id, reply));
    if (has_hang_up_mark(reply)) {
        // Leaves time for the farewell to be heard before the line is cut.
        clocks.sleep(HANG_UP_AFTER);
        // A hang-up the carrier refuses leaves the call to end from the other side.
        (void)call_action(*engine, call_id, "hangup", json::Value(json::Object {}));
    }
    return {};
}

// Notes the end in the chat, then forgets the call's lock and any unanswered speech. A failed chat
// lookup is reported only after that cleanup, so a store error does not leave entries behind in
// the maps.
Result<> call_hangup(engine::SharedEngine const& engine, std::string const& call_id, json::Value const& payload)
{
    auto& state = *engine->phone_state;
    auto chat = call_chat(*engine, call_id);
    if (chat && *chat) {
        auto const cause = util::json_text_field(payload, "hangup_cause");
        // The note is for the person reading the chat; the call has ended whether it is kept or not.
        (void)store::append_message(engine->store, **chat, records::Role::user,
            fmt::format("[Call ended: {}]", cause), std::nullopt, "text", std::nullopt);
        log(state, fmt::format("call ended ({})", cause));
    }
    {
        std::lock_guard lock(state.call_locks_mutex);
        if (auto found = state.call_locks.find(call_id); found != state.call_locks.end())
            state.call_locks.erase(found);
    }
    {
        // Erasing the text also stops a handler still waiting in call_transcription: it wakes,
        // finds no entry and returns.
        std::lock_guard lock(state.heard_mutex);
        if (auto found = state.heard.find(call_id); found != state.heard.end())
            state.heard.erase(found);
    }
    if (!chat)
        return fail(chat.error());
    return {};
}

// Answers a text message in the sender's chat for the day. A message without a sender or without
// text is ignored.
Result<> message_received(engine::SharedEngine const& engine, config::PhoneConfig const& phone, json::Value const& payload)
{
    auto const from = pointer_text(payload, {"from", "phone_number"});
    auto const to = pointer_text(payload, {"to", "0", "phone_number"});
    auto const message = util::json_text_field(payload, "text");
    auto const id = util::json_text_field(payload, "id");
    if (from.empty() || message.empty())
        return {};
    auto const seen_key = fmt::format("phone.sms.seen.{}", id);
    // A message delivered again under an id already seen is dropped. Messages without an id skip
    // this test and are always handled.
    if (!id.empty() && QLM_TRY(store::kv_get(engine->store, seen_key)))
        return {};
    // Marked before the agent runs, so a copy that arrives during a slow reply is not answered a
    // second time.
    QLM_TRY(store::kv_set(engine->store, seen_key, "1"));
    log(*engine->phone_state, fmt::format("sms from {}: {}", from, util::first_chars(message, 60)));
    auto agent = route_by_rules(phone, "texts", from, to);
    if (!agent)
        return fail("no agent set for inbound texts");
    auto const now = timing().now();
    // The local date is part of the key, so the first text after midnight starts a new chat.
    auto const thread_key = fmt::format("phone.sms.thread.{}.{}", from, local_time_text(now, "%Y-%m-%d"));
    std::optional<std::string> chat_id;
    if (auto known = QLM_TRY(store::kv_get(engine->store, thread_key)))
        if (QLM_TRY(store::get_session(engine->store, *known)))
            chat_id = *known;
    if (!chat_id) {
        auto const title = fmt::format("[sms] {} {}", from, local_time_text(now, "%m-%d"));
        auto const lead = fmt::format("A text message conversation with {} (to our number {}). Reply as a text: "
                                      "short, plain, under 300 characters unless more is truly needed.",
            from, to);
        chat_id = QLM_TRY(open_chat(*engine, *agent, title, lead, "text-message thread"));
        QLM_TRY(store::kv_set(engine->store, thread_key, *chat_id));
    }
    auto reply = QLM_TRY(agent_reply(engine, *chat_id, take_brief(engine->store, *chat_id, message)));
    // With automatic replies off, the agent's turn has still run in the chat, but nothing is sent
    // to the sender.
    if (phone.auto_reply_sms && !reply.empty()) {
        std::optional<std::string_view> ours;
        // Names the number the message was sent to as our side of the reply, or none if the
        // payload did not give it.
        if (!to.empty())
            ours = to;
        QLM_TRY(send_text(*engine, from, reply, ours));
    }
    return {};
}

} // namespace

// Removes bold marks and backticks that a voice would stumble over, so "**Yes**, run `ls`" becomes
// "Yes, run ls". The cut to 3000 characters comes after, so removed marks do not use up the limit.
std::string speech_text(std::string_view text)
{
    auto cleaned = util::replace_all(util::replace_all(text, "**", ""), "`", "");
    return util::first_chars(cleaned, SPEECH_CHARS);
}

Result<> speak(engine::Engine const& engine, std::string_view call_id, std::string_view text)
{
    auto const voice = engine.config.read()->phone.voice;
    json::Object body;
    body.insert_or_assign("language", "en-US");
    body.insert_or_assign("payload", speech_text(text));
    body.insert_or_assign("voice", voice);
    return call_action(engine, call_id, "speak", json::Value(std::move(body)));
}

// Creates the chat and stores its brief without sending anything to the agent; take_brief hands
// the brief over with the first turn.
Result<std::string> open_chat(engine::Engine const& engine, std::string_view agent, std::string_view title,
    std::string_view lead, std::string_view channel)
{
    auto chat = QLM_TRY(engine::new_chat(engine, agent, std::nullopt, title, std::nullopt));
    auto const instructions = engine.config.read()->phone.instructions.value_or("");
    // The lead carries text from outside, such as the caller's number, and goes in as an argument,
    // so braces in it are not read as format fields.
    auto const brief = fmt::format("{}\n\n{}", lead, fmt::format(RULES, channel, instructions));
    QLM_TRY(store::kv_set(engine.store, fmt::format("phone.brief.{}", chat.id), brief));
    return chat.id;
}

// Entry point for carrier events. The phone settings are copied once and passed to the handlers
// that route or open calls and texts. Event types not listed here are accepted and ignored, so
// they are not reported as failures.
Result<> handle_event(engine::SharedEngine const& engine, std::string_view event_type,
    std::string_view call_id, json::Value const& payload)
{
    auto const phone = engine->config.read()->phone;
    std::string const id(call_id);
    if (event_type == "call.initiated")
        return call_initiated(engine, phone, id, payload);
    if (event_type == "call.answered")
        return call_answered(engine, phone, id, payload);
    if (event_type == "call.transcription")
        return call_transcription(engine, id, payload);
    if (event_type == "call.hangup")
        return call_hangup(engine, id, payload);
    if (event_type == "message.received")
        return message_received(engine, phone, payload);
    return {};
}

} // namespace qlm::phone
