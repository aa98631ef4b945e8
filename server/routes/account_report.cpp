/*
 * Takes what a page sends, adds what this computer knows about itself (platform, node names,
 * program version) and calls the account service. The routes differ in what stops a call: an error
 * report goes out only if the settings allow it, feedback and help requests only with a sign-in.
 * Feedback is written to the local store before the sign-in check, so a signed-out person's rating
 * is kept too. The events route passes the service's answer on and uses it to decide when cached
 * answers must go.
 */
#include "core/account/account.hpp"
#include "core/base/version.hpp"
#include "core/store/kv_keys.hpp"
#include "core/store/store.hpp"
#include "server/api/answer.hpp"
#include "server/api/body.hpp"
#include "server/api/query.hpp"
#include "server/bodies/devices.hpp"
#include "server/routes/account.hpp"
#include "server/routes/account_calls.hpp"
#include "server/routes/route_common.hpp"

#include <sys/utsname.h>

#include <string>

namespace qlm::api {

namespace {

using account_calls::node_names;
using account_calls::service_answer;

constexpr char SUPPORT_SIGN_IN_FIRST[] = "Sign in first, so the answer can reach you.";
constexpr char FEEDBACK_NOT_AN_OBJECT[] = "The feedback must be a JSON object.";

// A request without "since" reads as 0.
struct EventsQuery {
    std::int64_t since = 0;
};
QLM_RECORD(EventsQuery, field(&Self::since, "since", defaulted));

// The system's name and the machine's architecture, as reports and help requests carry them.
std::string platform()
{
    struct utsname names { };
    // When uname fails, names.machine holds no architecture, so the bare system name is the
    // answer. On success it is, for example, "linux x86_64".
    if (::uname(&names) != 0)
        return "linux";
    return std::string("linux ") + names.machine;
}

// Whether the reply came from a model on the person's own hardware: the provider "local", or one
// of this computer's providers that is local.
bool from_own_hardware(engine::Engine const& engine, json::Value const& body)
{
    auto const model = text_or_empty(body, "model");
    // The provider is the part before the first slash: "box/m1" gives "box". Without a slash, find
    // returns npos and substr takes the whole text, so the model "local" counts as local too.
    auto const provider = model.substr(0, model.find('/'));
    if (provider == "local")
        return true;
    // Held in a variable because found points into these settings and is read on the return line.
    auto const settings = engine.config.read();
    auto const found = settings->providers.find(provider);
    return found != settings->providers.end() && found->second.locality == config::Locality::local;
}

} // namespace

Response post_account_report(SharedEngine const& engine, Request& request)
{
    auto const body = QLM_API_TRY(json_body<bodies::ReportBody>(request));
    if (engine->config.read()->account.report_errors) {
        // A report that cannot be sent is not the person's problem.
        (void)account::call(*engine, "report",
            json::Object {{"platform", platform()}, {"text", body.text}, {"version", PROGRAM_VERSION}}, true);
    }
    return json_response(json::Object {{"ok", true}});
}

Response post_account_feedback(SharedEngine const& engine, Request& request)
{
    auto body = QLM_API_TRY(json_body<json::Value>(request));
    // An empty JSON null counts as feedback with no members; a list, number or text is refused
    // below.
    if (body.is_null())
        body = json::Object {};
    if (!body.is_object())
        return error_response(Error(FEEDBACK_NOT_AN_OBJECT));
    // Worked out here from the model, and it replaces an "own_hardware" the page may have sent. It
    // decides whether the prompt and reply stay in the body at all.
    bool const own = from_own_hardware(*engine, body);
    // A reference into body: the erasures here and the redaction further down change the very
    // value that is stored and sent.
    auto& members = body.object();
    members.insert_or_assign("own_hardware", own);
    if (!own) {
        members.erase("prompt");
        members.erase("reply");
    }
    // One entry for each rated message: session "s1" and message "m2" give a key ending in
    // "s1.m2". This write comes after the erasures but before the redaction.
    auto const session = text_or_empty(body, "session");
    // The rating is kept even when the store fails: the service copy still goes.
    (void)store::kv_set(engine->store,
        store::FEEDBACK_PREFIX + session + "." + text_or_empty(body, "message"), json::to_string(body));
    if (auto const* chat = body.find("session"); chat && chat->is_string()) {
        auto const* rating = body.find("rating");
        // A missing rating, or one that is no whole number, is kept as "0".
        auto const value = rating ? rating->as_i64().value_or(0) : 0;
        // The feedback itself went to the service; only the rating kept here for the chat is lost.
        (void)store::kv_set(engine->store, store::FEEDBACK_SESSION_PREFIX + session, std::to_string(value));
    }
    if (!account::account_summary(*engine).signed_in)
        return json_response(json::Object {{"local_only", true}, {"ok", true}, {"stored_text", false}});
    auto const names = account::redaction_names(engine->config.read()->account.name);
    // For a model on other hardware both members are already erased, so the loop finds nothing to
    // change.
    for (auto const* key : {"prompt", "reply"}) {
        if (auto* text = members.find(key); text && text->is_string())
            *text = account::redact_text(text->string(), names);
    }
    return service_answer(account::call(*engine, "feedback", body, true));
}

Response post_account_support(SharedEngine const& engine, Request& request)
{
    auto const body = QLM_API_TRY(json_body<bodies::SupportBody>(request));
    if (!account::account_token(*engine))
        return error_response(Error(SUPPORT_SIGN_IN_FIRST));
    auto const node = node_names(*engine);
    // A missing recording or picture is sent as an empty string, so the service gets the same
    // seven members each time.
    return service_answer(account::call(*engine, "support",
        json::Object {{"audio", body.audio.value_or("")}, {"device", node.name}, {"page", body.page},
            {"picture", body.picture.value_or("")}, {"platform", platform()}, {"text", body.text},
            {"version", PROGRAM_VERSION}},
        true));
}

Response get_account_events(SharedEngine const& engine, Request& request)
{
    auto const query = QLM_API_TRY(query_record<EventsQuery>(request));
    auto const node = node_names(*engine);
    auto answer
        = account::call(*engine, "events", json::Object {{"node_id", node.id}, {"since", query.since}}, true);
    if (!answer)
        return error_response(answer.error());
    // Only a list with something in it clears the cache; a poll that brings no events, or an
    // answer of another shape, leaves it as it is.
    auto const* events = answer->is_object() ? answer->find("events") : nullptr;
    if (events && events->is_array() && !events->array().empty())
        account::clear_answer_cache();
    return json_response(*answer);
}

} // namespace qlm::api
