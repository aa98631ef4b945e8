// The messages and the live reply of a chat, polled by its open page: from the chat's home computer
// when it lives elsewhere and answers in time, else from this computer's copy.
#include "server/routes/route_common.hpp"
#include "server/routes/sessions.hpp"

#include "core/live/live.hpp"
#include "core/log/log.hpp"
#include "server/api/answer.hpp"
#include "server/http/relay.hpp"

namespace qlm::api {

namespace {

// The timeout warning in home_messages spells out "8 seconds" in its text, so a change here needs
// the same change there.
constexpr std::chrono::seconds HOME_MESSAGES_LIMIT {8};
constexpr std::chrono::seconds HOME_LIVE_LIMIT {4};

// Asks the home computer for the chat's list and gives nullopt on a failure, a timeout or a wrong
// shape. The reason goes to the log alone, so the caller can go on with the local copy and the
// page sees no error.
std::optional<json::Value> home_messages(
    std::string const& home, std::string const& chat_id, AccountNodes const& nodes)
{
    auto answer = fetch_home_messages(nodes, home, chat_id, HOME_MESSAGES_LIMIT);
    if (!answer) {
        if (answer.error().kind() == ErrorKind::Timeout)
            log::warn(
                API_LOG_TARGET, "messages of chat {} from its computer: no answer within 8 seconds", chat_id);
        else
            log::warn(
                API_LOG_TARGET, "messages of chat {} from its computer: {}", chat_id, answer.error().message());
        return std::nullopt;
    }
    if (!answer->is_array()) {
        log::warn(API_LOG_TARGET, "messages of chat {} from its computer: not a list", chat_id);
        return std::nullopt;
    }
    return std::move(*answer);
}

} // namespace

Response get_sessions_messages(SharedEngine const& engine, Request& request)
{
    return messages_with(engine, request, account_nodes(*engine));
}

Response messages_with(SharedEngine const& engine, Request& request, AccountNodes const& nodes)
{
    auto const id = chat_id_of(request);
    // Both conditions must hold: a chat without another home, or one whose home is offline, goes
    // straight to the local store and costs the poll no waiting.
    if (auto home = place_chat(engine, id, nodes, POLL_MODELS_MAX_AGE); home && nodes.online(*home)) {
        if (auto list = home_messages(*home, id, nodes))
            return json_response(*list);
    }
    // The last resort, so a failure here does become the error answer.
    auto messages = QLM_API_TRY(store::list_messages(engine->store, id));
    return json_record_response(messages);
}

Response get_sessions_live(SharedEngine const& engine, Request& request)
{
    return live_with(engine, request, account_nodes(*engine));
}

Response live_with(SharedEngine const& engine, Request& request, AccountNodes const& nodes)
{
    auto const id = chat_id_of(request);
    if (auto home = place_chat(engine, id, nodes, POLL_MODELS_MAX_AGE); home && nodes.online(*home)) {
        auto answer = nodes.call(*home, "GET", "/api/sessions/" + id + "/live", {}, {},
            std::chrono::duration_cast<std::chrono::milliseconds>(HOME_LIVE_LIMIT));
        // A home that answers with 400 or more counts like one that did not answer: its error is
        // dropped and the local state below is sent.
        if (answer && answer->status < 400)
            return relayed_response(answer->status, answer->headers, std::move(answer->body));
    }
    // Unreadable stats become default ones instead of failing the poll. With no live reply the
    // answer has running false and an empty partial.
    auto const stats = store::message_stats(engine->store, id).value_or(store::MessageStats {});
    auto const partial = live::get(id);
    return json_response(json::Object {
        {"running", partial.has_value()},
        {"partial", partial.value_or("")},
        {"count", stats.count},
        {"last", stats.newest_id},
    });
}

} // namespace qlm::api
