#include "core/sync/sync.hpp"

#include "core/base/encoding.hpp"
#include "core/engine/engine.hpp"
#include "core/http/http_client.hpp"
#include "core/http/http_errors.hpp"
#include "core/store/store.hpp"
#include "core/threads/heap.hpp"
#include "core/trash/trash.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <mutex>
#include <set>
#include <unordered_map>
#include <unordered_set>

namespace qlm::sync {

namespace {

using namespace std::chrono_literals;

// What a pull's entries weigh before the peer has sent them: a file its base64 text and this, a
// chat row and each message of a chat a typical one.
constexpr std::uint64_t FILE_ESTIMATE = 64;
constexpr std::uint64_t ROW_ESTIMATE = 512;
constexpr std::uint64_t MESSAGE_ESTIMATE = 512;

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
    return std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// One signed and sealed request; the opened answer. The request's text and the answer's body are
// each let go once sealed or opened.
Result<std::vector<std::uint8_t>> peer_call(TeamKey const& key, std::string_view node_id,
    std::string_view address, std::string_view path, std::string plain)
{
    auto const time = std::to_string(now_seconds());
    http::Request request;
    request.method = "POST";
    request.url = fmt::format("http://{}{}", address, path);
    request.headers.add("x-qlm-node", std::string(node_id));
    request.headers.add("x-qlm-ts", time);
    request.headers.add("x-qlm-sig", sign_peer_request(key, node_id, time, path));
    request.headers.add("content-type", "application/octet-stream");
    request.body = seal_text_with_team_key(key, std::move(plain));
    request.options = peer_client_options(PEER_REQUEST_LIMIT);
    auto answer = http::send(request);
    std::string {}.swap(request.body);
    if (!answer)
        return fail(answer.error().message(), answer.error().kind());
    if (answer->status < 200 || answer->status > 299)
        return fail("peer answered " + http::status_line(answer->status), ErrorKind::Http);
    return open_text_with_team_key(key, std::move(answer->body));
}

template <typename T>
Result<T> read_answer(Result<std::vector<std::uint8_t>> opened, Result<T> (*read)(std::string_view))
{
    auto const plain = QLM_TRY(std::move(opened));
    auto record = read(as_text(plain));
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
    std::size_t kept = 0;
    for (; kept < request.pieces.size(); ++kept) {
        // Two places and a digest besides the id.
        auto const estimate = request.pieces[kept].id.size() * 2 + 256;
        if (used + estimate > limit)
            break;
        used += estimate;
    }
    request.pieces.resize(kept);
}

// A peer that answers pieces is asked for each chat's messages after those this node holds.
Result<> ask_in_pieces(store::Store const& store, records::PullRequest& request)
{
    for (auto const& id : request.messages_for)
        request.pieces.push_back(QLM_TRY(piece_to_ask(store, id)));
    request.messages_for.clear();
    return {};
}

// A chat this node now holds as many messages of as the peer, up to the same newest, holds what
// the peer holds once its pull ended: pushing it back would move the whole chat for nothing.
Result<> drop_chats_in_step(
    store::Store const& store, records::Manifest const& peer, records::PullRequest& push)
{
    std::unordered_map<std::string, records::SessionDigest> local;
    for (auto& digest : QLM_TRY(store::session_digests(store)))
        local.emplace(digest.id, std::move(digest));
    std::unordered_map<std::string_view, records::SessionDigest const*> theirs;
    for (auto const& digest : peer.sessions)
        theirs[digest.id] = &digest;
    std::erase_if(push.messages_for, [&](std::string const& id) {
        auto const mine = local.find(id);
        auto const other = theirs.find(id);
        return mine != local.end() && other != theirs.end()
            && mine->second.msg_count == other->second->msg_count
            && mine->second.last_msg == other->second->last_msg;
    });
    return {};
}

// A push carries each chat's messages in pieces from its first: pieces go to older computers too,
// which take in any of a chat's messages.
void push_in_pieces(records::PullRequest& request)
{
    for (auto& id : request.messages_for)
        request.pieces.push_back({.id = std::move(id), .after = std::nullopt, .held = std::nullopt});
    request.messages_for.clear();
}

void add_report(records::ApplyReport& total, records::ApplyReport const& more)
{
    total.files += more.files;
    total.sessions += more.sessions;
    total.messages += more.messages;
}

std::size_t entries(records::PullRequest const& request)
{
    return request.files.size() + request.sessions.size() + request.messages_for.size()
        + request.pieces.size();
}

// Whether two requests ask the same, whoever asks.
bool same_asks(records::PullRequest const& a, records::PullRequest const& b)
{
    return a.files == b.files && a.sessions == b.sessions && a.messages_for == b.messages_for
        && a.pieces == b.pieces;
}

// What of the request a received bundle did not carry. A chat's messages count as carried only
// with its row, since the store passes over the messages of a chat it does not hold.
records::PullRequest left_after(records::PullRequest request, ReadBundle const& bundle)
{
    std::unordered_set<std::string_view> carried;
    for (auto const& file : bundle.head.files)
        carried.insert(file.path);
    std::erase_if(request.files, [&](auto const& path) { return carried.contains(path); });
    carried.clear();
    for (auto const& row : bundle.head.sessions)
        carried.insert(row.id);
    std::erase_if(request.sessions, [&](auto const& id) { return carried.contains(id); });
    std::unordered_set<std::string_view> const waiting(request.sessions.begin(), request.sessions.end());
    std::erase_if(request.messages_for,
        [&](auto const& id) { return bundle.message_chats.contains(id) && !waiting.contains(id); });
    request.pieces = pieces_left(std::move(request.pieces), bundle.head.pieces);
    return request;
}

// What one round moves each way, in bundles of PEER_BUNDLE_LIMIT: about BUNDLE_LIMIT by the
// batching estimates and FILES_PER_BUNDLE files; the rest follows in later rounds.
struct RoundAllowance {
    std::uint64_t bytes = BUNDLE_LIMIT;
    std::size_t files = FILES_PER_BUNDLE;

