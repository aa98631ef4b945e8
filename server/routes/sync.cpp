/*
 * Answers the other computers of a team during a sync round, and this computer's own page for
 * pairing, joining, status and syncing at once. The peer routes have two stages: the admit
 * functions check the signature from the request head alone, and the post functions check it
 * again, open the sealed body and read its record. They then remember the sender, do the work and
 * seal the result with the same team key. The status route reads the sync state that is shared
 * with the rest of the engine, copying each part under its own mutex.
 */
#include "server/routes/sync.hpp"

#include "core/base/encoding.hpp"
#include "core/sync/round/round.hpp"
#include "core/sync/sync.hpp"
#include "core/util/options.hpp"
#include "server/api/answer.hpp"
#include "server/api/body.hpp"
#include "server/bodies/settings.hpp"
#include "server/http/body.hpp"
#include "server/jobs/jobs.hpp"
#include "server/routes/route_common.hpp"

#include <algorithm>
#include <expected>
#include <mutex>
#include <variant>

namespace qlm::api {

namespace {

constexpr std::string_view NOT_PAIRED = "this node is not paired with a team yet";
constexpr std::string_view BAD_SIGNATURE = "peer signature rejected";

// A header as text: visible ASCII and tab only, else empty.
std::string header_text(Request const& request, std::string_view name)
{
    return std::string(util::header_text(request.headers.get(name)).value_or(""));
}

// A view without a copy: it is valid only while the vector's bytes stay where they are.
std::string_view plain_text(std::vector<std::uint8_t> const& bytes)
{
    return {reinterpret_cast<char const*>(bytes.data()), bytes.size()};
}

// The record may view into the opened text, which it keeps (a moved vector keeps its bytes where
// they are).
template <typename T>
struct Opened {
    sync::TeamKey key;
    // Stands before the record, so it is destroyed after it and the record's views never outlive
    // the text they point into.
    std::vector<std::uint8_t> plain;
    T record;
};

// The team key, and the signature over the route's own path: the steps that need no body.
std::expected<sync::TeamKey, Response> signed_peer_request(
    engine::Engine const& engine, Request const& request, std::string_view path)
{
    auto const secrets = config::load_secrets(engine.paths.account_dir);
    // Secrets that cannot be read are treated like a missing key, so both cases give the "not
    // paired" answer.
    auto const key = secrets ? sync::team_key(*secrets) : std::nullopt;
    if (!key)
        return std::unexpected(peer_error_json(NOT_PAIRED));
    // A header that is missing or not plain text arrives here as an empty string. The path is part
    // of what is checked, so each route has to pass its own constant and not that of another
    // route.
    if (!sync::verify_peer_request(*key, header_text(request, "x-qlm-node"), header_text(request, "x-qlm-ts"),
            path, header_text(request, "x-qlm-sig")))
        return std::unexpected(peer_error_json(BAD_SIGNATURE));
    return *key;
}

// Gives the refusal, or nullopt when the request may go on. The key is dropped here;
// open_peer_request loads it again.
std::optional<Response> refused_peer_head(
    engine::Engine const& engine, Request const& head, std::string_view path)
{
    auto key = signed_peer_request(engine, head, path);
    if (!key)
        return std::move(key).error();
    return std::nullopt;
}

// The steps every peer route opens with: a body over the route's limit (never read) refused before
// any check, the team key, the signature, the sealed body, the route's record.
template <typename T>
std::variant<Opened<T>, Response> open_peer_request(engine::Engine const& engine, Request& request,
    std::string_view path, Result<T> (*read)(std::string_view))
{
    // Has to come first: a body over the limit was not taken in, so there is nothing to open
    // further down.
    if (request.body_over_limit)
        return server::http::body_too_large();
    auto key = signed_peer_request(engine, request, path);
    if (!key)
        return std::move(key).error();
    // The sealed body is moved out of the request, so no later step may read request.body.
    auto opened = sync::open_text_with_team_key(*key, std::move(request.body));
    if (!opened)
        return peer_error_json(opened.error().message());
    // The record may point into the opened text. Moving the vector into Opened below hands over
    // its buffer, so those views stay good; copying it into a new vector would leave them pointing
    // at the old one.
    auto record = read(plain_text(*opened));
    if (!record)
        return error_response(Error("peer body: " + record.error().message(), ErrorKind::InvalidInput));
    return Opened<T> {*key, std::move(*opened), std::move(*record)};
}

// Only finished results pass through here. Refusals and failures of the peer routes go out as
// ordinary error answers, unsealed.
Response sealed_text_answer(sync::TeamKey const& key, std::string json)
{
    auto answer = Response::empty(200);
    answer.headers.set("content-type", "application/octet-stream");
    answer.body = sync::seal_text_with_team_key(key, std::move(json));
    return answer;
}

// The writer is a plain function pointer for the same T as the record, so a record cannot be
// paired with the writer of another type.
template <typename T>
Response sealed_answer(sync::TeamKey const& key, T const& record, void (*write)(std::string&, T const&))
{
    std::string json;
    write(json, record);
    return sealed_text_answer(key, std::move(json));
}

json::Value texts(std::vector<std::string> const& list)
{
    json::Array array;
    for (auto const& text : list)
        array.push_back(text);
    return array;
}

json::Value array_of(std::vector<json::Value> list)
{
    json::Array array;
    for (auto& value : list)
        array.push_back(std::move(value));
    return array;
}

// An id without an entry gives an empty list, so the page gets an array for each peer, never a
// null.
std::vector<std::string> found_or_empty(engine::AddressMap const& map, std::string_view id)
{
    auto const found = map.find(id);
    return found == map.end() ? std::vector<std::string> {} : found->second;
}

template <typename T>
T copied(std::mutex& mutex, T const& value)
{
    // The returned copy is made before the lock is released at the end of the scope. Callers then
    // work on their own value and hold no mutex while they build JSON.
    std::lock_guard lock(mutex);
    return value;
}

} // namespace

std::optional<Response> admit_sync_peer_manifest(engine::SharedEngine const& engine, Request const& head)
{
    return refused_peer_head(*engine, head, sync::PEER_MANIFEST_PATH);
}

std::optional<Response> admit_sync_peer_pull(engine::SharedEngine const& engine, Request const& head)
{
    return refused_peer_head(*engine, head, sync::PEER_PULL_PATH);
}

std::optional<Response> admit_sync_peer_push(engine::SharedEngine const& engine, Request const& head)
{
    return refused_peer_head(*engine, head, sync::PEER_PUSH_PATH);
}

Response post_sync_peer_manifest(engine::SharedEngine const& engine, Request& request)
{
    auto opened = open_peer_request(*engine, request, sync::PEER_MANIFEST_PATH, records::hello_from_json);
    // The variant holds either the refusal or the opened request. It has to stay alive for the
    // whole handler, because the names bound below are references into it.
    if (auto* refusal = std::get_if<Response>(&opened))
        return std::move(*refusal);
    auto& [key, plain, hello] = std::get<Opened<records::Hello>>(opened);
    // The sender is remembered only after its signature and its record have passed, and before the
    // manifest is built, so a failure there does not undo it.
    sync::remember_peer(*engine, hello);
    auto const manifest = QLM_API_TRY(sync::build_manifest(*engine));
    return sealed_answer(key, manifest, records::encode_manifest);
}

Response post_sync_peer_pull(engine::SharedEngine const& engine, Request& request)
{
    auto opened = open_peer_request(*engine, request, sync::PEER_PULL_PATH, records::pull_request_from_json);
    if (auto* refusal = std::get_if<Response>(&opened))
        return std::move(*refusal);
    auto& [key, plain, pull] = std::get<Opened<records::PullRequest>>(opened);
    sync::remember_peer(*engine, pull.from);
    // The bundle is already JSON text and so skips sealed_answer; the limit is handed to the
    // builder, and nothing is cut here.
    auto bundle = QLM_API_TRY(sync::build_bundle_text(*engine, pull, sync::PEER_BUNDLE_LIMIT));
    return sealed_text_answer(key, std::move(bundle.text));
}

Response post_sync_peer_push(engine::SharedEngine const& engine, Request& request)
{
    auto opened = open_peer_request(*engine, request, sync::PEER_PUSH_PATH, sync::read_bundle_text);
    if (auto* refusal = std::get_if<Response>(&opened))
        return std::move(*refusal);
    auto& [key, plain, bundle] = std::get<Opened<sync::ReadBundle>>(opened);
    // The sender is optional in a bundle. It has to be remembered before the bundle is moved into
    // apply_bundle_text below, after which the head may no longer be read.
    if (bundle.head.from)
        sync::remember_peer(*engine, *bundle.head.from);
    // The moved bundle may still point into the plain text, which opened keeps until the handler
    // returns.
    auto const report = QLM_API_TRY(sync::apply_bundle_text(*engine, std::move(bundle)));
    return sealed_answer(key, report, records::encode_apply_report);
}

Response post_sync_pair(engine::SharedEngine const& engine, Request&)
{
    auto code = QLM_API_TRY(sync::make_pair_code(*engine));
    return json_response(json::Object {{"code", std::move(code)}});
}

Response post_sync_join(engine::SharedEngine const& engine, Request& request)
{
    auto const body = QLM_API_TRY(json_body<bodies::JoinBody>(request));
    auto const peer = QLM_API_TRY(sync::join_with_code(*engine, body.code));
    // Started only after the join succeeded; a rejected code returns above without starting the
    // job.
    join_sync_job(engine);
    return json_response(json::Object {{"ok", true}, {"peer", codec::to_value(peer)}});
}

Response get_sync_status(engine::SharedEngine const& engine, Request&)
{
    auto const config = engine->config.read();
    auto const secrets = config::load_secrets(engine->paths.account_dir);
    // The status still answers when the secrets cannot be read: the page then sees pair as false
    // and no key-based value.
    auto const key = secrets ? sync::team_key(*secrets) : std::nullopt;
    auto& state = *engine->sync_state;
    // Each copy takes and releases one mutex, so two are never held together and no lock order is
    // needed. The copies can come from slightly different moments, for example a route that is
    // already known for an address not yet listed.
    auto const routes = copied(state.routes_mutex, state.routes);
    auto const discovered = copied(state.discovered_mutex, state.discovered);
    auto const reported = copied(state.reported_mutex, state.reported);
    auto const& sync = config->sync;
    return json_response(json::Object {
        {"devices", array_of(sync_route_list(routes))},
        {"enabled", sync.enabled},
        {"interval_secs", sync.interval_secs},
        {"node", json::Object {{"id", config->node.id}, {"name", config->node.name}}},
        {"pair", key.has_value()},
        {"peers", array_of(sync_peer_list(sync.peers, discovered, reported, routes))},
        {"relay_error", optional_text(copied(state.relay_error_mutex, state.relay_error))},
        {"relay_secret", key ? json::Value(sync::team_id_hex(*key)) : json::Value(nullptr)},
        {"relay_url", optional_text(sync.relay_url)},
        {"self_addresses", texts(copied(state.own_addresses_mutex, state.own_addresses))},
    });
}

Response post_sync_now(engine::SharedEngine const& engine, Request&)
{
    // The round runs inside the request: the answer waits for it, and its error becomes the
    // answer.
    QLM_API_TRY(sync::run_cycle(engine));
    return ok_response();
}

std::vector<json::Value> sync_route_list(RouteMap const& routes)
{
    std::vector<json::Value> list;
    for (auto const& [id, status] : routes) {
        // Routes without a name are left out. With two routes of which one is named, the list has
        // one entry.
        if (status.name)
            list.push_back(json::Object {{"id", id}, {"name", *status.name}, {"status", sync::peer_status_to_value(status)}});
    }
    return list;
}

json::Value sync_peer_entry(config::PeerConfig const& peer, engine::AddressMap const& discovered,
    engine::AddressMap const& reported, RouteMap const& routes)
{
    // A configured peer without a route yet still gets a full entry, with the status of a default
    // RouteState. The three address lists stay apart, so an address known from two sources shows
    // up in both.
    auto const route = routes.find(peer.id);
    return json::Object {
        {"addresses", texts(peer.addresses)},
        {"discovered", texts(found_or_empty(discovered, peer.id))},
        {"id", peer.id},
        {"name", peer.name},
        {"reported", texts(found_or_empty(reported, peer.id))},
        {"status", sync::peer_status_to_value(route == routes.end() ? engine::RouteState {} : route->second)},
    };
}

// Keeps the order of the configured peers and lists them all. A computer that is only discovered
// or reported, but not configured, gets no entry here.
std::vector<json::Value> sync_peer_list(std::vector<config::PeerConfig> const& peers,
    engine::AddressMap const& discovered, engine::AddressMap const& reported, RouteMap const& routes)
{
    std::vector<json::Value> list;
    for (auto const& peer : peers)
        list.push_back(sync_peer_entry(peer, discovered, reported, routes));
    return list;
}

} // namespace qlm::api
