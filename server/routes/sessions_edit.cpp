// The small per-chat changes: title, model and move, interview mode and ratings, participants, and
// whose shared folders a chat from another computer uses.
#include "server/routes/route_common.hpp"
#include "server/routes/sessions.hpp"

#include "core/agents/agents.hpp"
#include "core/base/text.hpp"
#include "core/codec/codec.hpp"
#include "core/engine/chat_marks.hpp"
#include "core/json/json.hpp"
#include "core/projects/projects.hpp"
#include "core/store/kv_keys.hpp"
#include "server/api/answer.hpp"
#include "server/api/body.hpp"
#include "server/bodies/bodies.hpp"
#include "server/state/sync_nudge.hpp"

#include <fmt/format.h>

namespace qlm::api {

namespace {

// Notes the node id under the same key that relay_create writes for a chat created elsewhere. An
// empty home overwrites the entry and does not delete it, so a reader can meet an entry that is
// present but empty.
void set_home_mark(engine::Engine const& engine, std::string const& chat_id, std::string_view home)
{
    // Only the note of where the chat lives is lost; the change itself is made.
    [[maybe_unused]] auto written = store::kv_set(engine.store, CHAT_HOME_PREFIX + chat_id, home);
}

} // namespace

Response post_sessions_title(SharedEngine const& engine, Request& request)
{
    auto const body = QLM_API_TRY(json_body<bodies::TitleBody>(request));
    // Trimming comes before the check, so a title of nothing but blanks is refused like an empty
    // one, and the text that passes is stored without its outer blanks.
    auto const title = text::trim(body.title);
    if (title.empty())
        return error_response(400, "empty title");
    QLM_API_TRY(store::set_session_title(engine->store, chat_id_of(request), title));
    return ok_response();
}

// Takes "provider/model" for this computer or "@{node}/provider/model" for a named one. Another
// computer's model needs only the home mark and, where the chat is held here, the new model in its
// row. This computer's own model needs the chat to be present and its agent to accept the model.
Response post_sessions_model(SharedEngine const& engine, Request& request)
{
    auto const body = QLM_API_TRY(json_body<bodies::SwitchModel>(request));
    auto const id = chat_id_of(request);
    auto const own_id = own_node_id(*engine);
    std::string reference = body.model;
    if (!body.model.empty() && body.model.front() == '@') {
        auto const rest = std::string_view(body.model).substr(1);
        // Only the first slash splits, since the model reference has slashes of its own:
        // "@n1/local/qwen" gives the device "n1" and the reference "local/qwen". If "n1" is this
        // computer, the code below goes on with "local/qwen" as if no device had been named.
        auto const slash = rest.find('/');
        if (slash == std::string_view::npos)
            return error_response(400, "model must be provider/model");
        auto const device = rest.substr(0, slash);
        reference = std::string(rest.substr(slash + 1));
        if (device != own_id) {
            // The chat moves to that computer, which checks the model when it serves the chat.
            set_home_mark(*engine, id, device);
            server::start_delayed_sync(engine);
            // A reference that does not parse leaves the stored model as it was, and the answer is
            // still ok.
            if (auto ref = engine::parse_model_ref(reference)) {
                // A chat this computer does not hold lives on that computer, which keeps its model.
                auto stored = store::set_session_model(engine->store, id, *ref);
                if (!stored && stored.error().kind() != ErrorKind::NotFound)
                    return error_response(stored.error());
            }
            return ok_response();
        }
    }
    // Replaces the mark an earlier switch to another computer may have left, which would otherwise
    // still name that computer as the chat's home.
    set_home_mark(*engine, id, "");
    auto const ref = engine::parse_model_ref(reference);
    if (!ref)
        return error_response(400, "model must be provider/model");
    auto const chat = QLM_API_TRY(store::get_session(engine->store, id));
    if (!chat)
        return error_response(400, "no such session");
    // The check needs the chat's agent, hence the lookup before it; a refused model never reaches
    // the row.
    QLM_API_TRY(engine::check_agent_model(*engine, chat->agent, *ref));
    QLM_API_TRY(store::set_session_model(engine->store, id, *ref));
    return ok_response();
}

// Moves a chat to an agent and, if one is given, to a project of that agent. Everything is checked
// before the single write, so a refused move leaves the chat where it was.
Response post_sessions_move(SharedEngine const& engine, Request& request)
{
    auto const body = QLM_API_TRY(json_body<bodies::MoveBody>(request));
    auto const id = chat_id_of(request);
    auto const chat = store::get_session(engine->store, id);
    if (!chat || !*chat)
        return error_response(400, "That chat was not found.");
    auto const agent = agents::load_spec(engine->paths, body.agent);
    if (!agent)
        return error_response(400, "That agent was not found.");
    std::optional<std::string> project;
    // An empty project means the same as none: the chat then ends up directly under the agent.
    if (body.project && !body.project->empty()) {
        auto const projects = projects::list_projects(*agent);
        // Projects that cannot be listed count as no match, so a project is taken only when the
        // target agent's own list shows its slug.
        bool const belongs = projects
            && std::ranges::any_of(*projects, [&](auto const& entry) { return entry.slug == *body.project; });
        if (!belongs)
            return error_response(400, fmt::format("That project does not belong to {}.", agent->spec.name));
        project = body.project;
    }
    // The chat row keeps the agent's slug, whatever spelling of it the request used.
    auto const& slug = agent->slug;
    // Both sides are compared as stored, by slug and optional project, so a move to the present
    // place writes nothing and says so with "unchanged".
    if ((*chat)->agent == slug && (*chat)->project == project)
        return json_response(json::Object {{"ok", true}, {"unchanged", true}});
    std::optional<std::string_view> project_slug;
    if (project)
        project_slug = *project;
    // The chat may have gone since it was looked up: then no move is answered.
    if (auto moved = store::move_session(engine->store, id, slug, project_slug); !moved) {
        if (moved.error().kind() == ErrorKind::NotFound)
            return error_response(400, "That chat was not found.");
        return error_response(moved.error());
    }
    return json_response(json::Object {
        {"ok", true}, {"agent", slug}, {"project", project ? json::Value(*project) : json::Value()}});
}

Response get_sessions_interview(SharedEngine const& engine, Request& request)
{
    return interview_with(engine, request, account_nodes(*engine));
}

Response post_sessions_interview(SharedEngine const& engine, Request& request)
{
    return interview_with(engine, request, account_nodes(*engine));
}

// Serves both routes, told apart by the request's method. An answer from relay_interview is final
// and goes out as it is; only when there is none is the mode read or set on this computer.
Response interview_with(SharedEngine const& engine, Request& request, AccountNodes const& nodes)
{
    auto const id = chat_id_of(request);
    if (request.method != "POST") {
        if (auto relayed = relay_interview(engine, id, "GET", std::nullopt, nodes))
            return std::move(*relayed);
        return json_response(json::Object {{"on", engine::interview_mode(*engine, id)}});
    }
    // The body is read before relaying, so the other computer gets a newly built object with just
    // the "on" member.
    auto const body = QLM_API_TRY(json_body<bodies::InterviewBody>(request));
    if (auto relayed = relay_interview(engine, id, "POST", json::Object {{"on", body.on}}, nodes))
        return std::move(*relayed);
    QLM_API_TRY(engine::set_interview_mode(*engine, id, body.on));
    return json_response(json::Object {{"on", body.on}});
}

// Collects the chat's ratings into one object, keyed by what follows the prefix: for the chat
// "c1", an entry ending in "c1.m7" with the rating 1 becomes "m7": 1. If the entries cannot be
// read, the object is empty.
Response get_sessions_ratings(SharedEngine const& engine, Request& request)
{
    auto const id = chat_id_of(request);
    // The closing dot keeps chats apart whose ids begin alike: without it, "c1" would also match
    // the entries of "c12".
    auto const prefix = store::FEEDBACK_PREFIX + id + ".";
    auto const chat_entry = store::FEEDBACK_SESSION_PREFIX + id;
    json::Object out;
    auto const entries = store::kv_list_prefix(engine->store, prefix)
                             .value_or(std::vector<std::pair<std::string, std::string>> {});
    for (auto const& [key, value] : entries) {
        if (key == chat_entry)
            continue;
        // An entry that is no JSON, or has no whole number as its rating, is still listed, with 0.
        std::int64_t rating = 0;
        if (auto parsed = json::parse(value)) {
            if (auto const* member = parsed->find("rating"))
                rating = member->as_i64().value_or(0);
        }
        out.insert_or_assign(std::string_view(key).substr(prefix.size()), rating);
    }
    return json_response(out);
}

Response get_sessions_participants(SharedEngine const& engine, Request& request)
{
    return json_response(
        json::Object {{"agents", codec::to_value(engine::chat_participants(*engine, chat_id_of(request)))}});
}

Response post_sessions_participants(SharedEngine const& engine, Request& request)
{
    auto const body = QLM_API_TRY(json_body<bodies::Participants>(request));
    auto const id = chat_id_of(request);
    QLM_API_TRY(engine::set_chat_participants(*engine, id, body.agents));
    // The participants are read back after the write, so the answer shows what the engine now
    // reports, not an echo of the request.
    return json_response(
        json::Object {{"ok", true}, {"agents", codec::to_value(engine::chat_participants(*engine, id))}});
}

Response get_sessions_files_on(SharedEngine const& engine, Request& request)
{
    return files_on_with(engine, request, account_nodes(*engine));
}

// Tells the page whether the chat came from another computer and, if so, whose folders it uses.
// The names of both computers go along so that the page can offer the choice.
Response files_on_with(SharedEngine const& engine, Request& request, AccountNodes const& nodes)
{
    auto const id = chat_id_of(request);
    auto const own_id = own_node_id(*engine);
    auto const origin = store::session_origin(engine->store, id);
    // The order matters: each test makes sure the next may look inside origin. An origin that is
    // unreadable, unset, empty, this computer or a phone of the account gives no choice of
    // folders.
    if (!origin || !*origin || (*origin)->empty() || **origin == own_id || is_account_phone(nodes, **origin))
        return json_response(json::Object {{"elsewhere", false}});
    auto const entry = store::kv_get(engine->store, FILES_ON_PREFIX + id);
    // This computer's folders are the default: a missing entry, a failed read or any text other
    // than "origin" counts as here.
    bool const here = !(entry && *entry && **entry == "origin");
    return json_response(json::Object {
        {"elsewhere", true},
        {"origin", **origin},
        {"origin_name", nodes.name(**origin)},
        {"here_name", own_node_name(*engine)},
        {"here", here},
    });
}

Response post_sessions_files_on(SharedEngine const& engine, Request& request)
{
    auto const body = QLM_API_TRY(json_body<bodies::FilesOn>(request));
    // Any value other than "here" is stored as "origin", so the entry only ever gets one of the
    // two words files_on_with tells apart.
    bool const here = body.where == "here";
    QLM_API_TRY(
        store::kv_set(engine->store, FILES_ON_PREFIX + chat_id_of(request), here ? "here" : "origin"));
    return json_response(json::Object {{"ok", true}, {"here", here}});
}

} // namespace qlm::api
