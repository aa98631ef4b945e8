/*
 * Carries out a tools/call for the MCP server and describes the tools a client may call. call_tool
 * picks the tool by name and hands it the request's id and arguments, and each tool gives back the
 * whole JSON-RPC reply as text, ready to send. The listing tools and plain text results write
 * their envelope straight into one string, while ask_agent builds a JSON value first, because it
 * adds a structured part. A tool that refuses its arguments answers with a result marked isError,
 * and an unknown name gets a JSON-RPC error instead.
 */
#include "server/routes/mcp_server.hpp"

#include "core/builtins/builtins.hpp"
#include "core/engine/turn/turn.hpp"
#include "core/json/json.hpp"
#include "core/json/json_time.hpp"
#include "core/json/json_writer.hpp"
#include "core/store/store.hpp"
#include "server/api/answer.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <ranges>
#include <variant>

namespace qlm::mcp_server {

namespace {

// Both limits are used twice: as the fallback handed to arg_whole and as the "default" in the
// schemas of tool_list. Sharing the constant keeps what a client reads in step with what a call
// does.
constexpr std::uint64_t DEFAULT_CHAT_LIMIT = 20;
constexpr std::uint64_t DEFAULT_LAST_MESSAGES = 40;

// The same envelope body that written_result writes by hand, but as an object that can still take
// more members; ask_agent needs that for structuredContent. A change to the shape of one must be
// made in the other too.
json::Object result_body(std::string_view text, bool is_error)
{
    return json::Object {
        {"content", json::Array {json::Object {{"type", "text"}, {"text", text}}}},
        {"isError", is_error},
    };
}

// Without a description the member is left out altogether, not written as null.
json::Value text_property(std::optional<std::string_view> description = std::nullopt)
{
    json::Object property {{"type", "string"}};
    if (description)
        property.insert_or_assign("description", *description);
    return property;
}

json::Value tool(std::string_view name, std::string_view description, json::Value schema)
{
    return json::Object {{"name", name}, {"description", description}, {"inputSchema", std::move(schema)}};
}

// A tool's answer in one pass: the envelope, with its text written in place by `write_text` (a
// JSON string, quotes and all).
template <typename WriteText>
std::string written_result(json::Value const& id, bool is_error, WriteText const& write_text)
{
    std::string out;
    out.reserve(api::ANSWER_BUFFER);
    json::CompactWriter writer(out);
    // The order of the calls below is the order of the text, so name order is kept by hand: id,
    // jsonrpc, result, then content before isError and text before type.
    writer.begin_object();
    writer.key("id");
    writer.value(id);
    writer.key("jsonrpc");
    writer.string("2.0");
    writer.key("result");
    writer.begin_object();
    writer.key("content");
    writer.begin_array();
    writer.element();
    writer.begin_object();
    writer.key("text");
    // This appends to the string the writer is writing to, between a key and the next one. The
    // callback must therefore add exactly one complete JSON string; anything more or less would
    // break the envelope around it.
    write_text(out);
    writer.key("type");
    writer.string("text");
    writer.end_object();
    writer.end_array();
    writer.key("isError");
    writer.boolean(is_error);
    writer.end_object();
    writer.end_object();
    return out;
}

// A tool's text that is itself indented JSON, written straight into the answer's string.
template <typename WriteJson>
std::string pretty_result(json::Value const& id, WriteJson const& write_json)
{
    return written_result(id, false, [&](std::string& out) {
        // The quotes are added here because the pretty writer supplies just the inside of the
        // string. The result is JSON within JSON: a client parses the answer, then parses the text
        // member again to get the array.
        out += '"';
        json::PrettyWriter pretty(out, json::PrettyWriter::Place::InString);
        write_json(pretty);
        out += '"';
    });
}

std::string entries_result(json::Value const& id, json::Array entries)
{
    json::Value const written(std::move(entries));
    return pretty_result(id, [&](json::PrettyWriter& out) { out.value(written); });
}

std::string list_agents(engine::Engine const& engine, json::Value const& id)
{
    // Held in a local until the writing is done, since the span handed to write_agent_entries
    // points into the list it holds.
    auto agents = agents::kept_agents(engine.paths);
    return pretty_result(id, [&](json::PrettyWriter& out) {
        write_agent_entries(out, agents ? std::span<agents::ListedAgent const>(**agents)
                                        : std::span<agents::ListedAgent const>());
    });
}

std::string list_chats(engine::Engine const& engine, json::Value const& id, json::Value const& arguments)
{
    auto const agent = builtins::arg_text(arguments, "agent");
    auto const limit = builtins::arg_whole(arguments, "limit", DEFAULT_CHAT_LIMIT);
    // An empty agent becomes nullopt, so that the store is asked for chats without naming an agent
    // and not for those of an agent called "".
    auto chats = store::list_sessions(
        engine.store, agent.empty() ? std::nullopt : std::optional<std::string_view>(agent));
    json::Array entries;
    if (chats)
        entries = chat_list_entries(*chats, limit);
    return entries_result(id, std::move(entries));
}

std::string read_chat(engine::Engine const& engine, json::Value const& id, json::Value const& arguments)
{
    auto const chat_id = builtins::arg_text(arguments, "chat_id");
    auto const last = builtins::arg_whole(arguments, "last", DEFAULT_LAST_MESSAGES);
    // A required argument left out is the caller's mistake, not a chat without messages.
    if (chat_id.empty())
        return tool_result(id, "chat_id is needed.", true);
    auto messages = store::list_messages(engine.store, chat_id);
    if (!messages)
        return tool_result(id, messages.error().message(), true);
    // `last` counts every message of the chat's end; only the written ones are handed out.
    auto const skip = messages->size() - std::min<std::uint64_t>(messages->size(), last);
    // Taking the smaller of size and last keeps the unsigned subtraction from wrapping. 100
    // messages with last 40 skip 60; 10 messages with last 40 skip 0; last 0 skips them all and
    // gives an empty array.
    auto entries = message_entries(std::span(*messages).subspan(skip));
    return entries_result(id, std::move(entries));
}

std::string ask_agent(engine::SharedEngine const& engine, std::string_view label, json::Value const& id,
    json::Value const& arguments)
{
    auto const agent = builtins::arg_text(arguments, "agent");
    auto const message = builtins::arg_text(arguments, "message");
    auto chat_id = builtins::arg_text(arguments, "chat_id");
    // The agent is required even when chat_id is given, although it then has no part in choosing
    // who answers.
    if (agent.empty() || message.empty())
        return tool_result(id, "agent and message are both needed.", true);
    if (chat_id.empty()) {
        auto const title = fmt::format("From {}", label);
        auto chat = engine::new_chat(*engine, agent, std::nullopt, title, std::nullopt);
        if (!chat)
            return tool_result(id, chat.error().message(), true);
        chat_id = std::move(chat->id);
    }
    // The chat's own agent answers, here on this computer, whichever agent was named.
    auto events = engine::answer(engine, chat_id, message, {});
    if (!events)
        return tool_result(id, events.error().message(), true);
    std::string reply;
    std::optional<std::string> failure;
    // Blocks until recv has no more events, which ends the turn for this call. Text pieces are
    // joined in the order they come ("Hel", then "lo", gives "Hello"), a later error replaces an
    // earlier one, and other kinds of event are passed over.
    while (auto event = events->recv()) {
        if (auto const* text = std::get_if<records::TextEvent>(&*event))
            reply += text->text;
        else if (auto const* error = std::get_if<records::ErrorEvent>(&*event))
            failure = error->message;
    }
    // Text that came before an error is the answer.
    if (failure && reply.empty())
        return tool_result(id, *failure, true);
    auto body = result_body(reply, false);
    // chat_id is the new chat's id when none was given, so the caller can send it back to continue
    // the chat.
    body.insert_or_assign("structuredContent", json::Object {{"chat_id", chat_id}, {"reply", reply}});
    return json::to_string(ok_reply(id, std::move(body)));
}

} // namespace

// The names here are what call_tool compares against, and the property names are what the tools
// read from the arguments, so each pair has to change together.
json::Value tool_list()
{
    auto const object_schema = [](json::Object properties, std::optional<json::Array> required) {
        json::Object schema {{"type", "object"}, {"properties", std::move(properties)}};
        // With nullopt the schema has no "required" member at all, which is how a tool says that
        // every argument may be left out.
        if (required)
            schema.insert_or_assign("required", std::move(*required));
        return json::Value(std::move(schema));
    };
    return json::Array {
        tool("list_agents",
            "The person's agents: name, slug, role and what each is for. Use the slug with ask_agent.",
            object_schema({}, std::nullopt)),
        tool("ask_agent",
            "Send a message to one agent and get its reply. The agent answers with its own instructions, "
            "tools, permissions and memory, as it would in the app. Give chat_id to continue an earlier "
            "chat; otherwise a new chat is started and its id comes back with the reply.",
            object_schema(
                {
                    {"agent", text_property("The agent's slug, from list_agents.")},
                    {"message", text_property()},
                    {"chat_id", text_property("A chat to continue, from an earlier reply or list_chats.")},
                },
                json::Array {"agent", "message"})),
        tool("list_chats", "The chats with an agent (or all agents): id, title, when last used.",
            object_schema(
                {
                    {"agent", text_property()},
                    {"limit", json::Object {{"type", "integer"}, {"default", DEFAULT_CHAT_LIMIT}}},
                },
                std::nullopt)),
        tool("read_chat", "The messages of one chat, newest last.",
            object_schema(
                {
                    {"chat_id", text_property()},
                    {"last",
                        json::Object {{"type", "integer"}, {"description", "Only the last N messages."},
                            {"default", DEFAULT_LAST_MESSAGES}}},
                },
                json::Array {"chat_id"})),
    };
}

std::string tool_result(json::Value const& id, std::string_view text, bool is_error)
{
    // append_string writes the quotes itself, so none are added here, unlike in pretty_result.
    return written_result(id, is_error, [&](std::string& out) { json::append_string(out, text); });
}

json::Array chat_list_entries(std::vector<records::StoreSession> const& chats, std::uint64_t limit)
{
    json::Array entries;
    // The limit comes from the caller and may be any unsigned value, while take counts in a signed
    // type. Cutting it to the list's size first keeps a huge limit from turning negative: 3 chats
    // with limit 20 take 3.
    for (auto const& chat : chats | std::views::take(std::min<std::uint64_t>(chats.size(), limit))) {
        entries.push_back(json::Object {
            {"agent", chat.agent},
            {"chat_id", chat.id},
            {"title", chat.title},
            {"updated_at", json::date_time_text(chat.updated_at)},
        });
    }
    return entries;
}

json::Array message_entries(std::span<records::StoreMessage const> messages)
{
    json::Array entries;
    for (auto const& message : messages) {
        // Skipped messages leave no gap or marker, so the array can be shorter than the span: 40
        // messages of which 15 are of another kind give 25 entries.
        if (message.kind != "text")
            continue;
        entries.push_back(json::Object {
            {"at", json::date_time_text(message.created_at)},
            {"role", records::role_text(message.role)},
            {"text", message.content},
        });
    }
    return entries;
}

void write_agent_entries(json::PrettyWriter& out, std::span<agents::ListedAgent const> agents)
{
    // Written straight from the kept agents: a value per agent built only to be written cost more
    // than the writing at thousands of agents.
    out.begin_array();
    for (auto const& agent : agents) {
        out.element();
        out.begin_object();
        out.key("name");
        out.string(agent->spec.name);
        out.key("role");
        out.string(agent->spec.role);
        out.key("slug");
        out.string(agent->slug);
        out.end_object();
    }
    out.end_array();
}

std::string call_tool(engine::SharedEngine const& engine, std::string_view label, json::Value const& id,
    json::Value const& params)
{
    // A name that is missing or not a string becomes an empty view, matches no tool and ends in
    // the unknown tool error.
    auto const* name_member = json_get(params, "name");
    std::string_view const name
        = name_member ? name_member->as_string().value_or(std::string_view()) : std::string_view();
    auto const* arguments_member = json_get(params, "arguments");
    // Left-out arguments count as an empty object, so each tool applies its own defaults and
    // checks: read_chat then answers "chat_id is needed."
    auto const arguments = arguments_member ? *arguments_member : json::Value(json::Object {});
    if (name == "list_agents")
        return list_agents(*engine, id);
    if (name == "ask_agent")
        return ask_agent(engine, label, id, arguments);
    if (name == "list_chats")
        return list_chats(*engine, id, arguments);
    if (name == "read_chat")
        return read_chat(*engine, id, arguments);
    return json::to_string(error_reply(id, INVALID_PARAMS, fmt::format("Unknown tool: {}", name)));
}

} // namespace qlm::mcp_server
