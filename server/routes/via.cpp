/*
 * Passes requests on to another computer through account::call_node and hands the reply back as it
 * comes, pulling each part from the reply's `next` when the response body asks for it. any_via
 * serves the general route with a rebuilt path and two of the request's headers.
 * relay_to_engine_device chooses for speech between serving here, refusing and passing on.
 */
#include "server/routes/via.hpp"

#include "core/account/account.hpp"
#include "server/api/answer.hpp"
#include "server/http/relay.hpp"

#include <array>
#include <utility>

namespace qlm::api {

namespace {

constexpr std::string_view VIA_PREFIX = "/api/via/";
constexpr std::array<std::string_view, 2> FORWARDED_HEADERS {"content-type", "accept"};

// The other computer's answer as this node's own.
server::http::Response relayed(account::NodeReply reply)
{
    qlm::http::Headers headers;
    for (auto& [name, value] : reply.headers)
        headers.add(std::move(name), std::move(value));
    return relayed_response(
        reply.status, headers, [next = std::move(reply.next)](std::stop_token const&) { return next(); });
}

} // namespace

std::string via_forwarded_path(std::string_view raw_path, std::optional<std::string> const& query)
{
    // The min keeps substr from throwing on a path shorter than the prefix.
    // "/api/via/n1/api/chats" leaves "n1/api/chats" here and ends as "/api/chats"; a path that
    // stops at "n1" ends as "/".
    auto rest = raw_path.substr(std::min(raw_path.size(), VIA_PREFIX.size()));
    auto const slash = rest.find('/');
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    std::string path = "/" + std::string(rest);
    if (query)
        path += "?" + *query;
    return path;
}

std::vector<std::pair<std::string, std::string>> proxy_header_pairs(
    qlm::http::Headers const& headers, std::span<std::string_view const> names)
{
    std::vector<std::pair<std::string, std::string>> pairs;
    for (auto const name : names) {
        auto const value = headers.get(name);
        if (!value)
            continue;
        // A header that tunnel_header turns down is left out, and the call still goes ahead.
        if (auto pair = account::tunnel_header(name, *value))
            pairs.push_back(std::move(*pair));
    }
    return pairs;
}

server::http::Response any_via(engine::SharedEngine const& engine, server::http::Request& request)
{
    auto const node = request.param("node").value_or("");
    auto const path = via_forwarded_path(request.path, request.query);
    auto reply = account::call_node(*engine, node, request.method, path,
        proxy_header_pairs(request.headers, FORWARDED_HEADERS), std::move(request.body));
    if (!reply) {
        // The locked case is told apart by its message text alone and answers 423; other failures
        // of the call answer 502.
        if (reply.error().message() == account::LOCKED) {
            auto answer = json_response(json::Object {{"error", "locked"}, {"locked", true}});
            answer.status = 423;
            return answer;
        }
        return error_response(502, reply.error().message());
    }
    return relayed(std::move(*reply));
}

std::optional<server::http::Response> relay_to_engine_device(engine::SharedEngine const& engine,
    qlm::http::Headers const& headers, std::string_view path, std::string_view content_type, std::string body)
{
    bool share = false;
    std::optional<std::string> on_node;
    {
        // Both settings are copied out in this block so that nothing from config.read() is held
        // during the call to the other computer.
        auto const settings = engine->config.read();
        share = settings->media.share;
        on_node = settings->speech.on_node;
    }
    // A request with this mark came from another node. It is served or refused here and never
    // passed on again, so two computers that name each other cannot send it in circles.
    if (headers.contains("x-qlm-for-device")) {
        if (share)
            return std::nullopt;
        return error_response(
            Error("That computer does not share its engine with your other devices. Switch it "
                  "on there in Settings › Picture, video, music."));
    }
    if (!on_node || on_node->empty())
        return std::nullopt;
    auto reply = account::call_node(*engine, *on_node, "POST", path,
        {{"content-type", std::string(content_type)}, {"x-qlm-for-device", "1"}}, std::move(body));
    if (!reply)
        return error_response(reply.error());
    return relayed(std::move(*reply));
}

} // namespace qlm::api
