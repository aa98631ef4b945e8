#pragma once

#include "core/config/sync_settings.hpp"
#include "core/engine/engine.hpp"
#include "core/json/json_value.hpp"
#include "server/http/request.hpp"
#include "server/http/response.hpp"

#include <map>
#include <optional>
#include <string>
#include <vector>

// The sync routes: the peer endpoints other computers of the team exchange with, pairing and
// joining, the status the interface shows and the round started at once.
namespace qlm::api {

// POST /api/sync/peer/manifest, /pull and /push: signed and sealed with the team key; refusals
// are 413 (a body over the route's limit, before any check), 401 (no team key, signature,
// sealing) or 400 (the body's record, the work).
server::http::Response post_sync_peer_manifest(
    engine::SharedEngine const& engine, server::http::Request& request);
server::http::Response post_sync_peer_pull(
    engine::SharedEngine const& engine, server::http::Request& request);
server::http::Response post_sync_peer_push(
    engine::SharedEngine const& engine, server::http::Request& request);
// Their heads: the team key and the signature, which cover no byte of the body, so that a caller
// without the key is refused before its body is read.
std::optional<server::http::Response> admit_sync_peer_manifest(
    engine::SharedEngine const& engine, server::http::Request const& head);
std::optional<server::http::Response> admit_sync_peer_pull(
    engine::SharedEngine const& engine, server::http::Request const& head);
std::optional<server::http::Response> admit_sync_peer_push(
    engine::SharedEngine const& engine, server::http::Request const& head);

// POST /api/sync/pair: {"code"}. POST /api/sync/join {code}: {"ok": true, "peer"}, and a round.
server::http::Response post_sync_pair(engine::SharedEngine const& engine, server::http::Request& request);
server::http::Response post_sync_join(engine::SharedEngine const& engine, server::http::Request& request);

// GET /api/sync/status and POST /api/sync/now.
server::http::Response get_sync_status(engine::SharedEngine const& engine, server::http::Request& request);
server::http::Response post_sync_now(engine::SharedEngine const& engine, server::http::Request& request);

// POST /api/sync/config: this computer's name (through the account when signed in), then the
// switches. PUT and DELETE /api/sync/peers/:id: one known peer changed or dropped. GET
// /api/sync/log: the change log after `since`, at most `limit` (500, never over 5000) rows.
server::http::Response post_sync_config(engine::SharedEngine const& engine, server::http::Request& request);
server::http::Response put_sync_peers(engine::SharedEngine const& engine, server::http::Request& request);
server::http::Response delete_sync_peers(engine::SharedEngine const& engine, server::http::Request& request);
server::http::Response get_sync_log(engine::SharedEngine const& engine, server::http::Request& request);

using RouteMap = std::map<std::string, engine::RouteState, std::less<>>;

// {"id", "name", "status"} for each computer whose route record has a name.
std::vector<json::Value> sync_route_list(RouteMap const& routes);
// One entry per configured peer, in their order: its settings, its addresses and its status.
json::Value sync_peer_entry(config::PeerConfig const& peer, engine::AddressMap const& discovered,
    engine::AddressMap const& reported, RouteMap const& routes);
std::vector<json::Value> sync_peer_list(std::vector<config::PeerConfig> const& peers,
    engine::AddressMap const& discovered, engine::AddressMap const& reported, RouteMap const& routes);

} // namespace qlm::api
