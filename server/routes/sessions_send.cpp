// POST /api/sessions/:id/send: the road of one message. The turn runs here and its events go out
// as an event stream on this request, or the chat's home computer gets the message and its answer
// is handed back.
#include "server/routes/sessions.hpp"

#include "core/account/account.hpp"
#include "core/base/text.hpp"
#include "core/codec/codec.hpp"
#include "core/engine/turn/turn.hpp"
#include "core/json/json.hpp"
#include "core/log/log.hpp"
#include "core/store/kv_keys.hpp"
#include "server/api/answer.hpp"
#include "server/api/body.hpp"
#include "server/api/frames.hpp"
#include "server/bodies/bodies.hpp"
#include "server/http/relay.hpp"
#include "server/http/sse.hpp"
#include "server/jobs/jobs.hpp"
#include "server/state/sync_nudge.hpp"

namespace qlm::api {

namespace {

// The relaying computer's node id when it counts: visible ASCII and tabs only, and not this one.
std::string relayed_from(Request const& request, std::string_view own_id)
{
    auto const header = request.headers.get("x-qlm-from");
    if (!header || *header == own_id)
        return {};
    bool const visible
        = std::ranges::all_of(*header, [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7e); });
    return visible ? std::string(*header) : std::string();
}

Response relay_send(SharedEngine const& engine, std::string const& id, std::string const& home,
    bodies::SendBody const& body, std::string const& own_id, AccountNodes const& nodes)
{
    std::string agent;
    if (auto chat = store::get_session(engine->store, id); chat && *chat)
        agent = (*chat)->agent;
    if (!nodes.online(home))
        return home_away_response(*engine, home, agent, nodes);
    auto const forwarded = json::to_string(json::Object {
        {"text", body.text},
        {"attachments", codec::to_value(body.attachments)},
        {"agent", body.agent ? json::Value(*body.agent) : json::Value()},
    });
    qlm::http::Headers headers;
    headers.add("content-type", "application/json");
    headers.add("x-qlm-from", own_id);
    auto answer = nodes.call(
        home, "POST", "/api/sessions/" + id + "/send", std::move(headers), forwarded, std::nullopt);
    if (!answer || answer->status >= 500)
        return home_away_response(*engine, home, agent, nodes);
    // The messages the home stores reach this computer with the next round.
    server::start_delayed_sync(engine);
    return relayed_response(answer->status, answer->headers, std::move(answer->body));
}

} // namespace

Response post_sessions_send(SharedEngine const& engine, Request& request)
{
    return send_message(engine, request, account_nodes(*engine));
}

Response send_message(SharedEngine const& engine, Request& request, AccountNodes const& nodes)
{
    auto const body = QLM_API_TRY(json_body<bodies::SendBody>(request));
    if (text::trim(body.text).empty())
        return error_response(400, "empty message");
    auto const own_id = own_node_id(*engine);
    auto const id = chat_id_of(request);
    std::optional<records::StoreSession> held;
    if (auto home = place_chat(engine, id, nodes, held))
        return relay_send(engine, id, *home, body, own_id, nodes);

    // Written only when it changes: every write waits for the disk, and this one comes before the
    // reply's first piece.
    auto const from = relayed_from(request, own_id);
    auto const key = store::VIA_FROM_PREFIX + id;
    // A mark that cannot be written keeps the one stored before; the reply goes on rather than fail on it.
    if (auto stored = store::kv_get(engine->store, key); !stored || *stored != from) [[maybe_unused]]
        auto written = store::kv_set(engine->store, key, from);
    // The empty text names the chat's own agent, as no agent does.
    std::optional<std::string_view> agent;
    if (body.agent && !body.agent->empty())
        agent = *body.agent;
    auto started = held
        ? engine::start_held_turn(engine, std::move(*held), body.text, body.attachments, agent)
        : engine::start_held_turn(engine, id, body.text, body.attachments, agent);
    if (!started) {
        send_failure_report_job(engine, "send failed: " + started.error().message());
        return error_response(started.error());
    }
    auto payload = [](records::TurnEvent const& event) {
        std::string out;
        records::turn_event_to_json(out, event);
        return out;
    };
    // A frame already waiting leaves with the answer's head, in one write.
    std::string first;
    if (auto waiting = started->events.recv_for(std::chrono::steady_clock::duration::zero()))
        first = server::http::sse_frame(payload(*waiting));
    // The turn's task is let go when the next frame is asked for, which is once the head and the
    // first frame are out.
    auto response = server::http::event_stream(
        [frames = server::http::channel_frames(std::move(started->events), payload),
            hand_over = std::move(started->hand_over)](std::stop_token const& stop) mutable {
            hand_over.let_go();
            return frames(stop);
        });
    response.body = std::move(first);
    response.headers.add("x-accel-buffering", "no");
    return response;
}

} // namespace qlm::api
