#pragma once

#include "core/json/json_value.hpp"
#include "tests/fakes/fake_http_server.hpp"

#include <cstdint>
#include <filesystem>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <set>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The account service on 127.0.0.1 for the account's tests and the browser suites:
//
//     FakeAccountService service;                    // base address service.base_url()
//     service.set_account("acc-1", "Ann", "ann@example.org");
//     service.set_answer("me", 200, R"({"account":{"owner":true}})");
//     service.set_answer("nodes", 502, "<html>bad gateway</html>");   // a fault
//     service.requests("nodes");                      // op, bearer token, body as sent
//
// Ops are POST {base}api.php?op=NAME with a JSON body and an optional Bearer token. Without an
// answer set for it, an op does what the account service does for the node: sign-in ops hand out
// a new token of the account, "node_register" keeps the computer, "nodes" lists the computers
// with their direct addresses on 127.0.0.1 and their online flag (an op with the computer's token
// in the last 45 seconds), and so on. Ops that need the token answer 401 {"error":"Sign in first"}
// to a token the service never gave or that signed out.
//
// The account itself, as the sign-in screens meet it: sign-up needs the code that signup_code
// "mailed" (`mailed_code()`); a password once set (sign-up, `set_password`, reset, update) is
// checked by login, verify_password, totp_begin, delete and update; two-step sign-in is RFC 6238
// over totp_begin's secret (`totp_code()`) with single-use recovery codes; while approval is on
// (`set_approval`), a sign-in of a new computer stays `pending` until a known one decides by
// number (approval_decide) or the mailed approval code comes back (approval_code); logout,
// logout_all, device_signout and delete end tokens; events lists new devices, sign-outs and open
// approvals after a point, with the release set by `set_release`. The tunnel is the service's:
// "tunnel_request" waits for the target's "tunnel_poll" and the first parts of the answer that
// computer sends with "tunnel_respond"; "tunnel_more" waits for parts after `after`.
//
// People of several accounts (`add_account` gives another account its token): each account's
// person key (people_keys_get, people_keys_put, which answers `exists` to a second put), its
// contacts (people_list), and the shared chats with their members, key versions, wraps and
// numbered messages (shared_list, shared_create, shared_add, shared_post with `rekey` for an old
// version, shared_remove, which starts a new version, shared_delete by the poster or the owner,
// and shared_since with `deleted`). With invitations on, people_invite {to, email} (a username
// needs its account's e-mail), people_answer {account, accept} and people_remove {account, email}
// keep each account's contacts. The waiting lists: notify_join {feature, leave} and
// notify_status {features}.
//
// The same control is reachable over HTTP for other processes: POST {base}control/answer with
// {op, status, body, hold_ms}, POST {base}control/account with {id, name, email}, POST
// {base}control/reset, GET {base}control/requests, GET {base}control/state (the codes a test
// reads: mailed, approval_code, reset_code, totp, recovery, approvals with their numbers), POST
// {base}control/approval with {on}, POST {base}control/release with {release}, POST {base}control/event with {kind, data, created}, POST
// {base}control/password with {password}, POST {base}control/models with {ids}, POST
// {base}control/device with {node_id, name, state, last_seen}, POST {base}control/online with
// {node_id, online}, POST {base}control/person with {token, id, name, handle, email}, POST
// {base}control/invites with {on}.
namespace qlm::fakes {

struct AccountRequest {
    std::string op;
    // The Bearer token, none when the request carried no Authorization header.
    std::optional<std::string> token;
    std::string body;
};

class FakeAccountService {
public:
    FakeAccountService();
    // Listening where `reach` says (every address: only inside a network namespace of the test's
    // own); the computers are then listed at the addresses they registered, as given.
    explicit FakeAccountService(FakeHttpServer::Reach reach);
    FakeAccountService(FakeAccountService const&) = delete;
    FakeAccountService& operator=(FakeAccountService const&) = delete;
    ~FakeAccountService();

    // "http://127.0.0.1:PORT/account/", or at another address of this service.
    std::string base_url() const;
    std::string base_url_at(std::string const& address) const;
    unsigned short port() const { return m_server.port(); }

