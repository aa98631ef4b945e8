/*
 * Answers HTTP requests as an account service would, with all state in memory behind one mutex. A
 * request enters through handle, which picks a route by path; an op is recorded, may wait at a
 * gate, and then gets either a reply set beforehand or the one handle_op works out. Tests steer it
 * through the setters, or from another process through the control routes, which call the same
 * setters. One condition variable wakes waiting requests and waiting tests alike. The setters lock
 * for themselves, while the helpers reached from handle_op run with the lock already held.
 */
#include "tests/fakes/fake_account_service.hpp"

#include "core/json/json.hpp"
#include "tests/fakes/fake_account_replies.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

namespace qlm::fakes {

namespace {

using account_replies::json_reply;
using account_replies::text_of;

constexpr std::string_view BASE_PATH = "/account/";
// The query is part of the text compared, so the op name is whatever follows "op=" up to the end
// of the path.
constexpr std::string_view OP_PREFIX = "api.php?op=";

FakeReply signed_out()
{
    return json_reply(401, json::Object {{"error", "Sign in first"}});
}

// The scheme is matched exactly, with its capital and one space. The 7 below is the length of
// "Bearer ", so "Bearer abc" gives "abc"; another scheme counts as no token.
std::optional<std::string> bearer_of(RecordedRequest const& request)
{
    auto header = request.header("authorization");
    if (!header || !header->starts_with("Bearer "))
        return std::nullopt;
    return header->substr(7);
}

} // namespace

FakeAccountService::FakeAccountService()
{
    // One handler takes every method and path, and the routing is done in handle.
    m_server.on_prefix("*", "/").handle([this](RecordedRequest const& request) { return handle(request); });
}

FakeAccountService::FakeAccountService(FakeHttpServer::Reach reach)
    : m_registered_addresses(reach == FakeHttpServer::Reach::EveryAddress)
    , m_server(reach)
{
    m_server.on_prefix("*", "/").handle([this](RecordedRequest const& request) { return handle(request); });
}

std::string FakeAccountService::base_url_at(std::string const& address) const
{
    return fmt::format("http://{}:{}{}", address, m_server.port(), BASE_PATH);
}

FakeAccountService::~FakeAccountService()
{
    {
        std::lock_guard lock(m_mutex);
        // Every wait for a gate, a hold or a key put also ends on this flag; without it a request
        // at a closed gate would never return. It is set under the lock so that a waiter cannot
        // check it, miss the wake-up and then sleep on.
        m_stopping = true;
    }
    m_changed.notify_all();
}

std::string FakeAccountService::base_url() const
{
    return m_server.url(BASE_PATH);
}

// Changes who the main account is without touching tokens, so sign-ins that are not tied to a
// person's account follow to the new id.
void FakeAccountService::set_account(std::string id, std::string name, std::string email, bool share_chats)
{
    std::lock_guard lock(m_mutex);
    m_account_id = std::move(id);
    m_account_name = std::move(name);
    m_account_email = std::move(email);
    m_share_chats = share_chats;
}

void FakeAccountService::set_sign_in_pending(std::optional<std::string> pending_json)
{
    std::lock_guard lock(m_mutex);
    m_pending = std::move(pending_json);
}

void FakeAccountService::set_second_step(bool on)
{
    std::lock_guard lock(m_mutex);
    m_second_step = on;
}

void FakeAccountService::set_display_name(std::optional<std::string> name)
{
    std::lock_guard lock(m_mutex);
    m_display_name = std::move(name);
}

void FakeAccountService::set_online(std::string const& node_id, bool online)
{
    std::lock_guard lock(m_mutex);
    // Checked before the access below creates the entry. nodes_json walks the order list, so a
    // computer missing from it would not be shown.
    if (!m_nodes.contains(node_id))
        m_node_order.push_back(node_id);
    // From here on the set value decides, and the time of the computer's last request no longer
    // counts.
    m_nodes[node_id].online = online;
}

void FakeAccountService::set_node_kind(std::string const& node_id, std::string kind)
{
    std::lock_guard lock(m_mutex);
    if (!m_nodes.contains(node_id))
        m_node_order.push_back(node_id);
    m_nodes[node_id].kind = std::move(kind);
}

void FakeAccountService::set_models(std::vector<std::string> ids)
{
    std::lock_guard lock(m_mutex);
    m_models = std::move(ids);
}

void FakeAccountService::set_answer(
    std::string op, int status, std::string body, std::chrono::milliseconds hold)
{
    std::lock_guard lock(m_mutex);
    // Replaces any earlier answer for the op and stays until clear_answer or the reset control
    // removes it.
    m_answers[std::move(op)] = Answer {status, std::move(body), hold};
}

void FakeAccountService::hide_addresses(std::string const& node_id)
{
    std::lock_guard lock(m_mutex);
    m_hidden_addresses.insert(node_id);
}

void FakeAccountService::set_answer_once(std::string op, int status, std::string body)
{
    std::lock_guard lock(m_mutex);
    // The last field marks it as used up by one request: handle removes it when it picks it, and
    // the op then works as usual again.
    m_answers[std::move(op)] = Answer {status, std::move(body), std::chrono::milliseconds(0), true};
}

void FakeAccountService::add_hook_items(std::string const& token, json::Array items)
{
    std::lock_guard lock(m_mutex);
    // Items pile up per token until a hook_drain with that same token takes them.
    auto& stored = m_hook_items[token];
    for (auto& item : items)
        stored.push_back(std::move(item));
}

void FakeAccountService::clear_answer(std::string const& op)
{
    std::lock_guard lock(m_mutex);
    m_answers.erase(op);
}

std::vector<AccountRequest> FakeAccountService::requests() const
{
    std::lock_guard lock(m_mutex);
    return m_requests;
}

std::vector<AccountRequest> FakeAccountService::requests(std::string_view op) const
{
    std::vector<AccountRequest> out;
    // The other overload takes the lock and returns a copy, so no lock may be held here and the
    // entries can be moved out.
    for (auto& request : requests()) {
        if (request.op == op)
            out.push_back(std::move(request));
    }
    return out;
}

// Counts requests that have arrived, not those answered, so a test can wait for one that is stuck
// at the gate. It counts all recorded since the last reset and returns false if the limit passes
// first.
bool FakeAccountService::wait_for(
    std::string_view op, std::size_t count, std::chrono::milliseconds limit) const
{
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, limit, [&] {
        return static_cast<std::size_t>(std::ranges::count(m_requests, op, &AccountRequest::op)) >= count;
    });
}

