/*
 * Serves the shared chats by turning each request into a typed query or body and handing it to one
 * operation, mostly of the people module. A request that does not parse is answered at once,
 * before an operation runs. Most handlers end in answer_of, which makes either the JSON or the
 * error answer; listing, reading messages, deleting for all and showing held drafts build their
 * own. No state is kept here between requests.
 */
#include "server/routes/shared.hpp"

#include "core/account/client.hpp"
#include "core/people/people.hpp"
#include "server/api/answer.hpp"
#include "server/api/body.hpp"
#include "server/api/query.hpp"
#include "server/bodies/shared.hpp"

namespace qlm::api {

namespace {

struct MessagesQuery {
    std::string chat;
    // Stays 0 when the query leaves it out.
    std::int64_t after = 0;
};
QLM_RECORD(MessagesQuery, field(&Self::chat, "chat", required), field(&Self::after, "after", defaulted));

struct ChatQuery {
    std::string chat;
};
QLM_RECORD(ChatQuery, field(&Self::chat, "chat", required));

// Passes the operation's own JSON on unchanged, so the shape of these answers is decided in the
// called module.
Response answer_of(Result<json::Value> const& result)
{
    return result ? json_response(*result) : error_response(result.error());
}

} // namespace

Response get_shared(engine::SharedEngine const& engine, Request&)
{
    auto const listed = people::shared_chats(*engine);
    if (!listed)
        return error_response(listed.error());
    // Stays an empty array when there are no chats, so the page gets a list in that case too.
    json::Array chats;
    for (auto const& chat : listed->chats)
        chats.push_back(people::shared_chat_entry(chat, listed->me));
    return json_response(chats);
}

Response get_shared_messages(engine::SharedEngine const& engine, Request& request)
{
    auto const query = QLM_API_TRY(query_record<MessagesQuery>(request));
    auto text = people::shared_messages_text(*engine, query.chat, query.after);
    // The text is already JSON and is moved into the answer as it stands, without being parsed and
    // written again.
    return text ? detail::json_text_response(std::move(*text)) : error_response(text.error());
}

Response post_shared_delete(engine::SharedEngine const& engine, Request& request)
{
    auto const body = QLM_API_TRY(json_body<bodies::SharedDelete>(request));
    // Without for_all the message is only hidden through the people module. With it, the account
    // service is asked to delete it, and nothing is hidden here by this handler.
    if (!body.for_all)
        return answer_of(people::hide_message(*engine, body.chat, body.seq));
    auto const deleted
        = account::call(*engine, "shared_delete", json::Object {{"chat", body.chat}, {"seq", body.seq}});
    // The service's own result is not passed on; success is reported as a plain ok.
    return deleted ? json_response(json::Object {{"ok", true}}) : error_response(deleted.error());
}

Response post_shared_from_session(engine::SharedEngine const& engine, Request& request)
{
    auto const body = QLM_API_TRY(json_body<bodies::SharedFrom>(request));
    return answer_of(people::share_session(*engine, body.session, body.people, body.history));
}

Response post_shared_add(engine::SharedEngine const& engine, Request& request)
{
    auto const body = QLM_API_TRY(json_body<bodies::SharedAdd>(request));
    return answer_of(people::add_to_shared(*engine, body.chat, body.people, body.history));
}

Response post_shared_remove(engine::SharedEngine const& engine, Request& request)
{
    auto const body = QLM_API_TRY(json_body<bodies::SharedRemove>(request));
    return answer_of(people::remove_from_shared(*engine, body.chat, body.account));
}

Response post_shared_send(engine::SharedEngine const& engine, Request& request)
{
    auto const body = QLM_API_TRY(json_body<bodies::SharedSend>(request));
    return answer_of(people::send_to_shared(engine, body.chat, body.text, body.agent));
}

Response get_shared_held(engine::SharedEngine const& engine, Request& request)
{
    auto const query = QLM_API_TRY(query_record<ChatQuery>(request));
    json::Array held;
    for (auto& draft : people::shared_drafts(*engine, query.chat))
        held.push_back(std::move(draft));
    // The switch, the drafts and the answer status are read one after another, so they can differ
    // by a moment when something changes in between.
    return json_response(json::Object {{"full_send", people::full_send(*engine, query.chat)},
        {"held", std::move(held)}, {"status", people::answer_status_json(query.chat)}});
}

Response post_shared_release(engine::SharedEngine const& engine, Request& request)
{
    auto const body = QLM_API_TRY(json_body<bodies::SharedRelease>(request));
    // Unset and empty are different: a body without text passes nullopt, while an empty text is
    // passed as an empty view. The view points into body, which therefore has to live until the
    // call returns.
    std::optional<std::string_view> text;
    if (body.text)
        text = *body.text;
    return answer_of(people::release_held_reply(*engine, body.chat, body.id, body.send, text));
}

Response post_shared_full_send(engine::SharedEngine const& engine, Request& request)
{
    auto const body = QLM_API_TRY(json_body<bodies::SharedFullSend>(request));
    return answer_of(people::set_full_send(*engine, body.chat, body.on));
}

} // namespace qlm::api
