#include "core/phone/phone.hpp"

#include "core/engine/turn/turn_tool.hpp"
#include "core/json/json.hpp"
#include "core/log/log.hpp"
#include "core/store/kv_keys.hpp"
#include "core/util/json_pieces.hpp"
#include "core/util/text_pieces.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <utility>

namespace qlm::phone {

namespace {

json::Value property(std::string_view description = {})
{
    json::Object schema;
    schema.insert_or_assign("type", "string");
    if (!description.empty())
        schema.insert_or_assign("description", description);
    return schema;
}

json::Value object_schema(std::vector<std::pair<std::string, json::Value>> properties,
    std::vector<std::string> const& required)
{
    json::Object members;
    for (auto& [name, schema] : properties)
        members.insert_or_assign(name, std::move(schema));
    json::Array names;
    for (auto const& name : required)
        names.push_back(name);
    json::Object schema;
    schema.insert_or_assign("properties", std::move(members));
    schema.insert_or_assign("required", std::move(names));
    schema.insert_or_assign("type", "object");
    return schema;
}

tools::ToolOutcome failed(std::string text)
{
    return {.text = std::move(text), .is_error = true, .picture = std::nullopt};
}

// The number the carrier shows: the one given, else the line's first; none without either.
std::optional<std::string> own_number(std::optional<std::string_view> from, config::PhoneConfig const& phone)
{
    if (from)
        return std::string(*from);
    if (!phone.numbers.empty())
        return phone.numbers.front();
    return std::nullopt;
}

} // namespace

std::vector<PhoneToolLine> phone_tools()
{
    return {
        {PhoneTool::call,
            {"builtin__phone__call",
                "Place a phone call from one of the team's numbers. You will be put on the line in a new "
                "chat and speak through text; give a clear purpose.",
                object_schema({{"to", property("E.164 number, e.g. +19075551234")}, {"purpose", property()},
                                  {"from", property("optional: which of our numbers to show")}},
                    {"to", "purpose"})}},
        {PhoneTool::sms,
            {"builtin__phone__sms", "Send a text message from one of the team's numbers.",
                object_schema(
                    {{"to", property()}, {"text", property()}, {"from", property()}}, {"to", "text"})}},
        {PhoneTool::hangup,
            {"builtin__phone__hangup",
                "End the current call. Say your goodbye first; include [hang up] in your spoken reply "
                "instead if you are on the line.",
                object_schema({{"call_id", property()}}, {"call_id"})}},
    };
}

Result<std::string> place_call(engine::Engine const& engine, std::string_view agent, std::string_view to,
    std::string_view purpose, std::optional<std::string_view> from)
{
    auto const phone = engine.config.read()->phone;
    auto secrets = QLM_TRY(config::load_secrets(engine.paths.account_dir));
    auto key = QLM_TRY(api_key(phone, secrets));
    auto caller = own_number(from, phone);
    if (!caller)
        return fail("phone: no caller-ID number configured");
    if (!phone.connection_id)
        return fail("phone: no Call Control Application id configured");
    json::Object state;
    state.insert_or_assign("agent", agent);
    state.insert_or_assign("purpose", purpose);
    json::Object body;
    body.insert_or_assign("client_state", encode_client_state(json::Value(std::move(state))));
    body.insert_or_assign("connection_id", *phone.connection_id);
    body.insert_or_assign("from", *caller);
    body.insert_or_assign("timeout_secs", 45);
    body.insert_or_assign("to", to);
    auto answer = QLM_TRY(carrier_request(key, "/calls", json::Value(std::move(body))));
    std::string call_id;
    if (auto const* data = answer.find("data"))
        call_id = util::json_text_field(*data, "call_control_id");
    if (call_id.empty())
        return fail("carrier did not return a call id");
    json::Object record;
    record.insert_or_assign("agent", agent);
    record.insert_or_assign("purpose", purpose);
    record.insert_or_assign("to", to);
    QLM_TRY(store::kv_set(
        engine.store, store::PHONE_PENDING_PREFIX + call_id, json::to_string(json::Value(std::move(record)))));
    log(*engine.phone_state, fmt::format("dialing {} from {} for {}", to, *caller, agent));
    return call_id;
}

Result<std::string> send_text(engine::Engine const& engine, std::string_view to, std::string_view text,
    std::optional<std::string_view> from)
{
    auto const phone = engine.config.read()->phone;
    auto secrets = QLM_TRY(config::load_secrets(engine.paths.account_dir));
    auto key = QLM_TRY(api_key(phone, secrets));
    auto sender = own_number(from, phone);
    if (!sender)
        return fail("phone: no sending number configured");
    json::Object body;
    body.insert_or_assign("from", *sender);
    if (phone.messaging_profile_id)
        body.insert_or_assign("messaging_profile_id", *phone.messaging_profile_id);
    body.insert_or_assign("text", text);
    body.insert_or_assign("to", to);
    auto answer = QLM_TRY(carrier_request(key, "/messages", json::Value(std::move(body))));
    log(*engine.phone_state, fmt::format("sms to {}: {}", to, util::first_chars(text, 60)));
    if (auto const* data = answer.find("data"))
        if (auto const* id = data->find("id"); id != nullptr && id->is_string())
            return std::string(id->string());
    return std::string("sent");
}

tools::ToolOutcome run_phone_tool(
    std::string_view agent, PhoneTool tool, engine::Engine const& engine, json::Value const& input)
{
    auto const allowed = engine.config.read()->phone.outbound_agents;
    if (!allowed.empty() && std::ranges::find(allowed, agent) == allowed.end() && tool != PhoneTool::hangup)
        return failed(fmt::format(
            "{} is not on the list of agents allowed to place calls or send texts (Settings › Phone).", agent));
    auto const from = util::json_trimmed_field(input, "from");
    std::optional<std::string_view> from_view;
    if (from)
        from_view = *from;
    switch (tool) {
    case PhoneTool::call: {
        auto to = util::json_trimmed_field(input, "to");
        auto purpose = util::json_trimmed_field(input, "purpose");
        if (!to || !purpose)
            return failed("to and purpose are required");
        auto call_id = place_call(engine, agent, *to, *purpose, from_view);
        if (!call_id)
            return failed(call_id.error().full_text());
        return {.text = fmt::format("Dialing {}. Call id {}. A chat named [call to] will open when they answer; "
                                    "you are not on this line in this chat.",
            *to, *call_id), .is_error = false, .picture = std::nullopt};
    }
    case PhoneTool::sms: {
        auto to = util::json_trimmed_field(input, "to");
        auto text = util::json_trimmed_field(input, "text");
        if (!to || !text)
            return failed("to and text are required");
        auto sent = send_text(engine, *to, *text, from_view);
        if (!sent)
            return failed(sent.error().full_text());
        return {.text = fmt::format("Sent ({}).", *sent), .is_error = false, .picture = std::nullopt};
    }
    case PhoneTool::hangup: {
        auto call_id = util::json_trimmed_field(input, "call_id");
        if (!call_id)
            return failed("call_id is required");
        if (auto done = call_action(engine, *call_id, "hangup", json::Value(json::Object {})); !done)
            return failed(done.error().full_text());
        return {.text = "Hung up.", .is_error = false, .picture = std::nullopt};
    }
    }
    std::unreachable();
}

void register_tools()
{
    std::vector<engine::TurnLine> lines;
    for (auto& line : phone_tools())
        lines.push_back({std::move(line.def),
            engine::chat_tool_run([tool = line.tool](std::shared_ptr<engine::Engine> const& engine,
                                      agents::AgentEntry const& agent, std::string_view, json::Value input) {
                return run_phone_tool(agent.slug, tool, *engine, input);
            })});
    engine::register_turn_group(lines, {}, [](engine::OfferScope const& scope) {
        auto const& phone = scope.config.phone;
        return phone.enabled && phone.api_secret && !phone.numbers.empty() && phone.agent
            && scope.granted("phone");
    });
}

} // namespace qlm::phone