    // Trims the request to the files still allowed; false when the round has moved its share.
    bool fit(records::PullRequest& request) const
    {
        if (bytes == 0)
            return false;
        if (request.files.size() > files)
            request.files.resize(files);
        return entries(request) > 0;
    }
    void spend(std::uint64_t moved, std::size_t moved_files)
    {
        bytes -= std::min(bytes, moved);
        files -= std::min(files, moved_files);
    }
};

// One bundle moved: what applying it changed, its size and files, and what it left of its request.
struct Moved {
    records::ApplyReport report;
    std::uint64_t bytes = 0;
    std::size_t files = 0;
    records::PullRequest rest;
};

// Moves what the request names, one bundle at a time, while the round's allowance lasts and each
// bundle carries something more. The first goes even when nothing is asked: a bundle carries the
// chat tombstones.
template <typename Move>
Result<records::ApplyReport> in_bundles(records::PullRequest request, Move&& move)
{
    records::ApplyReport total;
    RoundAllowance allowance;
    allowance.fit(request);
    for (;;) {
        auto moved = QLM_TRY(move(request));
        // The bundle's buffers went with the move.
        if (moved.bytes >= LARGE_WORK_BYTES)
            give_back_memory();
        add_report(total, moved.report);
        allowance.spend(moved.bytes, moved.files);
        if (same_asks(moved.rest, request) || !allowance.fit(moved.rest))
            return total;
        request = std::move(moved.rest);
    }
}

// How long a request took, and whether it ran out of time; a budget learns from both, and from what
// the request carried (`carried` of the answer).
template <typename Call, typename Carried>
auto timed(std::uint64_t& budget, Carried&& carried, Call&& call)
{
    auto const started = std::chrono::steady_clock::now();
    auto answer = call();
    auto const took
        = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    bool const timed_out = !answer && answer.error().kind() == ErrorKind::Timeout;
    if (answer || timed_out)
        budget = next_bundle_budget(budget, carried(answer), timed_out, took);
    return answer;
}

// A request that failed while carrying a chat in pieces names the chat it was carrying.
template <typename T>
Result<T> naming_chat(Result<T> answer, records::PullRequest const& asked)
{
    if (answer || asked.pieces.empty())
        return answer;
    return fail(fmt::format("chat {} not carried: {}", asked.pieces.front().id, answer.error().message()),
        answer.error().kind());
}

records::PullRequest joined(records::PullRequest first, records::PullRequest then)
{
    auto const append = [](std::vector<std::string>& to, std::vector<std::string>& from) {
        to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
    };
    append(first.files, then.files);
    append(first.sessions, then.sessions);
    append(first.messages_for, then.messages_for);
    first.pieces.insert(first.pieces.end(), std::make_move_iterator(then.pieces.begin()),
        std::make_move_iterator(then.pieces.end()));
    return first;
}

// A peer sends what fits its bundle; what it did not send is asked for again. Each pull asks for
// what the link carries within the time limit.
Result<records::ApplyReport> pull_all(engine::Engine& engine, TeamKey const& key, std::string_view node_id,
    std::string_view address, records::Manifest const& peer, records::PullRequest request,
    std::uint64_t& budget)
{
    return in_bundles(std::move(request), [&](records::PullRequest const& pending) -> Result<Moved> {
        auto share = share_of_pull(pending, peer, budget);
        std::string pull_text;
        records::encode_pull_request(pull_text, share.asked);
        auto const plain = QLM_TRY(naming_chat(
            timed(
                budget, [&](auto const& answer) { return answer ? answer->size() : share.estimate; },
                [&] { return peer_call(key, node_id, address, PEER_PULL_PATH, std::move(pull_text)); }),
            share.asked));
        auto read = read_bundle_text(as_text(plain));
        if (!read)
            return fail(read.error().message(), ErrorKind::Parse);
        Moved moved {.report = {},
            .bytes = plain.size(),
            .files = read->head.files.size(),
            .rest = joined(left_after(std::move(share.asked), *read), std::move(share.later))};
        moved.report = QLM_TRY(apply_bundle_text(engine, std::move(*read)));
        return moved;
    });
}

Result<records::ApplyReport> push_all(engine::Engine& engine, TeamKey const& key, std::string_view node_id,
    std::string_view address, records::PullRequest request, std::uint64_t& budget)
{
    return in_bundles(std::move(request), [&](records::PullRequest const& asked) -> Result<Moved> {
        auto built = QLM_TRY(build_bundle_text(engine, asked, budget));
        Moved moved {
            .report = {}, .bytes = built.text.size(), .files = built.files, .rest = std::move(built.rest)};
        moved.report = QLM_TRY(read_answer(
            naming_chat(
                timed(
                    budget, [&](auto const&) { return moved.bytes; },
                    [&] { return peer_call(key, node_id, address, PEER_PUSH_PATH, std::move(built.text)); }),
                asked),
            records::apply_report_from_json));
        return moved;
    });
}

// The budgets of the exchange with one computer, taken from the sync state and kept there again
// however the exchange ends.
class KeptBudgets {
public:
    KeptBudgets(engine::SyncState& state, std::string id)
        : m_state(state)
        , m_id(std::move(id))
    {
        std::lock_guard lock(m_state.budgets_mutex);
        if (auto found = m_state.budgets.find(m_id); found != m_state.budgets.end())
            m_budgets = found->second;
        for (auto* budget : {&m_budgets.pull, &m_budgets.push}) {
            if (*budget == 0)
                *budget = PEER_BUNDLE_LIMIT;
        }
    }
    KeptBudgets(KeptBudgets const&) = delete;
    KeptBudgets& operator=(KeptBudgets const&) = delete;
    ~KeptBudgets()
    {
        std::lock_guard lock(m_state.budgets_mutex);
        m_state.budgets[m_id] = m_budgets;
    }
    std::uint64_t& pull() { return m_budgets.pull; }
    std::uint64_t& push() { return m_budgets.push; }

private:
    engine::SyncState& m_state;
    std::string m_id;
    engine::SyncState::LinkBudgets m_budgets;
};

} // namespace

std::uint64_t next_bundle_budget(
    std::uint64_t budget, std::uint64_t carried, bool timed_out, std::chrono::milliseconds took)
{
    if (timed_out)
        return std::max(LEAST_BUNDLE_BUDGET, std::min(budget, carried) / 2);
    // At the pace this request went, twice what it carried still arrives in time.
    if (took * 2 <= PEER_REQUEST_LIMIT)
        return std::clamp(std::max(budget, carried * 2), LEAST_BUNDLE_BUDGET, PEER_BUNDLE_LIMIT);
    return std::clamp(budget, LEAST_BUNDLE_BUDGET, PEER_BUNDLE_LIMIT);
}

PullShare share_of_pull(records::PullRequest request, records::Manifest const& peer, std::uint64_t budget)
{
    PullShare share;
    share.asked.from = request.from;
    share.later.from = std::move(request.from);
    BundleBudget taken {.limit = budget};
    bool full = false;
    auto const goes = [&](std::uint64_t estimate) {
        full = full || !taken.take(estimate);
        return !full;
    };

    std::unordered_map<std::string_view, std::uint64_t> sizes;
    for (auto const& file : peer.files)
        sizes[file.path] = file.size;
    for (auto& path : request.files) {
        auto const found = sizes.find(path);
        auto const size = found == sizes.end() ? 0 : found->second;
        auto& list
            = goes((size + 2) / 3 * 4 + path.size() + FILE_ESTIMATE) ? share.asked.files : share.later.files;
        list.push_back(std::move(path));
    }

    // A chat's row goes with its messages: a store that lacks the chat passes over messages
    // without it.
    std::unordered_map<std::string_view, std::uint64_t> counts;
    for (auto const& digest : peer.sessions)
        counts[digest.id] = static_cast<std::uint64_t>(std::max<std::int64_t>(digest.msg_count, 0));
    std::set<std::string_view> chats(request.sessions.begin(), request.sessions.end());
    std::unordered_set<std::string_view> const with_messages(
        request.messages_for.begin(), request.messages_for.end());
    chats.insert(with_messages.begin(), with_messages.end());
    // Copies: the views above point into the lists that are moved from next.
    std::unordered_set<std::string> asked;
    for (auto const chat : chats) {
        auto const found = with_messages.contains(chat) ? counts.find(chat) : counts.end();
        auto const messages = found == counts.end() ? 0 : found->second;
        if (goes(ROW_ESTIMATE + messages * MESSAGE_ESTIMATE))
            asked.emplace(chat);
    }
    auto const part = [&](std::vector<std::string>& ids, std::vector<std::string>& to_ask,
                          std::vector<std::string>& to_wait) {
        for (auto& id : ids)
            (asked.contains(id) ? to_ask : to_wait).push_back(std::move(id));
    };
    part(request.sessions, share.asked.sessions, share.later.sessions);
    part(request.messages_for, share.asked.messages_for, share.later.messages_for);
    // Pieces fill what the budget leaves, the answerer cutting them: a chat whose row waits waits too.
    std::unordered_set<std::string_view> const rows_later(
        share.later.sessions.begin(), share.later.sessions.end());
    for (auto& piece : request.pieces)
        (rows_later.contains(piece.id) ? share.later.pieces : share.asked.pieces).push_back(std::move(piece));
    share.estimate = taken.used;
    if (!share.asked.pieces.empty()) {
        share.asked.budget = budget;
        share.estimate = std::max(share.estimate, budget);
    }
    return share;
}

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

std::vector<CandidateAddress> candidate_addresses(
    engine::Engine const& engine, config::PeerConfig const& peer)
{
    auto& state = *engine.sync_state;
    std::vector<CandidateAddress> candidates;
    auto const add = [&](std::string const& address, std::string_view kind) {
        if (std::none_of(
                candidates.begin(), candidates.end(), [&](auto const& c) { return c.address == address; }))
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

Result<ExchangeOutcome> peer_exchange(
    engine::Engine& engine, TeamKey const& key, config::PeerConfig const& peer)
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
            peer_call(key, node_id, candidate.address, PEER_MANIFEST_PATH, std::move(hello_text)),
            records::manifest_from_json);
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
        if (remote->pieces)
            QLM_TRY(ask_in_pieces(engine.store, requests.pull));
        fit_request(requests.pull, PULL_REQUEST_LIMIT);
        KeptBudgets budgets(*engine.sync_state, peer.id);
        auto const pulled = QLM_TRY(pull_all(
            engine, key, node_id, candidate.address, *remote, std::move(requests.pull), budgets.pull()));
        QLM_TRY(drop_chats_in_step(engine.store, *remote, requests.push));
        push_in_pieces(requests.push);
        auto const pushed = QLM_TRY(
            push_all(engine, key, node_id, candidate.address, std::move(requests.push), budgets.push()));
        return ExchangeOutcome {candidate.kind + " " + candidate.address, pulled, pushed};
    }
    return fail(pending, ErrorKind::Network);
}

} // namespace qlm::sync
