#include "core/sync/sync.hpp"

#include "core/base/encoding.hpp"
#include "core/engine/engine.hpp"
#include "core/http/http_client.hpp"
#include "core/http/http_errors.hpp"
#include "core/trash/trash.hpp"

#include <fmt/format.h>

#include <chrono>
#include <mutex>

namespace qlm::sync {

namespace {

using namespace std::chrono_literals;

std::string_view as_text(std::vector<std::uint8_t> const& bytes)
{
    return {reinterpret_cast<char const*>(bytes.data()), bytes.size()};
}

std::vector<std::string> copy_of(std::mutex& mutex, engine::AddressMap const& map, std::string_view id)
{
    std::lock_guard lock(mutex);
    auto const found = map.find(id);
    return found == map.end() ? std::vector<std::string> {} : found->second;
}

std::int64_t now_seconds()
{
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// One signed and sealed request; the opened answer.
Result<std::string> peer_call(TeamKey const& key, std::string_view node_id, std::string_view address,
    std::string_view path, std::string const& plain)
{
    auto const sealed = seal_with_team_key(key, encoding::bytes_of(plain));
    auto const time = std::to_string(now_seconds());
    http::Request request;
    request.method = "POST";
    request.url = fmt::format("http://{}{}", address, path);
    request.headers.add("x-qlm-node", std::string(node_id));
    request.headers.add("x-qlm-ts", time);
    request.headers.add("x-qlm-sig", sign_peer_request(key, node_id, time, path));
    request.headers.add("content-type", "application/octet-stream");
    request.body.assign(reinterpret_cast<char const*>(sealed.data()), sealed.size());
    request.options = peer_client_options(PEER_REQUEST_LIMIT);
    auto answer = http::send(request);
    if (!answer)
        return fail(answer.error().message(), answer.error().kind());
    if (answer->status < 200 || answer->status > 299)
        return fail("peer answered " + http::status_line(answer->status), ErrorKind::Http);
    auto opened = QLM_TRY(open_with_team_key(key, encoding::bytes_of(answer->body)));
    return std::string(as_text(opened));
}

template <typename T>
Result<T> read_answer(Result<std::string> opened, Result<T> (*read)(std::string_view))
{
    auto const text = QLM_TRY(std::move(opened));
    auto record = read(text);
    if (!record)
        return fail(record.error().message(), ErrorKind::Parse);
    return record;
}

// What fits the pull route's body limit once sealed; the rest is asked for in later rounds.
void fit_request(records::PullRequest& request, std::uint64_t limit)
{
    std::uint64_t used = 0;
    auto const keep = [&](std::vector<std::string>& list) {
        std::size_t kept = 0;
        for (; kept < list.size(); ++kept) {
            // Every byte may need an escape of six; a path rarely needs any.
            auto const estimate = list[kept].size() * 2 + 3;
            if (used + estimate > limit)
                break;
            used += estimate;
        }
        list.resize(kept);
    };
    keep(request.files);
    keep(request.sessions);
    keep(request.messages_for);
}

} // namespace

http::Options peer_client_options(std::chrono::milliseconds total)
{
    http::Options options;
    options.connect_timeout = 3s;
    options.total_timeout = total;
    options.follow_redirects = false;
    // A bundle of 64 MiB by its estimates, sealed, with room to spare; a peer cannot make this
    // node hold more.
    options.max_body_bytes = SEALED_BUNDLE_LIMIT;
    return options;
}

std::vector<CandidateAddress> candidate_addresses(engine::Engine const& engine, config::PeerConfig const& peer)
{
    auto& state = *engine.sync_state;
    std::vector<CandidateAddress> candidates;
    auto const add = [&](std::string const& address, std::string_view kind) {
        if (std::none_of(candidates.begin(), candidates.end(), [&](auto const& c) { return c.address == address; }))
            candidates.push_back({address, std::string(kind)});
    };
    for (auto const& address : copy_of(state.discovered_mutex, state.discovered, peer.id))
        add(address, "lan");
    for (auto const& address : copy_of(state.reported_mutex, state.reported, peer.id))
        add(address, address.starts_with('[') ? "ipv6" : "lan");
    for (auto const& address : peer.addresses)
        add(address, "manual");
    return candidates;
}

Result<ExchangeOutcome> peer_exchange(engine::Engine& engine, TeamKey const& key, config::PeerConfig const& peer)
{
    std::string node_id;
    {
        auto const config = engine.config.read();
        node_id = config->node.id;
    }
    std::string pending = "no address known for " + peer.name;
    for (auto const& candidate : candidate_addresses(engine, peer)) {
        auto const local = QLM_TRY(build_manifest(engine));
        std::string hello_text;
        records::encode_hello(hello_text, local.node);
        auto remote = read_answer(
            peer_call(key, node_id, candidate.address, PEER_MANIFEST_PATH, hello_text), records::manifest_from_json);
        if (!remote) {
            pending = fmt::format("{}: {}", candidate.address, remote.error().message());
            continue;
        }
        if (remote->node.id != peer.id) {
            pending = fmt::format("{} is node {} not {}", candidate.address, remote->node.name, peer.name);
            continue;
        }
        remember_peer(engine, remote->node);
        drop_tombstoned_files(remote->files, trash::read_tombstones(engine.paths.account_dir));
        auto requests = compare_manifests(local, *remote);
        fit_request(requests.pull, PULL_REQUEST_LIMIT);
        std::string pull_text;
        records::encode_pull_request(pull_text, requests.pull);
        auto const pulled_bundle = QLM_TRY(read_answer(
            peer_call(key, node_id, candidate.address, PEER_PULL_PATH, pull_text), records::bundle_from_json));
        auto const pulled = QLM_TRY(apply_bundle(engine, pulled_bundle));
        auto const offered = QLM_TRY(build_bundle(engine, requests.push));
        std::string push_text;
        records::encode_bundle(push_text, offered);
        auto const pushed = QLM_TRY(read_answer(
            peer_call(key, node_id, candidate.address, PEER_PUSH_PATH, push_text), records::apply_report_from_json));
        return ExchangeOutcome {candidate.kind + " " + candidate.address, pulled, pushed};
    }
    return fail(pending, ErrorKind::Network);
}

} // namespace qlm::sync