void FakeAccountService::accept_token(std::string const& token)
{
    std::lock_guard lock(m_mutex);
    // Makes the token valid without tying it to an account, which account_of reads as the main
    // account.
    m_valid_tokens[token] = true;
}

std::vector<std::string> FakeAccountService::tokens() const
{
    std::lock_guard lock(m_mutex);
    return m_tokens;
}

void FakeAccountService::close_gate(std::string op)
{
    std::lock_guard lock(m_mutex);
    // There is one gate: closing it for another op replaces the one before.
    m_gated_op = std::move(op);
}

void FakeAccountService::open_gate()
{
    {
        std::lock_guard lock(m_mutex);
        m_gated_op.reset();
    }
    // Notified after the lock is let go, so a woken request need not wait for it at once.
    m_changed.notify_all();
}

// Sleeps on the condition variable rather than the thread, so shutting down ends it early. Other
// notifications do not shorten it, as the condition looks at m_stopping alone.
void FakeAccountService::hold_for(std::chrono::milliseconds wait)
{
    if (wait.count() <= 0)
        return;
    std::unique_lock lock(m_mutex);
    m_changed.wait_for(lock, wait, [&] { return m_stopping; });
}

FakeReply FakeAccountService::handle(RecordedRequest const& request)
{
    std::string_view path = request.path;
    if (!path.starts_with(BASE_PATH))
        return FakeReply {404, "not the account service"};
    path.remove_prefix(BASE_PATH.size());
    // Each number passed to substr is the length of the prefix just matched. These routes return
    // before the recording below, so control calls and model requests do not show up in
    // requests().
    if (path.starts_with("control/"))
        return handle_control(request, path.substr(8));
    if (path.starts_with("v1/"))
        return handle_models(request, path.substr(3));
    if (path.starts_with("app/") && request.method == "GET")
        return handle_web(path.substr(4));
    if (path.starts_with("backup.php?"))
        return handle_backup_file(request, path.substr(11));
    if (!path.starts_with(OP_PREFIX) || request.method != "POST")
        return FakeReply {404, "no such page"};
    std::string const op(path.substr(OP_PREFIX.size()));
    auto const token = bearer_of(request);
    std::optional<Answer> set;
    {
        // The request is recorded before any wait, so tests can see it while it is held. Its set
        // answer is copied and, if meant for one use, removed under the same lock, so two requests
        // at once cannot both get it. An answer set while this request is at the gate comes too
        // late for it.
        std::lock_guard lock(m_mutex);
        m_requests.push_back({op, token, request.body});
        // Noted for any token, valid or not; nodes_json uses the time to tell whether a computer
        // is online.
        if (token)
            m_token_seen[*token] = std::chrono::steady_clock::now();
        if (auto found = m_answers.find(op); found != m_answers.end()) {
            set = found->second;
            if (set->once)
                m_answers.erase(found);
        }
    }
    m_changed.notify_all();
    {
        std::unique_lock lock(m_mutex);
        // An open gate holds no value, which compares unequal to every op and lets the request
        // through. The wait frees the mutex, so other requests and setters go on meanwhile.
        m_changed.wait(lock, [&] { return m_stopping || m_gated_op != op; });
    }
    // A set answer goes out before the token and body are looked at, so it also works for a caller
    // who is not signed in.
    if (set) {
        hold_for(set->hold);
        return FakeReply {set->status, set->body, {{"content-type", "application/json"}}};
    }
    return handle_op(op, token, request.body);
}

