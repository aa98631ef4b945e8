#include "server/routes/approvals.hpp"

#include "core/json/json.hpp"
#include "server/api/answer.hpp"
#include "server/api/body.hpp"
#include "server/http/relay.hpp"

namespace qlm::api {

server::http::Response post_approvals(engine::SharedEngine const& engine, server::http::Request& request)
{
    return answer_approval(engine, request, account_nodes(*engine));
}

server::http::Response answer_approval(
    engine::SharedEngine const& engine, server::http::Request& request, AccountNodes const& nodes)
{
    auto const body = QLM_API_TRY(json_body<json::Value>(request));
    auto const id = std::string(request.param("id").value_or(""));
    auto const* allow = body.find("allow");
    // Taken out, not looked up: only the first answer reaches the turn.
    if (auto sender = engine::take_approval(*engine, id)) {
        bool const approved = allow && allow->as_bool() == true;
        // A turn that already ended has dropped its receiver; the answer is taken all the same.
        [[maybe_unused]] auto sent = sender->send(approved);
        return json_response(json::Object {{"ok", true}});
    }
    auto const* session = body.find("session");
    if (session && session->is_string()) {
        auto const chat_id = std::string(*session->as_string());
        std::optional<std::string> home;
        if (auto chat = store::get_session(engine->store, chat_id); chat && *chat)
            home = chat_route(engine, **chat, nodes);
        else
            home = chat_home(*engine, chat_id);
        if (home) {
            qlm::http::Headers headers;
            headers.add("content-type", "application/json");
            auto forwarded = json::to_string(json::Object {{"allow", allow ? *allow : json::Value()}});
            auto answer = nodes.call(*home, "POST", "/api/approvals/" + id, std::move(headers),
                std::move(forwarded), std::nullopt);
            if (answer)
                return relayed_response(answer->status, answer->headers, std::move(answer->body));
        }
    }
    return error_response(410, APPROVAL_GONE_TEXT);
}

} // namespace qlm::api
