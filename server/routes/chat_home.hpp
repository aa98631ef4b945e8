#pragma once

#include "core/base/result.hpp"
#include "core/engine/engine.hpp"
#include "core/http/http_client.hpp"
#include "core/json/json_value.hpp"
#include "core/records/session.hpp"
#include "server/http/response.hpp"

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Which computer of the account serves a chat: this one, or the one that holds its model, the one
// it was created on at another computer's request, or the one whose folders its file tools use.
// The chat routes ask before they serve a chat, and relay the request when another computer does.
namespace qlm::api {

inline constexpr char CHAT_HOME_PREFIX[] = "chat.home.";
inline constexpr char FILES_ON_PREFIX[] = "files.on.";

inline constexpr std::chrono::seconds OWN_MODELS_LIMIT {5};
// The pages poll a chat's messages and live reply every 2 s; those placements reuse a listing of
// this computer's models for this long instead of asking every provider on each poll.
inline constexpr std::chrono::seconds POLL_MODELS_MAX_AGE {15};

// Another computer's answer, its body read as it arrives.
struct NodeAnswer {
    int status = 0;
    qlm::http::Headers headers;
    server::http::BodyProducer body;
};

// What the chat routes need of the account's other computers.
struct AccountNodes {
    // The on-line flag in the account's cached node list; false for a computer it does not hold.
    std::function<bool(std::string_view node_id)> online;
    // The display name there; "your computer" for one it does not hold or without a name.
    std::function<std::string(std::string_view node_id)> name;
    // An interface call to that computer (a path under /api/), given up after `limit` when set.
    std::function<Result<NodeAnswer>(std::string_view node_id, std::string_view method, std::string_view path,
        qlm::http::Headers headers, std::string body, std::optional<std::chrono::milliseconds> limit)>
        call;
    // The account service's "nodes" answer: {"nodes": [{node_id, name, kind, ...}, ...]}.
    std::function<Result<json::Value>()> fetch_nodes;
    // The model entries of the account's computers, each {key, provider, locality, model, node,
    // node_name}.
    std::function<std::vector<json::Value>()> models_of_all_nodes;
};

// A computer that is not signed in: it knows no other computer, so every chat is served here and a
// chat marked as living elsewhere reads as away.
AccountNodes signed_out_nodes();

// The account of the Engine's folder: flags and names from the cached node map, calls through
// account::call_node; the node list and the models of all nodes from models::account_link.
AccountNodes account_nodes(engine::Engine const& engine);

// The "chat.home." entry; none when missing, empty or unreadable.
std::optional<std::string> chat_home(engine::Engine const& engine, std::string_view chat_id);

// The keys ("provider/model") of this computer's models, listed within 5 s; none when the listing
// took longer. A listing younger than `max_age` is reused; one under way is waited for.
std::optional<std::vector<std::string>> own_model_keys(
    engine::SharedEngine const& engine, std::chrono::milliseconds max_age = {});

// The keys of the newest listing of this computer's models made for this Engine from its current
// providers; none before the first and after a reload. Starts no listing.
std::optional<std::vector<std::string>> last_model_keys(engine::SharedEngine const& engine);

// The computer that serves the chat, none for this one. A listing that holds the chat's model is
// taken whatever its age; otherwise `max_age` as for own_model_keys.
std::optional<std::string> chat_route(engine::SharedEngine const& engine, records::StoreSession const& chat,
    AccountNodes const& nodes, std::chrono::milliseconds max_age = {});

// Where a chat whose model this computer lacks is served, none for here: its home mark, a local
// model another computer lists (only with `ask_others`), the origin of a local chat, the agent's
// home.
std::optional<std::string> chat_model_node(engine::Engine const& engine, records::StoreSession const& chat,
    std::string_view own_id, bool ask_others, AccountNodes const& nodes);

// What chat_model_node reads of a chat beside its row, for a caller that places many chats and
// reads these for all of them at once.
struct ChatFacts {
    // The "chat.home." entry as stored, none when missing.
    std::optional<std::string> home;
    // The node id of the computer that created the chat.
    std::string origin_node;
    // The home named in the agent's spec; none when it names none or cannot be read.
    std::function<std::optional<std::string>(std::string_view agent)> agent_home;
};
std::optional<std::string> chat_model_node(records::StoreSession const& chat, std::string_view own_id,
    bool ask_others, AccountNodes const& nodes, ChatFacts const& facts);

// The home of the agent's spec as ChatFacts wants it, read from its folder.
std::optional<std::string> agent_home(engine::Engine const& engine, std::string_view agent);

// The placement of the chat routes: chat_route for a chat this computer holds, else its home mark.
std::optional<std::string> place_chat(engine::SharedEngine const& engine, std::string_view chat_id,
    AccountNodes const& nodes, std::chrono::milliseconds max_age = {});
// The same, keeping in `held` the chat's row as read for it when this computer holds the chat.
std::optional<std::string> place_chat(engine::SharedEngine const& engine, std::string_view chat_id,
    AccountNodes const& nodes, std::optional<records::StoreSession>& held,
    std::chrono::milliseconds max_age = {});

// Whether the account lists the computer as a phone; false when the list cannot be had.
bool is_account_phone(AccountNodes const& nodes, std::string_view node_id);

// 409 {error, away, home, home_name, local_only, here_name} for a chat whose home is away.
server::http::Response home_away_response(engine::Engine const& engine, std::string_view home,
    std::string_view agent_slug, AccountNodes const& nodes);

// The home's answer to GET /api/sessions/{id}/messages, read whole and parsed.
Result<json::Value> fetch_home_messages(AccountNodes const& nodes, std::string_view home,
    std::string_view chat_id, std::optional<std::chrono::milliseconds> limit = {});

// The answer of the interview routes when another computer serves the chat, none to serve it here.
std::optional<server::http::Response> relay_interview(engine::SharedEngine const& engine,
    std::string_view chat_id, std::string_view method, std::optional<json::Value> const& body,
    AccountNodes const& nodes);

// The whole body of another computer's answer.
Result<std::string> read_answer_body(NodeAnswer& answer);

// This computer's node id and display name, copied under the read lock.
std::string own_node_id(engine::Engine const& engine);
std::string own_node_name(engine::Engine const& engine);

} // namespace qlm::api