    void set_account(std::string id, std::string name, std::string email, bool share_chats = false);
    // The sign-in ops' answers carry `pending` (this value) or `second_step` true.
    void set_sign_in_pending(std::optional<std::string> pending_json);
    void set_second_step(bool on);
    // node_register answers {"display_name": name}.
    void set_display_name(std::optional<std::string> name);
    // The online flag "nodes" gives that computer, whatever its last op.
    void set_online(std::string const& node_id, bool online);
    void set_node_kind(std::string const& node_id, std::string kind);
    // "nodes" lists that computer without an address, so that calls to it go through the tunnel.
    void hide_addresses(std::string const& node_id);
    // A device of the account that never signs in here, in the given state ("old" among others).
    void add_device(std::string const& node_id, std::string name, std::string state,
        std::optional<std::int64_t> last_seen);
    void set_password(std::optional<std::string> password);
    void set_approval(bool on);
    void set_release(std::optional<std::string> release);
    // An event of the account as if another device made it; without `created` it has no time.
    void add_account_event(std::string kind, json::Value data, std::optional<std::int64_t> created);
    // The last code signup_code, approval_email or reset_request sent.
    std::string mailed_code() const;
    std::string approval_code() const;
    std::string reset_code() const;
    // The authenticator's code now, for the secret of the last totp_begin.
    std::string totp_code() const;
    // What the control page's state shows.
    std::string state_json() const;

    // The interface's files under {base}app/, with window.QLM_HOSTED naming this service.
    void serve_web(std::filesystem::path folder);

    // The models of {base}v1/models.
    void set_models(std::vector<std::string> ids);

    // Every later call of the op gets this answer, after `hold` (ended early when the service
    // goes). `body` is sent as it is, so a fault can be any text.
    void set_answer(std::string op, int status, std::string body,
        std::chrono::milliseconds hold = std::chrono::milliseconds(0));
    // Only the next call of the op gets this answer; later ones are served as before.
    void set_answer_once(std::string op, int status, std::string body);
    void clear_answer(std::string const& op);
    // Calls of the op wait, after being received, until the gate opens (or the service goes).
    void close_gate(std::string op);
    void open_gate();

    // How long "tunnel_request", "tunnel_more" and "tunnel_poll" are held while nothing waits (20 s).
    void set_tunnel_hold(std::chrono::milliseconds hold);
    // Faults of the tunnel: the part of this number reaches the caller with a body that is not
    // base64; the parts from this number on never reach it.
    void damage_tunnel_part(std::uint64_t seq);
    void withhold_tunnel_parts(std::uint64_t from_seq);

    // Backups: the part of this number is refused with 413; the download cut in half or with one
    // byte changed; the account's backup as sealed bytes (none: the download answers 404). Part
    // uploads and downloads are listed as the ops "backup_part" and "backup_get".
    enum class DownloadFault { None, Cut, OneByteChanged };
    void refuse_backup_part(std::optional<std::uint64_t> index);
    void set_backup_download(DownloadFault fault);
    void set_backup(std::optional<std::string> sealed);
    std::optional<std::string> backup() const;

    // "hook_drain" answers {"events": items} with the items stored for the token (each handed out
    // once), {"events": []} without any; set_answer gives the faults (403, {}).
    void add_hook_items(std::string const& token, json::Array items);

