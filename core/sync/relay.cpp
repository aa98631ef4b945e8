#include "core/sync/sync.hpp"

#include "core/base/encoding.hpp"
#include "core/engine/engine.hpp"
#include "core/http/http_client.hpp"
#include "core/http/http_errors.hpp"
#include "core/json/json.hpp"
#include "core/util/hub_search.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <mutex>

namespace qlm::sync {

namespace {

using namespace std::chrono_literals;

constexpr auto RELAY_REQUEST_LIMIT = 20s;

// Peer ids come from every remote Hello: they must never add a member to the query.
std::string query_part(std::string_view text)
{
    return media::query_encode(text);
}

http::Request relay_request(std::string method, std::string url, TeamKey const& key)
{
    http::Request request;
    request.method = std::move(method);
    request.url = std::move(url);
    request.headers.add("x-qlm-team", team_id_hex(key));
    request.options = peer_client_options(RELAY_REQUEST_LIMIT);
    return request;
}

std::string body_of(std::vector<std::uint8_t> const& sealed)
{
    return {reinterpret_cast<char const*>(sealed.data()), sealed.size()};
}

// Sends and refuses a status of 400 or more.
Result<http::Response> send_checked(http::Request const& request)
{
    auto answer = http::send(request);
    if (!answer)
        return fail(answer.error().message(), answer.error().kind());
    if (answer->status >= 400)
        return fail("relay answered " + http::status_line(answer->status), ErrorKind::Http);
    return answer;
}

Result<std::string> opened_text(TeamKey const& key, std::string const& body)
{
    auto opened = QLM_TRY(open_with_team_key(key, encoding::bytes_of(body)));
    return std::string(opened.begin(), opened.end());
}

Result<std::vector<std::string>> item_names(std::string const& body)
{
    auto parsed = json::parse(body);
    if (!parsed || !parsed->is_array())
        return fail("the relay's list is not a JSON array of names", ErrorKind::Parse);
    std::vector<std::string> names;
    for (auto const& item : *parsed->as_array()) {
        auto const name = item.as_string();
        if (!name)
            return fail("the relay's list is not a JSON array of names", ErrorKind::Parse);
        names.emplace_back(*name);
    }
    return names;
}

} // namespace

bool is_item_name(std::string_view name)
{
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.'
            || c == '_';
    });
}

Result<> relay_address_book(engine::Engine& engine, RelayTarget const& relay, records::Hello const& own,
    std::span<config::PeerConfig const> peers)
{
    std::string text;
    records::encode_hello(text, own);
    auto publish = relay_request("POST",
        fmt::format("{}/book.php?op=set&node={}", relay.base, query_part(relay.own_id)), relay.key);
    publish.body = body_of(seal_with_team_key(relay.key, encoding::bytes_of(text)));
    QLM_TRY(send_checked(publish));
    for (auto const& peer : peers) {
        auto answer = http::send(relay_request(
            "GET", fmt::format("{}/book.php?op=get&node={}", relay.base, query_part(peer.id)), relay.key));
        if (!answer)
            return fail(answer.error().message(), answer.error().kind());
        if (answer->status == 404)
            continue;
        if (answer->status >= 400)
            return fail("relay answered " + http::status_line(answer->status), ErrorKind::Http);
        auto const opened = QLM_TRY(opened_text(relay.key, answer->body));
        // An entry that is no Hello tells nothing; the peers after it are still looked up.
        auto const entry = records::hello_from_json(opened);
        if (!entry)
            continue;
        auto& state = *engine.sync_state;
        std::lock_guard lock(state.reported_mutex);
        state.reported[peer.id] = entry->addresses;
    }
    return {};
}

Result<> relay_mailbox(engine::Engine& engine, RelayTarget const& relay)
{
    auto const for_id = query_part(relay.own_id);
    auto const listed = QLM_TRY(
        send_checked(relay_request("GET", fmt::format("{}/relay.php?op=list&for={}", relay.base, for_id), relay.key)));
    auto const names = QLM_TRY(item_names(listed.body));
    std::optional<Error> first_failure;
    auto const note = [&first_failure](Error error) {
        if (!first_failure)
            first_failure = std::move(error);
    };
    for (auto const& name : names) {
        if (!is_item_name(name))
            continue;
        auto const item_query = fmt::format("for={}&name={}", for_id, query_part(name));
        auto const fetched
            = send_checked(relay_request("GET", fmt::format("{}/relay.php?op=get&{}", relay.base, item_query), relay.key));
        // A failed fetch or apply may work in a later round: the item stays, the next one is taken.
        if (!fetched) {
            note(fetched.error());
            continue;
        }
        auto const opened = opened_text(relay.key, fetched->body);
        auto const bundle = opened ? records::bundle_from_json(*opened) : Result<records::Bundle>(fail(opened.error()));
        if (bundle) {
            if (bundle->from)
                remember_peer(engine, *bundle->from);
            if (auto applied = apply_bundle(engine, *bundle); !applied) {
                note(applied.error());
                continue;
            }
        } else {
            // Never to open or read: kept, it would come back every round.
            note(bundle.error());
        }
        auto const deleted
            = http::send(relay_request("GET", fmt::format("{}/relay.php?op=del&{}", relay.base, item_query), relay.key));
        if (!deleted)
            note(deleted.error());
    }
    if (first_failure)
        return fail(std::move(*first_failure));
    return {};
}

Result<> relay_put(RelayTarget const& relay, std::string_view peer_id, records::Bundle const& bundle)
{
    std::string text;
    records::encode_bundle(text, bundle);
    auto put = relay_request("POST",
        fmt::format("{}/relay.php?op=put&to={}&from={}", relay.base, query_part(peer_id), query_part(relay.own_id)),
        relay.key);
    put.headers.add("content-type", "application/octet-stream");
    put.body = body_of(seal_with_team_key(relay.key, encoding::bytes_of(text)));
    QLM_TRY(send_checked(put));
    return {};
}

} // namespace qlm::sync