FakeReply FakeAccountService::handle_op(
    std::string const& op, std::optional<std::string> const& token, std::string const& body_text)
{
    // An empty body counts as an empty object, since ops without arguments may send none. Anything
    // else must parse to an object, which the handlers rely on when they look up fields.
    auto parsed = json::parse(body_text.empty() ? std::string_view("{}") : std::string_view(body_text));
    if (!parsed || !parsed->is_object())
        return json_reply(400, json::Object {{"error", "bad request body"}});
    auto const& body = *parsed;
    // Held to the end and handed to the handlers that may need to wait on it. Nothing called from
    // here may lock m_mutex again.
    std::unique_lock lock(m_mutex);
    // These ops come before the token check because they must work without a sign-in.
    if (auto reply = handle_open_op(op, body))
        return *reply;
    if (!token || !m_valid_tokens.contains(*token))
        return signed_out();
    if (op == "logout") {
        m_valid_tokens.erase(*token);
        return json_reply(200, json::Object {{"ok", true}});
    }
    // Each handler returns nothing for an op it does not know, so the first that knows it replies.
    if (auto reply = handle_account_op(op, *token, body, lock))
        return *reply;
    if (auto reply = handle_people_op(op, *token, body, lock))
        return *reply;
    if (op == "node_register") {
        auto const id = text_of(body, "node_id");
        if (!m_nodes.contains(id))
            m_node_order.push_back(id);
        // Registering again updates the same entry: its place in the list stays, and so do a kind
        // or online state set by a test.
        auto& node = m_nodes[id];
        node.name = text_of(body, "name");
        // Ties the computer to its token, so later requests with that token keep it online.
        node.token = *token;
        auto const* port = body.find("port");
        // A missing or malformed port becomes 0, which nodes_json takes as having no loopback
        // address to offer.
        node.port = port && port->is_u64() ? static_cast<unsigned>(port->u64()) : 0;
        auto const* addresses = body.find("addresses");
        node.addresses = addresses ? json::to_string(*addresses) : "[]";
        node.wrapped_key = text_of(body, "wrapped_key");
        node.platform = text_of(body, "platform");
        node.version = text_of(body, "version");
        if (m_display_name)
            return json_reply(200, json::Object {{"display_name", *m_display_name}, {"ok", true}});
        return json_reply(200, json::Object {{"ok", true}});
    }
    if (op == "device_rename") {
        auto const id = text_of(body, "node_id");
        // An unknown computer is passed over and the reply is ok all the same.
        if (auto found = m_nodes.find(id); found != m_nodes.end())
            found->second.name = text_of(body, "name");
        return json_reply(200, json::Object {{"ok", true}});
    }
    if (op == "nodes") {
        return FakeReply {200, nodes_json(), {{"content-type", "application/json"}}};
    }
    if (auto reply = handle_backup_op(op, body))
        return *reply;
    if (auto reply = handle_mail_op(op, body, lock))
        return *reply;
    if (op == "hook_drain") {
        json::Array items;
        if (auto found = m_hook_items.find(*token); found != m_hook_items.end()) {
            // The items are handed out once: a second drain gets an empty list until more are
            // added.
            items = std::move(found->second);
            m_hook_items.erase(found);
        }
        return json_reply(200, json::Object {{"events", std::move(items)}});
    }
    if (op == "hook_url") {
        // Hashing gives each token a steady address for as long as the process runs, without
        // putting the token itself in it.
        auto url = fmt::format("{}hook/{}", m_server.url(BASE_PATH), std::hash<std::string> {}(*token));
        return json_reply(200, json::Object {{"url", url}});
    }
    // The waiting lists: notify_join {feature, leave} puts the account on one or takes it off,
    // notify_status lists the features it waits for.
    if (op == "notify_join") {
        auto const feature = text_of(body, "feature");
        auto const* leave = body.find("leave");
        // Only a plain true takes the feature off; a missing "leave" joins. Joining twice or
        // leaving a list never joined changes nothing.
        if (leave && leave->as_bool() == true)
            m_notify_features.erase(feature);
        else
            m_notify_features.insert(feature);
        return json_reply(200, json::Object {{"ok", true}});
    }
    if (op == "notify_status") {
        json::Array features;
        for (auto const& feature : m_notify_features)
            features.push_back(feature);
        return json_reply(200, json::Object {{"features", std::move(features)}});
    }
    // A signed-in caller gets an empty object for an op nobody handled, not an error.
    return json_reply(200, json::Object {});
}

