#include "server/routes/sessions.hpp"

#include "core/agents/agents.hpp"
#include "core/base/ids.hpp"
#include "core/codec/codec.hpp"
#include "core/fs/fs.hpp"
#include "core/json/json.hpp"
#include "core/json/json_writer.hpp"
#include "core/log/log.hpp"
#include "core/projects/projects.hpp"
#include "core/records/trash.hpp"
#include "core/store/kv_keys.hpp"
#include "core/sync/round/round.hpp"
#include "core/trash/trash.hpp"
#include "server/api/answer.hpp"
#include "server/api/body.hpp"
#include "server/api/query.hpp"
#include "server/bodies/bodies.hpp"
#include "server/routes/route_common.hpp"
#include "server/state/sync_nudge.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <set>

namespace qlm::api {

namespace {

struct SessionsQuery {
    std::optional<std::string> agent;
};
QLM_RECORD(SessionsQuery, field(&Self::agent, "agent", optional));

struct DeleteQuery {
    std::optional<std::string> forever;
};
QLM_RECORD(DeleteQuery, field(&Self::forever, "forever", optional));

// The node id and the model after it of "@{node}/{model}"; none without a "/".
std::optional<std::pair<std::string, std::string>> split_device(std::string_view text)
{
    if (text.empty() || text.front() != '@')
        return std::nullopt;
    auto const rest = text.substr(1);
    auto const slash = rest.find('/');
    if (slash == std::string_view::npos)
        return std::nullopt;
    return std::pair {std::string(rest.substr(0, slash)), std::string(rest.substr(slash + 1))};
}

// The computer that creates a new chat, none for this one; `model` loses its device part.
std::optional<std::string> creating_computer(SharedEngine const& engine, std::string& model,
    Result<agents::AgentEntry> const& agent, std::string_view own_id, AccountNodes const& nodes)
{
    if (model.empty())
        return std::nullopt;
    if (model.front() == '@') {
        auto device = split_device(model);
        if (!device)
            return std::nullopt;
        model = device->second;
        if (device->first == own_id)
            return std::nullopt;
        return device->first;
    }
    auto const own = engine::list_models(*engine);
    if (std::ranges::any_of(own, [&](auto const& entry) { return entry.key == model; }))
        return std::nullopt;
    if (model.starts_with("local/")) {
        for (auto const& entry : nodes.models_of_all_nodes()) {
            auto const* key = entry.find("key");
            if (!key || !key->is_string() || !key->as_string()->ends_with("/" + model))
                continue;
            auto const* node = entry.find("node");
            if (!node || !node->is_string())
                continue;
            if (*node->as_string() == own_id)
                return std::nullopt;
            return std::string(*node->as_string());
        }
    }
    if (agent && agent->spec.home && !agent->spec.home->empty() && *agent->spec.home != own_id)
        return agent->spec.home;
    return std::nullopt;
}

// The size of the last chat list written, to size the next answer once: a list of thousands of
// chats grown step by step is copied again at every step, into memory the system must clear.
std::atomic<std::size_t> g_chat_list_bytes {0};

// A stored time as a JSON string; its text needs no escapes.
void append_time(json::CompactWriter& out, std::string_view stored)
{
    out.out() += '"';
    store::append_json_time(out.out(), stored);
    out.out() += '"';
}

// The chat of a row, for the placement rules that take a chat.
records::StoreSession session_of(store::SessionRow const& row)
{
    return records::StoreSession {.id = row.id,
        .agent = row.agent,
        .project = row.project,
        .title = row.title,
        .model = {row.provider, row.model},
        .created_at = store::parse_time(row.created_at),
        .updated_at = store::parse_time(row.updated_at)};
}

// The chat summary of a row, written as session_to_value writes the chat, its closing brace left
// for the members that follow.
void write_summary(json::CompactWriter& out, store::SessionRow const& row)
{
    out.begin_object();
    out.key("id");
    out.string(row.id);
    out.key("agent");
    out.string(row.agent);
    out.key("project");
    if (row.project)
        out.string(*row.project);
    else
        out.null();
    out.key("title");
    out.string(row.title);
    out.key("model");
    out.begin_object();
    out.key("provider");
    out.string(row.provider);
    out.key("model");
    out.string(row.model);
    out.end_object();
    out.key("created_at");
    append_time(out, row.created_at);
    out.key("updated_at");
    append_time(out, row.updated_at);
}

Response relay_create(SharedEngine const& engine, bodies::CreateSession const& body, std::string const& model,
    std::string const& target, AccountNodes const& nodes)
{
    auto const text = json::to_string(json::Object {
        {"agent", body.agent},
        {"project", optional_text(body.project)},
        {"model", body.model ? json::Value(model) : json::Value()},
        {"title", optional_text(body.title)},
    });
    auto call = [&] {
        qlm::http::Headers headers;
        headers.add("content-type", "application/json");
        return nodes.call(target, "POST", "/api/sessions", std::move(headers), text, std::nullopt);
    };
    auto answer = call();
    if (!answer)
        return home_away_response(*engine, target, body.agent, nodes);
    if (answer->status >= 400 && answer->status <= 499) {
        // The other computer may not know the agent yet: one sync round, then once more.
        if (auto round = sync::run_cycle(engine); !round)
            log::warn(
                "zk_server::api", "sync before creating a chat elsewhere: {}", round.error().full_text());
        answer = call();
    }
    if (!answer || answer->status >= 500)
        return home_away_response(*engine, target, body.agent, nodes);
    auto received = read_answer_body(*answer);
    if (!received)
        return home_away_response(*engine, target, body.agent, nodes);
    if (auto parsed = json::parse(*received)) {
        if (auto const* id = parsed->find("id"); id && id->is_string()) {
            // The chat is made either way; only the note of where it lives is lost.
            [[maybe_unused]] auto written
                = store::kv_set(engine->store, CHAT_HOME_PREFIX + std::string(*id->as_string()), target);
        }
    }
    server::start_delayed_sync(engine);
    Response response;
    response.status
        = answer->status >= 100 && answer->status <= 999 ? static_cast<std::uint16_t>(answer->status) : 200;
    response.headers.add("content-type", "application/json");
    response.body = std::move(*received);
    return response;
}

} // namespace

std::string chat_id_of(Request const& request)
{
    return std::string(request.param("id").value_or(""));
}

Response get_sessions(SharedEngine const& engine, Request& request)
{
    return get_sessions_with(engine, request, account_nodes(*engine));
}

Response get_sessions_with(SharedEngine const& engine, Request& request, AccountNodes const& nodes)
{
    auto const query = QLM_API_TRY(query_record<SessionsQuery>(request));
    // Every mark the list shows, read with the chats in one query rather than one read per chat.
    std::string_view const prefixes[]
        = {store::SHARED_MIRROR_OF_PREFIX, store::SHARED_OF_PREFIX, CHAT_HOME_PREFIX};
    auto const own_id = own_node_id(*engine);
    // The page reads the list again on every change it sees: like its polls, the list takes a listing
    // of the current providers up to 15 s old instead of asking every provider each time.
    auto const max_age = last_model_keys(engine) ? std::chrono::milliseconds(POLL_MODELS_MAX_AGE)
                                                 : std::chrono::milliseconds(0);
    auto const listed = own_model_keys(engine, max_age).value_or(std::vector<std::string> {});
    std::set<std::string, std::less<>> const keys(listed.begin(), listed.end());
    // Many chats share an agent; its spec is read once per list.
    std::map<std::string, std::optional<std::string>, std::less<>> agent_homes;
    auto const home_of_agent = [&](std::string_view agent) {
        auto found = agent_homes.find(agent);
        if (found == agent_homes.end())
            found = agent_homes.emplace(std::string(agent), agent_home(*engine, agent)).first;
        return found->second;
    };
    auto const set = [](std::optional<std::string> const& mark) { return mark && !mark->empty(); };
    // Written straight from the rows as they are read: each stored text is copied once, each stored
    // time rewritten once, and no chat is kept.
    std::string body;
    auto const last_bytes = g_chat_list_bytes.load(std::memory_order_relaxed);
    body.reserve(last_bytes + last_bytes / 8 + 2);
    json::CompactWriter out(body);
    // One buffer for every chat's model key.
    std::string key;
    out.begin_array();
    auto const write_chat
        = [&](store::SessionRow const& row, std::span<std::optional<std::string> const> marks) {
              if (set(marks[0]))
                  return;
              out.element();
              write_summary(out, row);
              if (set(marks[1])) {
                  out.key("shared");
                  out.string(*marks[1]);
              }
              key.assign(row.provider).append(1, '/').append(row.model);
              if (!keys.contains(key)) {
                  ChatFacts const facts {
                      .home = marks[2], .origin_node = row.origin_node, .agent_home = home_of_agent};
                  if (auto home = chat_model_node(session_of(row), own_id, false, nodes, facts)) {
                      out.key("home");
                      out.string(*home);
                      out.key("home_name");
                      out.string(nodes.name(*home));
                      out.key("home_online");
                      out.boolean(nodes.online(*home));
                  }
              }
              out.end_object();
          };
    QLM_API_TRY(store::each_marked_session(engine->store, query.agent, prefixes, write_chat));
    out.end_array();
    g_chat_list_bytes.store(body.size(), std::memory_order_relaxed);
    return detail::json_text_response(std::move(body));
}

Response post_sessions(SharedEngine const& engine, Request& request)
{
    return create_session(engine, request, account_nodes(*engine));
}

Response create_session(SharedEngine const& engine, Request& request, AccountNodes const& nodes)
{
    auto body = QLM_API_TRY(json_body<bodies::CreateSession>(request));
    auto const own_id = own_node_id(*engine);
    auto const agent = agents::load_spec(engine->paths, body.agent);
    std::string model = body.model && !body.model->empty() ? *body.model
        : agent && agent->spec.default_model               ? *agent->spec.default_model
                                                           : std::string();
    if (auto target = creating_computer(engine, model, agent, own_id, nodes))
        return relay_create(engine, body, model, *target, nodes);

    if (!agent)
        return error_response(agent.error());
    std::optional<projects::ProjectEntry> project;
    if (body.project && !body.project->empty())
        project = QLM_API_TRY(projects::load_spec(*agent, *body.project));
    auto chosen = [&]() -> engine::ModelRef {
        if (body.model) {
            if (auto ref = engine::parse_model_ref(model))
                return *ref;
        }
        auto const& fallback = project && project->spec.default_model ? project->spec.default_model
                                                                      : agent->spec.default_model;
        if (fallback) {
            if (auto ref = engine::parse_model_ref(*fallback))
                return *ref;
        }
        return engine::default_model(*engine);
    }();
    QLM_API_TRY(engine::check_agent_model(*engine, agent->slug, chosen));
    std::optional<std::string_view> project_slug;
    if (project)
        project_slug = project->slug;
    auto created = QLM_API_TRY(store::create_session(
        engine->store, agent->slug, project_slug, body.title.value_or("New chat"), chosen));
    return json_record_response(created);
}

Response get_sessions_one(SharedEngine const& engine, Request& request)
{
    auto chat = QLM_API_TRY(store::get_session(engine->store, chat_id_of(request)));
    if (!chat)
        return Response::empty(404);
    return json_record_response(*chat);
}

Response delete_sessions(SharedEngine const& engine, Request& request)
{
    auto const query = QLM_API_TRY(query_record<DeleteQuery>(request));
    bool forever = false;
    if (query.forever) {
        if (*query.forever == "true" || *query.forever == "1")
            forever = true;
        else if (*query.forever != "false")
            return Response::plain_text(
                400, "Failed to deserialize query string: provided string was not `true` or `false`");
    }
    auto const id = chat_id_of(request);
    std::string summary;
    if (forever) {
        // For good means out of the bin as well, should a move to the trash have come first.
        QLM_API_TRY(trash::delete_chat(*engine, id));
    } else if (auto chat = store::get_session(engine->store, id); chat && *chat) {
        auto item = QLM_API_TRY(trash::trash_chat(*engine, id));
        summary = item.summary;
    } else {
        QLM_API_TRY(store::delete_session(engine->store, id));
    }
    server::start_delayed_sync(engine);
    return json_response(json::Object {{"ok", true}, {"summary", summary}});
}

} // namespace qlm::api
