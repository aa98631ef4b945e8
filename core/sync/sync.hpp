#pragma once

#include "core/base/result.hpp"
#include "core/base/time.hpp"
#include "core/config/app_config.hpp"
#include "core/config/secret_refs.hpp"
#include "core/config/secrets.hpp"
#include "core/config/sync_settings.hpp"
#include "core/json/json_value.hpp"
#include "core/records/sync_wire.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

namespace qlm::http {
struct Options;
}

namespace qlm::store {
class Store;
}

namespace qlm::engine {
class Engine;
struct SyncState;
struct RouteState;
}

// Keeping the account's computers in step.
namespace qlm::sync {

// The secrets the team key comes from: the account's wrap key (64 hexadecimal digits) wins over
// the key made or received by pairing.
inline constexpr auto& WRAP_KEY_SECRET = config::WRAP_KEY_SECRET;
inline constexpr auto& TEAM_KEY_SECRET = config::SYNC_TEAM_KEY_SECRET;

inline constexpr std::size_t TEAM_KEY_SIZE = 32;
using TeamKey = std::array<std::uint8_t, TEAM_KEY_SIZE>;
// A sealed body: a 24-byte nonce, the ciphertext as long as the plain text, a 16-byte tag.
inline constexpr std::size_t SEAL_OVERHEAD = 40;

inline constexpr std::string_view LOG_TARGET = "zk_core::sync";

// Derived anew at every use from the secrets; none when neither entry holds 32 bytes.
std::optional<TeamKey> team_key(config::Secrets const& secrets);
// The key derived from the account's wrap key alone; none when the secrets hold no usable one.
std::optional<TeamKey> account_team_key(config::Secrets const& secrets);
// 64 lower-case digits of 32 fresh random bytes.
std::string new_team_key_hex();

// XChaCha20-Poly1305 under any 32-byte key, with a fresh nonce each time. Open fails with
// "sealed body too short" or "sealed body did not open: wrong team key or tampered".
std::vector<std::uint8_t> seal_with_team_key(TeamKey const& key, std::span<std::uint8_t const> plain);
Result<std::vector<std::uint8_t>> open_with_team_key(TeamKey const& key, std::span<std::uint8_t const> sealed);
// The same on a body held as one text, which is let go as soon as its other form is made: a large
// bundle is held twice at most, never three times.
std::string seal_text_with_team_key(TeamKey const& key, std::string plain);
Result<std::vector<std::uint8_t>> open_text_with_team_key(TeamKey const& key, std::string sealed);

// HMAC-SHA-256 over "node|time|path", as 64 lower-case digits.
std::string sign_peer_request(
    TeamKey const& key, std::string_view node_id, std::string_view time, std::string_view path);
// Accepts a signature whose time text lies within 300 s of now (the clock read, or `now_s` in
// seconds since the epoch) and whose digits match exactly, compared in constant time.
bool verify_peer_request(TeamKey const& key, std::string_view node_id, std::string_view time,
    std::string_view path, std::string_view signature);
bool verify_peer_request(TeamKey const& key, std::string_view node_id, std::string_view time,
    std::string_view path, std::string_view signature, std::int64_t now_s);

// What names the team towards its relay: SHA-256 of a fixed label and the key, 64 digits.
std::string team_id_hex(TeamKey const& key);

// Synced files

// What file sync covers under the account folder, in this order.
inline constexpr std::array<std::string_view, 8> SYNCED_NAMES
    = {"agents", "skills", "sessions", "team-memory.md", "tombstones", "trash", "defaults.json", "services.json"};

// A path from another computer that may be joined onto the account folder: not empty, relative,
// no empty, "." or ".." part, no backslash.
bool is_safe_relative_path(std::string_view path);
// Where a synced relative path lies: inside its synced place (which may itself be a link), with no
// link below the place, and no name in it that is not on disk yet and that no new name may be
// (`fs::check_new_path`); none for any other path.
std::optional<std::filesystem::path> synced_target(std::filesystem::path const& root, std::string_view relative);

// The synced files of the account folder by path: regular files up to 64 MiB, hidden names, names
// ending in "~" and files their tombstones cover left out; links below a place not followed.
std::vector<records::FileEntry> scan_files(std::filesystem::path const& root);

// Deleted paths with their deletion times in ms, as the trash reads them.
using FileTombstones = std::vector<std::pair<std::string, std::int64_t>>;
void drop_tombstoned_files(std::vector<records::FileEntry>& files, FileTombstones const& tombstones);

// How much one bundle carries, by the batching estimates: entries are taken until the next would
// pass the limit, the first always.
inline constexpr std::uint64_t BUNDLE_LIMIT = 67'108'864;
// Each received file is written and synced on its own; more files than this would keep a push's
// answer past its time limit.
inline constexpr std::size_t FILES_PER_BUNDLE = 1'000;
inline constexpr std::uint64_t UNLIMITED_BUNDLE = std::numeric_limits<std::uint64_t>::max();
struct BundleBudget {
    std::uint64_t limit = BUNDLE_LIMIT;
    std::uint64_t used = 0;
    bool take(std::uint64_t estimate);
};

// The asked files that are synced, regular (through no link below their place), at most 64 MiB and
// readable, in the asked order, until the budget is spent or FILES_PER_BUNDLE are taken; `reached`,
// when given, is set to how many of the paths were gone through.
std::vector<records::FileData> read_files(std::span<std::string const> paths, std::filesystem::path const& root,
    BundleBudget& budget, std::size_t* reached = nullptr);

// The local text followed by the incoming lines it lacks, each once; blank lines are not added.
std::string merge_lines(std::string_view local, std::string_view incoming);

struct FilesWritten {
    std::uint64_t count = 0;
    // One per file written: its path, or its path with what happened to it.
    std::vector<std::string> notes;
};
// Writes a bundle's files into the account folder: tombstones first, plain files only over older
// or different copies of the same time, memory files and services.json merged; refused, unsynced
// and tombstoned paths passed over. Ends at the first bad base64 or failed write.
Result<FilesWritten> apply_files(std::vector<records::FileData> files, std::filesystem::path const& root);

// The pull request (what this computer wants) and the push request (what the peer lacks).
struct Requests {
    records::PullRequest pull;
    records::PullRequest push;
};
Requests compare_manifests(records::Manifest const& local, records::Manifest const& peer);

// This node

// The current time as the sync wire writes it: the store's form of a time (with "+00:00"), so that
// it compares with the stored times it marks.
std::string now_text();
// This node's Hello; the first form is given the configuration its caller holds locked.
records::Hello hello(engine::Engine const& engine, config::AppConfig const& config);
records::Hello hello(engine::Engine const& engine);
// Takes in another computer's Hello: a new peer is added to config.toml, a known one's name kept
// current, its addresses recorded as reported. Its own id or an empty one changes nothing.
void remember_peer(engine::Engine& engine, records::Hello const& peer);

Result<records::Manifest> build_manifest(engine::Engine const& engine);
// What one bundle between two peers carries by the batching estimates. A round moves up to
// BUNDLE_LIMIT each way in several of them, so that neither side holds more than a few of them
// however much it moves; a peer that asks for more in one gets this much and the rest later.
inline constexpr std::uint64_t PEER_BUNDLE_LIMIT = 8'388'608;
// The bundle that answers a pull request, as its JSON text: files, chat rows, the messages of
// whole chats, until the budget is spent, and every tombstone. Written a chat at a time. `rest` is
// what the budget left: the asked files, chats and chats' messages it did not reach.
struct BundleText {
    std::string text;
    std::size_t files = 0;
    records::PullRequest rest;
};
Result<BundleText> build_bundle_text(
    engine::Engine const& engine, records::PullRequest const& request, std::uint64_t limit = BUNDLE_LIMIT);
Result<records::Bundle> build_bundle(
    engine::Engine const& engine, records::PullRequest const& request, std::uint64_t limit = BUNDLE_LIMIT);
// What a delivery whose watermark is the time text `since` leaves, taking `stamp` as its own:
// the files, chat rows, messages and tombstones changed from the slack before it on that the
// delivery which set it did not carry (`carried`); and what the next delivery passes over.
struct Changes {
    records::Bundle bundle;
    std::vector<std::string> carried;
    // The store's oldest write still waiting to commit when the rows were read: a watermark past
    // its time would pass over that row for ever.
    std::optional<time::TimePoint> waiting_since;
};
Result<Changes> changes_since(engine::Engine const& engine, std::string_view since, std::string_view stamp,
    std::span<std::string const> carried);

// Chats carried in pieces of messages, so that a chat larger than what the link moves within a
// request's time still travels, and a chat this node holds in part travels from where it ends.

// How many of their messages this node asks for a chat, and the digest of their ids in order.
records::HeldMessages held_messages(std::span<records::MessagePoint const> points);
// What this node asks for one of its chats: the messages after its newest, checked against the
// messages it holds up to there; every message when it holds none.
Result<records::MessagePiece> piece_to_ask(store::Store const& store, std::string_view chat);
// Where the answer to a piece starts: after its point when the answerer holds the same messages up
// to there (or nothing was told of them), from the first message otherwise.
Result<std::optional<records::MessagePoint>> piece_start(
    store::Store const& store, records::MessagePiece const& piece);
// The asked pieces a bundle leaves: a chat it ended drops out, one it cut goes on after its last
// message, one it carried nothing of stays as asked.
std::vector<records::MessagePiece> pieces_left(
    std::vector<records::MessagePiece> asked, std::span<records::PieceEnd const> ends);

// Installed by the node: takes a changed services.json into the settings; true when they changed.
void install_services_import(std::function<Result<bool>(engine::Engine&)> import);
// Takes in a bundle: its files, then its chat rows and tombstones in one transaction, then its
// messages, APPLY_BATCH_MESSAGES to a transaction. What one transaction stored stays when a later
// one fails; every row is taken in once however often it comes.
inline constexpr std::size_t APPLY_BATCH_MESSAGES = 5'000;
Result<records::ApplyReport> apply_bundle(engine::Engine& engine, records::Bundle const& bundle);
// A bundle's JSON text read whole and found sound, all but its messages taken out; applying reads
// the messages from the text again a batch at a time, so that they are never all held as rows. A
// bundle written as an array is read whole into `head`, and `text` is then empty.
struct ReadBundle {
    records::Bundle head;
    std::string_view text;
    // The chats that messages of the bundle belong to.
    std::unordered_set<std::string> message_chats;
};
Result<ReadBundle> read_bundle_text(std::string_view text);
Result<records::ApplyReport> apply_bundle_text(engine::Engine& engine, ReadBundle bundle);
// The steps both share; `messages` stores the messages and gives how many were new.
using MessageApply = std::function<Result<std::uint64_t>(store::Store const&)>;
Result<records::ApplyReport> apply_bundle_parts(engine::Engine& engine, std::optional<records::Hello> const& from,
    std::vector<records::FileData> files, std::span<records::SessionRow const> sessions,
    std::span<records::TombstonePair const> tombstones, MessageApply const& messages);

// Pairing codes

inline constexpr std::string_view SIGNED_IN_CANNOT_JOIN
    = "This computer is signed in and syncs with its account's key, so it cannot join another team.";
Error pairing_code_error(Error const& cause);
std::string pair_code_text(records::PairCode const& code);
Result<records::PairCode> read_pair_code(std::string_view text);
Result<std::string> make_pair_code(engine::Engine const& engine);
Result<config::PeerConfig> join_with_code(engine::Engine& engine, std::string_view text);
// Drops every peer of that exact id; the others keep their order.
void remove_peer(std::vector<config::PeerConfig>& peers, std::string_view id);

// The peer exchange

inline constexpr char PEER_MANIFEST_PATH[] = "/api/sync/peer/manifest";
inline constexpr char PEER_PULL_PATH[] = "/api/sync/peer/pull";
inline constexpr char PEER_PUSH_PATH[] = "/api/sync/peer/push";
inline constexpr std::chrono::milliseconds PEER_REQUEST_LIMIT {6'000};
// Below the pull route's 2 MiB once sealed.
inline constexpr std::uint64_t PULL_REQUEST_LIMIT = 2'000'000;
// A sealed bundle of 64 MiB by its estimates, with room to spare: the most the push route takes
// and a peer's answer may hold.
inline constexpr std::size_t SEALED_BUNDLE_LIMIT = 100'663'296;

http::Options peer_client_options(std::chrono::milliseconds total);

// What one pull or push of the exchange with a computer carries, by estimate, suited to the link
// between the two: a request that ran out of time halves what it carried, one that carried its
// budget within half the time limit lets the next carry twice as much; never less than
// LEAST_BUNDLE_BUDGET, never more than PEER_BUNDLE_LIMIT, which is where a new peer starts.
inline constexpr std::uint64_t LEAST_BUNDLE_BUDGET = 65'536;
std::uint64_t next_bundle_budget(
    std::uint64_t budget, std::uint64_t carried, bool timed_out, std::chrono::milliseconds took);

// The share of a pull request within a budget, by what the peer's manifest lists: files by the
// length of their base64 text, chats by their rows and their messages, each chat whole; the first
// entry always. `later` is the rest, in the same order.
struct PullShare {
    records::PullRequest asked;
    records::PullRequest later;
    std::uint64_t estimate = 0;
};
PullShare share_of_pull(records::PullRequest request, records::Manifest const& peer, std::uint64_t budget);

struct CandidateAddress {
    std::string address;
    std::string kind; // "lan", "ipv6" or "manual"
    friend bool operator==(CandidateAddress const&, CandidateAddress const&) = default;
};
// Discovered, then reported, then configured addresses, each once.
std::vector<CandidateAddress> candidate_addresses(engine::Engine const& engine, config::PeerConfig const& peer);

struct ExchangeOutcome {
    std::string route; // kind, a blank, the address
    records::ApplyReport pulled;
    records::ApplyReport pushed;
};
Result<ExchangeOutcome> peer_exchange(engine::Engine& engine, TeamKey const& key, config::PeerConfig const& peer);

// A route record as the status answer shows it, keys in ascending order, null for none.
json::Value peer_status_to_value(engine::RouteState const& status);

// The team relay: an address book and a mailbox for paired computers without an account.

// A mailbox item name taken at all: ASCII letters, digits, "-", "." and "_" only; empty passes.
bool is_item_name(std::string_view name);

struct RelayTarget {
    std::string base; // without trailing "/"
    TeamKey key;
    std::string own_id;
};
// Publishes this node's Hello, then records the addresses each configured peer published; a
// peer without an entry is passed over, the first other failure ends the step.
Result<> relay_address_book(engine::Engine& engine, RelayTarget const& relay, records::Hello const& own,
    std::span<config::PeerConfig const> peers);
// Takes in and deletes the bundles left for this node. An item that never opens or is no bundle
// is deleted; one whose fetch or apply fails stays for a later round. The items after a bad one
// are still taken; the first failure is the step's.
Result<> relay_mailbox(engine::Engine& engine, RelayTarget const& relay);
Result<> relay_put(RelayTarget const& relay, std::string_view peer_id, records::Bundle const& bundle);

// Rounds and the loop

// Runs `round` under the state's single-flight guard: while a sequence runs, a call only asks for
// one more round and succeeds at once; the caller that runs gives the last round's result.
Result<> run_rounds(engine::SyncState& state, std::function<Result<>()> const& round);

inline constexpr std::chrono::seconds MIN_LOOP_PAUSE {10};
// The pause after a round: the interval, but at least 10 s.
std::chrono::seconds loop_pause(std::uint64_t interval_secs);

// What the loop does, so that its pace can be watched on a clock of the caller's.
struct LoopSteps {
    std::function<void(std::chrono::seconds)> wait;
    std::function<void()> record_addresses;
    std::function<bool()> retired;
    std::function<std::uint64_t()> interval_secs;
    std::function<Result<>()> run_cycle;
};
// 1 s, this node's addresses, 5 s, then a round and a pause until the Engine is retired.
void sync_loop(LoopSteps const& steps);

// An RFC 3339 time text as milliseconds since the Unix epoch; none when it cannot be read.
std::optional<std::int64_t> time_text_ms(std::string_view text);

// The paths of the files changed at or after `since_ms`, in list order.
std::vector<std::string> names_changed_since(std::vector<records::FileEntry> files, std::int64_t since_ms);

// A file's time comes from the kernel's coarse clock, and a chat row takes its time before it
// waits for the store: either may be written just after a delivery collected its changes with a
// time before that delivery's watermark. Deliveries look back this far, and pass over what the
// delivery that set the watermark already carried.
inline constexpr std::int64_t WATERMARK_SLACK_MS = 1'000;

// The items near a delivery's watermark: `before` what the last complete delivery carried, `next`
// what this one carries within the slack before its own, `stamp_ms`. Each item is a key of its
// kind, place and version ("f {mtime} {hash} {path}", "s", "m" and "t" with a row's time and id).
struct CarriedItems {
    std::int64_t stamp_ms = 0;
    std::unordered_set<std::string_view> before;
    std::vector<std::string> next;
    // False for an item in `before`; an item of a time within the slack before the stamp is noted.
    bool goes(std::string key, std::int64_t time_ms);
};
// The paths of the files changed from the slack before `since_ms` on that go, in list order.
std::vector<std::string> files_to_leave(
    std::vector<records::FileEntry> files, std::int64_t since_ms, CarriedItems& edge);
// Drops the chat rows, messages and tombstones that do not go.
void rows_to_leave(records::Bundle& bundle, CarriedItems& edge);

// A bundle being cut into chunks that stay within a size.
struct BundleSplit {
    std::vector<records::Bundle> chunks;
    records::Bundle current;
    std::uint64_t size = 0;
};

// Closes the chunk being filled when it holds anything, and starts the count again.
void push_bundle_chunk(BundleSplit& split);

// Batches for a mailbox, each within `limit` by estimate: tombstones and other files first, then
// chat rows with messages (a batch holding a chat's messages holds its row too, when the change set
// has it), then files under "sessions/". Entries over the limit are dropped and counted.
inline constexpr std::uint64_t MAILBOX_BATCH_LIMIT = 6'291'456;
struct Batches {
    std::vector<records::Bundle> batches;
    std::uint64_t too_large = 0;
};
Batches split_into_batches(records::Bundle bundle, std::uint64_t limit);
// Files outside "sessions/", then those under it, each in input order.
std::pair<std::vector<records::FileData>, std::vector<records::FileData>> split_session_files(
    std::vector<records::FileData> files);

// The port this node answers on: the bound one, else the configured default.
std::uint16_t listen_port(engine::Engine const& engine);

// Where the account's other computers may reach this one directly: each private IPv4 address
// ("10.1.2.3:7788") and each IPv6 address that is not loopback, unspecified, unique-local or
// link-local ("[2001:db8::1]:7788").
std::vector<std::string> local_addresses(std::uint16_t port);
// The address tests of local_addresses, address in host order.
bool is_shared_ipv4(std::uint32_t address);
bool is_shared_ipv6(std::span<std::uint8_t const, 16> address);

// Discovery on the local network

inline constexpr std::string_view MDNS_SERVICE_TYPE = "_qlm-node._tcp.local.";

// "qlm-" and the id's first 12 characters (all of a shorter one): this node's host name in "local".
std::string mdns_host_label(std::string_view id);
// What this node announces: its id as the instance, its port and its name.
struct MdnsAnnouncement {
    std::string instance;
    std::uint16_t port = 0;
    std::string name; // the TXT property "name"
};
// Refused for an id that no DNS label holds, or a name too long for a TXT string.
Result<MdnsAnnouncement> mdns_announcement(std::string_view id, std::string_view name, std::uint16_t port);

// A TXT property: its key, and its value when it has "=".
struct TxtProperty {
    std::string key;
    std::optional<std::string> value;
    friend bool operator==(TxtProperty const&, TxtProperty const&) = default;
};

struct MdnsEvent {
    enum class Kind { resolved, withdrawn, register_failed, other };
    Kind kind = Kind::other;
    std::string full_name; // "instance._qlm-node._tcp.local."
    std::vector<std::string> addresses; // IPv4 and IPv6 address texts, without port
    std::uint16_t port = 0;
    std::vector<TxtProperty> txt;
    std::string error; // register_failed
};

// The mDNS responder as the thread sees it; the tests put in one of their own.
class MdnsSource {
public:
    enum class Wait { event, none, closed };
    virtual ~MdnsSource() = default;
    virtual Result<> start(std::string const& host_label) = 0;
    virtual Result<> announce(MdnsAnnouncement const& announcement) = 0;
    virtual Result<> browse() = 0;
    // Waits at most `limit` for the next event.
    virtual Wait next(std::chrono::milliseconds limit, MdnsEvent& event) = 0;
    // From any thread: the `next` under way, or else the coming one, returns at once.
    virtual void wake() = 0;
    // Withdraws what was announced, with goodbye (TTL 0) records, and ends the responder.
    virtual void shutdown() = 0;
};

// The service's full name without every trailing service type and then every trailing dot.
std::string mdns_instance_id(std::string_view full_name);
// The IPv4 addresses outside 127.0.0.0/8 with the port, sorted byte by byte.
std::vector<std::string> mdns_addresses(std::span<std::string const> addresses, std::uint16_t port);
// The property "name": empty without a value or when not UTF-8, the instance id when absent.
std::string mdns_display_name(std::span<TxtProperty const> txt, std::string_view instance_id);

// What the thread reads and changes of its Engine.
struct MdnsSteps {
    std::function<bool()> retired;
    std::function<void(std::string const&, std::vector<std::string>)> found;
    std::function<void(std::string const&)> withdrawn;
};
// Starts the responder under `host_label`, announces, browses, then turns events into `found` and
// `withdrawn` until the Engine is retired or the source closes.
void run_mdns(MdnsSource& source, std::string const& host_label, Result<MdnsAnnouncement> const& announcement,
    std::string const& own_id, MdnsSteps const& steps);

// Avahi's embeddable responder on a poll loop of the calling thread; QLM_MDNS=off refuses to start.
std::unique_ptr<MdnsSource> avahi_source();

// The body of the "qlm-mdns" thread: 2 s, the announcement from the configuration, then run_mdns
// over Avahi until the Engine is retired or the node stops.
void browse_mdns(std::shared_ptr<engine::Engine> const& engine);
// The node's stop: the process's responder says goodbye for what it announced and ends, and no
// other starts. Returns once it has ended, or after `limit` when it does not.
void stop_mdns(std::chrono::milliseconds limit);

} // namespace qlm::sync