// The caller must hold m_mutex, as this reads the nodes and the times their tokens were last seen.
std::string FakeAccountService::nodes_json() const
{
    auto const now = std::chrono::steady_clock::now();
    json::Array nodes;
    for (auto const& id : m_node_order) {
        auto const& node = m_nodes.at(id);
        bool online = false;
        // A state from set_online wins. Otherwise any request with the computer's token within
        // ONLINE_FOR counts as a sign of life, and a token never seen means offline.
        if (node.online) {
            online = *node.online;
        } else if (auto seen = m_token_seen.find(node.token); seen != m_token_seen.end()) {
            online = now - seen->second < ONLINE_FOR;
        }
        // Every computer is dialled on the loopback address at the port it registered, or, in
        // network namespaces, at the addresses it registered.
        json::Array addresses;
        if (m_registered_addresses) {
            // The registered list was kept as text and is parsed again here; text that is missing
            // or not an array gives no addresses.
            if (auto listed = json::parse(node.addresses.empty() ? "[]" : node.addresses); listed && listed->is_array())
                addresses = listed->array();
        } else if (node.port != 0 && !m_hidden_addresses.contains(id)) {
            addresses.push_back(fmt::format("127.0.0.1:{}", node.port));
        }
        nodes.push_back(json::Object {{"addresses", std::move(addresses)}, {"kind", node.kind},
            {"name", node.name}, {"node_id", id}, {"online", online}, {"platform", node.platform},
            {"version", node.version}, {"wrapped_key", node.wrapped_key}});
    }
    return json::to_string(json::Object {{"nodes", std::move(nodes)}});
}