    // The mailbox: "mail_put" keeps {to, name, data}; "mail_list" gives a node's names in put
    // order (or as set_mail_order says), "mail_get" its data, "mail_del" removes it.
    enum class MailOrder { Put, Reversed, Shuffled, Twice };
    void set_mail_order(MailOrder order);
    // "mail_get" of this name answers 500 (the empty name clears it); "mail_put" refused from its
    // n-th call on (1 = first).
    void fail_mail_get(std::string name);
    void refuse_mail_put_from(std::optional<std::size_t> nth);
    // The next "mail_del" of this name takes the item away and puts it back last, as a service
    // that delivers an item again after its deletion.
    void return_after_delete(std::string name);
    // The nth call of a mailbox op for this node's mailbox ("node_id", or "to" of a put; from now
    // on, 1 = the next) waits until release_mail, then answers 500 and does nothing: its caller
    // was gone before the service did it.
    void hold_mail(std::string op, std::string node_id, std::size_t nth);
    bool wait_mail_held(std::chrono::milliseconds limit = std::chrono::seconds(60)) const;
    void release_mail();
    void add_mail(std::string const& node_id, std::string name, std::string data);
    // The names in a node's mailbox, in put order, and an item's data.
    std::vector<std::string> mail_names(std::string const& node_id) const;
    std::optional<std::string> mail_data(std::string const& node_id, std::string const& name) const;
    std::vector<AccountRequest> requests() const;
    std::vector<AccountRequest> requests(std::string_view op) const;
    // Waits until the op has been received this many times in all.
    bool wait_for(std::string_view op, std::size_t count,
        std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
    // A token the service takes as one it gave out.
    void accept_token(std::string const& token);
    // Another account of the service, whose ops the token signs in; the first account is
    // set_account's. Every account is the other accounts' accepted contact unless set_people
    // gives it a list of its own.
    void add_account(std::string const& token, std::string id, std::string name);
    void set_people(std::string const& account, json::Value people);
    // An account's username and e-mail, and another account's token when one is given.
    void set_person(std::string const& token, std::string const& id, std::string name, std::string handle,
        std::string email);
    // With invitations on, each account's contacts are only those invited and accepted.
    void set_invites(bool on);
    // The next puts of a person key wait until this many have arrived, then run in order.
    void hold_key_puts(std::size_t count);
    // The account's stored person key, as the key ops keep it ("public", "sealed_private").
    json::Value person_key(std::string const& account) const;
    // Marks a message of a shared chat deleted, as a member's delete does.
    void delete_shared_message(std::string const& chat, std::int64_t seq);
    // A shared chat as the service keeps it: members, former members, versions, wraps, messages.
    json::Value shared_chat(std::string const& chat) const;
    // Tokens handed out so far, oldest first.
    std::vector<std::string> tokens() const;

    // The whole request list of the HTTP server, control and model calls included.
    std::vector<RecordedRequest> raw_requests() const { return m_server.requests(); }

private:
    // A computer counts as online this long after its last op.
    static constexpr auto ONLINE_FOR = std::chrono::seconds(45);

    struct Node {
        std::string name;
        std::string token;
        unsigned port = 0;
        std::string addresses;
        std::string wrapped_key;
        std::string platform;
        std::string version;
        std::string kind = "desktop";
        std::optional<bool> online;
        // Set for a device made by add_device; otherwise "devices" works the state out.
        std::string state;
        std::optional<std::int64_t> last_seen;
    };
    struct Answer {
        int status = 200;
        std::string body;
        std::chrono::milliseconds hold {0};
        bool once = false;
    };

    FakeReply handle(RecordedRequest const& request);
    FakeReply handle_op(
        std::string const& op, std::optional<std::string> const& token, std::string const& body);
    FakeReply handle_control(RecordedRequest const& request, std::string_view what);
    FakeReply handle_models(RecordedRequest const& request, std::string_view what);
    FakeReply handle_web(std::string_view path) const;
    FakeReply handle_backup_file(RecordedRequest const& request, std::string_view query);
    // The backup ops; the lock is held.
    std::optional<FakeReply> handle_backup_op(std::string const& op, json::Value const& body);
    // The mailbox ops; the lock is held.
    std::optional<FakeReply> handle_mail_op(
        std::string const& op, json::Value const& body, std::unique_lock<std::mutex>& lock);
    // The tunnel's ops; the lock is held and given up while a long poll waits.
    std::optional<FakeReply> handle_tunnel_op(
        std::string const& op, json::Value const& body, std::unique_lock<std::mutex>& lock);
    void hold_for(std::chrono::milliseconds wait);
    std::string nodes_json() const;
    // The "devices" answer as that computer asks for it; the lock is held.
    json::Value devices_of(std::string const& own_node) const;
    // The account's own ops; the lock is held.
    std::optional<FakeReply> handle_account_op(std::string const& op, std::string const& token,
        json::Value const& body, std::unique_lock<std::mutex>& lock);
    // The ops sent without a token: sign-in, sign-up codes, the sign-up mode and password reset.
    std::optional<FakeReply> handle_open_op(std::string const& op, json::Value const& body);
    FakeReply sign_in(std::string const& op, json::Value const& body);
    std::string give_token(std::string const& node_id, std::string const& device);
    void add_event(std::string kind, json::Value data, std::optional<std::int64_t> created);
    void end_tokens_of(std::string const& node_id);
    // The people and shared-chat ops; the lock is held.
    std::optional<FakeReply> handle_invite_op(std::string const& op, std::string const& me, json::Value const& body);
    std::optional<FakeReply> handle_people_op(std::string const& op, std::string const& token,
        json::Value const& body, std::unique_lock<std::mutex>& lock);
    std::string account_of(std::string const& token) const;
    json::Value member_entry(std::string const& account) const;
    json::Value people_of(std::string const& account) const;

    struct Approval {
        std::string id;
        std::string token;
        std::string node_id;
        std::string device;
        int number = 0;
        std::string status = "pending";
        std::string target;
    };
    struct Event {
        std::int64_t id = 0;
        std::string kind;
        json::Value data;
        std::optional<std::int64_t> created;
    };

    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    bool m_stopping = false;
    std::optional<std::string> m_gated_op;
    std::string m_account_id = "acc-1";
    std::string m_account_name = "Ann";
    std::string m_account_email = "ann@example.org";
    bool m_share_chats = false;
    std::optional<std::string> m_pending;
    bool m_second_step = false;
    std::optional<std::string> m_display_name;
    std::vector<std::string> m_models {"starter-small"};
    std::map<std::string, Answer> m_answers;
    std::map<std::string, json::Array> m_hook_items;
    std::map<std::string, std::vector<std::pair<std::string, std::string>>> m_mail;
    MailOrder m_mail_order = MailOrder::Put;
    std::optional<std::string> m_failing_mail_get;
    std::set<std::string> m_returning_mail;
    std::string m_mail_hold_op;
    std::string m_mail_hold_node;
    std::size_t m_mail_hold_at = 0;
    std::size_t m_mail_hold_seen = 0;
    bool m_mail_holding = false;
    bool m_mail_released = false;
    std::optional<std::size_t> m_refuse_put_from;
    std::size_t m_mail_puts = 0;
    std::vector<std::string> m_tokens;
    std::map<std::string, bool> m_valid_tokens;
    std::map<std::string, std::chrono::steady_clock::time_point> m_token_seen;
    std::map<std::string, Node> m_nodes; // by node id
    std::set<std::string> m_hidden_addresses;
    bool m_registered_addresses = false;
    std::vector<std::string> m_node_order;
    std::vector<AccountRequest> m_requests;
    std::optional<std::string> m_password;
    std::string m_signup_mode = "open";
    std::string m_mailed_code;
    std::string m_approval_code;
    std::string m_reset_code;
    std::string m_totp_secret;
    bool m_totp_on = false;
    std::int64_t m_totp_since = 0;
    std::vector<std::string> m_recovery;
    std::map<std::string, std::string> m_second_steps; // pending reference to node id
    bool m_approval_on = false;
    std::vector<Approval> m_approvals;
    std::vector<Event> m_events;
    std::optional<std::string> m_release;
    std::map<std::string, std::string> m_token_node; // token to the node id it signed in as
    std::vector<json::Value> m_invites;
    std::set<std::string> m_notify_features;
    std::size_t m_codes_made = 0;
    std::filesystem::path m_web;
    struct Tunnel {
        std::string node_id;
        json::Value request;
        std::vector<json::Value> chunks;
    };
    std::optional<std::uint64_t> m_refused_part;
    DownloadFault m_download_fault = DownloadFault::None;
    std::optional<std::string> m_backup;
    // Uploads begun and not yet ended, by id: two at once stay apart.
    struct Upload {
        json::Value begin;
        std::map<std::uint64_t, std::string> parts;
    };
    std::size_t m_uploads = 0;
    std::map<std::string, Upload, std::less<>> m_open_uploads;
    std::size_t m_tunnels = 0;
    struct Person {
        std::string name;
        std::string public_key;
        std::string sealed_private;
        std::optional<json::Value> people;
        std::string handle;
        std::string email;
        // With invitations on: the other account → "outgoing", "incoming" or "accepted".
        std::map<std::string, std::string> contacts;
        std::vector<std::string> emailed;
    };
    struct SharedMessage {
        std::int64_t seq = 0;
        std::string kind;
        std::int64_t key_version = 1;
        std::string body;
        std::string sender;
        std::int64_t created = 0;
    };
    struct SharedWrap {
        std::string account;
        std::int64_t key_version = 1;
        std::string wrapped;
    };
    struct Shared {
        std::string owner;
        std::string title_sealed;
        // Member account ids in the order they joined, with the first message each may read.
        std::vector<std::pair<std::string, std::int64_t>> members;
        std::vector<std::string> former;
        std::int64_t key_version = 1;
        std::vector<SharedWrap> wraps;
        std::vector<SharedMessage> messages;
    };
    std::map<std::string, std::string> m_token_account;
    std::map<std::string, Person> m_persons; // by account id
    std::vector<std::string> m_person_order;
    bool m_contact_lists = false;
    std::map<std::string, Shared> m_shared; // by chat id
    std::vector<std::string> m_shared_order;
    std::size_t m_hold_puts = 0;
    std::size_t m_puts_arrived = 0;
    std::size_t m_puts_done = 0;
    std::map<std::string, Tunnel> m_tunnel_map; // by tunnel id
    std::map<std::string, std::vector<std::string>> m_waiting; // node id to tunnel ids not polled yet
    std::chrono::milliseconds m_tunnel_hold {20'000};
    std::optional<std::uint64_t> m_damaged_part;
    std::optional<std::uint64_t> m_withheld_from;
    FakeHttpServer m_server;
};

} // namespace qlm::fakes