// Runs without the lock because the setters it calls take it themselves. Unlike an op, a control
// needs no token.
FakeReply FakeAccountService::handle_control(RecordedRequest const& request, std::string_view what)
{
    auto parsed = json::parse(request.body.empty() ? std::string_view("{}") : std::string_view(request.body));
    // A body that does not parse is taken as an empty object, so the control runs with its
    // defaults instead of being refused.
    json::Value const body = parsed ? *parsed : json::Value(json::Object {});
    if (what == "answer") {
        auto const* status = body.find("status");
        auto const* hold = body.find("hold_ms");
        // Status falls back to 200 and the hold to none, so a control with just "op" and "body"
        // sets a plain success.
        set_answer(text_of(body, "op"), status && status->is_u64() ? static_cast<int>(status->u64()) : 200,
            text_of(body, "body"),
            std::chrono::milliseconds(hold && hold->is_u64() ? static_cast<long>(hold->u64()) : 0));
        return json_reply(200, json::Object {{"ok", true}});
    }
    if (what == "account") {
        set_account(text_of(body, "id"), text_of(body, "name"), text_of(body, "email"));
        return json_reply(200, json::Object {{"ok", true}});
    }
    // Forgets set answers and recorded requests and nothing else: tokens, computers, people and
    // chats stay. It touches the members directly, hence the lock here.
    if (what == "reset") {
        std::lock_guard lock(m_mutex);
        m_answers.clear();
        m_requests.clear();
        return json_reply(200, json::Object {{"ok", true}});
    }
    if (what == "models") {
        std::vector<std::string> ids;
        if (auto const* list = body.find("ids"); list && list->is_array()) {
            // An id that is not text becomes an empty one, so the list keeps its length.
            for (auto const& id : list->array())
                ids.emplace_back(id.as_string().value_or(""));
        }
        set_models(std::move(ids));
        return json_reply(200, json::Object {{"ok", true}});
    }
    if (what == "state")
        return FakeReply {200, state_json(), {{"content-type", "application/json"}}};
    if (what == "approval") {
        auto const* on = body.find("on");
        set_approval(on && on->as_bool() == true);
        return json_reply(200, json::Object {{"ok", true}});
    }
    if (what == "release") {
        auto const release = text_of(body, "release");
        // Empty or missing text clears the release, as it does for the password below.
        set_release(release.empty() ? std::nullopt : std::optional<std::string>(release));
        return json_reply(200, json::Object {{"ok", true}});
    }
    if (what == "event") {
        auto const* data = body.find("data");
        auto const* created = body.find("created");
        add_account_event(text_of(body, "kind"), data ? *data : json::Value(json::Object {}),
            created ? created->as_i64() : std::nullopt);
        return json_reply(200, json::Object {{"ok", true}});
    }
    if (what == "device") {
        auto const* last_seen = body.find("last_seen");
        add_device(text_of(body, "node_id"), text_of(body, "name"), text_of(body, "state"),
            last_seen ? last_seen->as_i64() : std::nullopt);
        return json_reply(200, json::Object {{"ok", true}});
    }
    if (what == "online") {
        auto const* online = body.find("online");
        set_online(text_of(body, "node_id"), online && online->as_bool() == true);
        return json_reply(200, json::Object {{"ok", true}});
    }
    if (what == "password") {
        auto const password = text_of(body, "password");
        set_password(password.empty() ? std::nullopt : std::optional<std::string>(password));
        return json_reply(200, json::Object {{"ok", true}});
    }
    if (what == "person") {
        set_person(text_of(body, "token"), text_of(body, "id"), text_of(body, "name"), text_of(body, "handle"),
            text_of(body, "email"));
        return json_reply(200, json::Object {{"ok", true}});
    }
    if (what == "invites") {
        auto const* on = body.find("on");
        set_invites(on && on->as_bool() == true);
        return json_reply(200, json::Object {{"ok", true}});
    }
    if (what == "requests") {
        json::Array list;
        // Walks a copy, so requests that arrive meanwhile do not disturb the loop.
        for (auto const& recorded : requests()) {
            // A request that came without a token is listed with null, which keeps it apart from
            // one with an empty token.
            list.push_back(json::Object {{"body", recorded.body}, {"op", recorded.op},
                {"token", recorded.token ? json::Value(*recorded.token) : json::Value()}});
        }
        return json_reply(200, list);
    }
    return FakeReply {404, "no such control"};
}

FakeReply FakeAccountService::handle_models(RecordedRequest const& request, std::string_view what)
{
    auto const token = bearer_of(request);
    std::vector<std::string> models;
    {
        std::lock_guard lock(m_mutex);
        if (!token || !m_valid_tokens.contains(*token))
            return json_reply(401, json::Object {{"error", "Sign in first"}});
        // Copied under the lock so the reply can be built after letting it go.
        models = m_models;
    }
    if (what == "models") {
        json::Array data;
        for (auto const& id : models)
            data.push_back(json::Object {{"id", id}, {"object", "model"}});
        return json_reply(200, json::Object {{"data", std::move(data)}, {"object", "list"}});
    }
    // Streams a fixed reply as server-sent events, whatever was asked: three pieces that join to
    // "Hello from the account", then the [DONE] line that ends the stream. The blank line after
    // each piece is what separates the events.
    if (what == "chat/completions") {
        std::string body;
        for (auto const* piece : {"Hello", " from", " the account"}) {
            body += fmt::format("data: {}\n\n",
                json::to_string(json::Object {{"choices",
                    json::Array {
                        json::Object {{"delta", json::Object {{"content", piece}}}, {"index", 0}}}}}));
        }
        body += "data: [DONE]\n\n";
        return FakeReply {200, std::move(body), {{"content-type", "text/event-stream"}}};
    }
    return FakeReply {404, "no such model route"};
}

} // namespace qlm::fakes
