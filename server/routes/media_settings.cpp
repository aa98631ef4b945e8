/*
 * Reads, replaces and tests the media settings and the cloud service of each kind. Typed keys go
 * into the secrets file of the account, and the config holds only references to them, made by
 * secret_ref from fixed names. Where both are written, the secrets come first and the config
 * follows through change_config, so a saved reference does not precede its key. The test routes
 * store nothing: they work on a cloned media section and on the answer of the service itself.
 */
#include "server/routes/media.hpp"

#include "core/base/text.hpp"
#include "core/config/secret_refs.hpp"
#include "core/config/secrets.hpp"
#include "core/http/http_errors.hpp"
#include "core/json/json.hpp"
#include "core/media/media.hpp"
#include "core/media_make/make.hpp"
#include "core/runtime/runtime.hpp"
#include "core/util/web_url.hpp"
#include "server/api/answer.hpp"
#include "server/api/body.hpp"
#include "server/bodies/media.hpp"
#include "server/routes/config_change.hpp"
#include "server/routes/route_common.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>

namespace qlm::api {

namespace {

using namespace std::chrono_literals;

// The entry name under which the images_secret key is stored; the cloud services' keys get theirs
// from cloud_secret_name.
constexpr char IMAGES_SECRET[] = "images_api_key";
constexpr char TEST_PROMPT[] = "A small test picture of a paper plane on a desk.";
// Asks for a request's status instead of ordering a picture; fal_key_check looks only at whether
// the key is refused.
constexpr char FAL_KEY_CHECK[] = "/fal-ai/flux/schnell/requests/00000000-0000-0000-0000-000000000000/status";

// Exact lower-case names only. Routes check this before they use the kind in a secret's name or
// pass it to model_choice.
bool is_media_kind(std::string_view kind)
{
    return kind == "image" || kind == "video" || kind == "music";
}

// One key for each kind, whatever its service: "video" gives "media_cloud_video_key". Storing,
// testing and deleting all have to build the name here to meet the same entry.
std::string cloud_secret_name(std::string_view kind)
{
    return fmt::format("media_cloud_{}_key", kind);
}

// The address with white space around it and every trailing "/" removed.
std::string trimmed_address(std::string_view url)
{
    // Lets a path be appended with a single slash: "host/v1//" becomes "host/v1". A text of
    // slashes alone becomes empty.
    auto text = text::trim(url);
    while (text.ends_with('/'))
        text.remove_suffix(1);
    return std::string(text);
}

// Gives a reference into the passed section, so assigning to it changes that section. Any kind
// other than image and video lands on the music choice, which is why callers check is_media_kind
// first.
std::optional<std::string>& model_choice(config::MediaConfig& media, std::string_view kind)
{
    if (kind == "image")
        return media.image_model;
    if (kind == "video")
        return media.video_model;
    return media.music_model;
}

// The ComfyUI check's limit; tests shorten it.
std::chrono::milliseconds comfy_limit()
{
    // Text that is no number reads as 0 and, like "0" itself, leaves the usual 8 seconds; "250"
    // gives 250 milliseconds.
    if (char const* text = std::getenv("QLM_COMFY_TEST_LIMIT_MS"))
        if (auto value = std::strtoull(text, nullptr, 10); value > 0)
            return std::chrono::milliseconds(value);
    return 8s;
}

json::Value workflow_entry(media::MediaWorkflow const& workflow)
{
    json::Array placeholders;
    for (auto const& name : workflow.placeholders)
        placeholders.push_back(name);
    return json::Object {{"description", workflow.description}, {"name", workflow.name},
        {"placeholders", std::move(placeholders)}};
}

// Whether the stored service of the kind is the typed one, at the same address for "compatible":
// only then may the test use the kind's stored key.
bool stored_key_applies(
    config::MediaConfig const& media, std::string_view kind, config::CloudMedia const& typed)
{
    auto const stored = media.cloud.find(std::string(kind));
    if (stored == media.cloud.end() || stored->second.service != typed.service)
        return false;
    // Only "compatible" has an address typed by the user that decides where the key goes; for the
    // other services a matching name is enough.
    if (typed.service != "compatible" || stored->second.url == typed.url)
        return true;
    // The same origin means the same scheme, host and port, so a changed path on the same server
    // may still use the stored key. An address that cannot be parsed never matches.
    auto const from = util::parse_url(stored->second.url);
    auto const to = util::parse_url(typed.url);
    return from && to && util::same_origin(*from, *to);
}

Response fal_key_check(std::string const& key)
{
    if (key.empty())
        return error_response(400, "Paste the key first.");
    http::Request check {.url = runtime::base_address(runtime::Base::Fal) + FAL_KEY_CHECK};
    check.headers.add("Authorization", "Key " + key);
    check.options = media::cloud_client(20s);
    auto const answer = http::send(check);
    if (!answer)
        return error_response(400, fmt::format("fal.ai could not be reached: {}", answer.error().message()));
    // Only these two statuses mean a refused key. The request asked about need not exist, so a 404
    // still counts as the key having been accepted.
    if (answer->status == 401 || answer->status == 403)
        return error_response(400, "fal.ai refused the key.");
    return json_response(json::Object {{"note", "fal.ai accepted the key."}, {"ok", true}});
}

} // namespace

Response get_media_config(engine::SharedEngine const& engine, Request&)
{
    auto const config = engine->config.read();
    json::Array workflows;
    for (auto const& workflow : media::list_workflows(engine->paths))
        workflows.push_back(workflow_entry(workflow));
    return json_response(json::Object {{"config", config::media_config_to_value(config->media)},
        {"workflows", std::move(workflows)},
        {"workflows_dir", media::workflows_dir(engine->paths).string()}});
}

Response post_media_config(engine::SharedEngine const& engine, Request& request)
{
    auto body = QLM_API_TRY(json_body<bodies::MediaBody>(request));
    auto& media = body.config;
    // Keys typed into the section itself move into secrets.toml too, so no answer shows them.
    std::map<std::string, std::string> keys;
    // A key typed in its own field wins over one written into the section. With neither,
    // images_secret stays as sent, for example as the reference it already held.
    if (auto key = bodies::key_to_store(body.images_key))
        keys.insert_or_assign(IMAGES_SECRET, *key);
    else if (media.images_secret && holds_literal_key(*media.images_secret))
        keys.insert_or_assign(IMAGES_SECRET, *media.images_secret);
    if (keys.contains(IMAGES_SECRET))
        media.images_secret = secret_ref(IMAGES_SECRET);
    // References pass through unchanged. A literal key under "music" moves to
    // "media_cloud_music_key", and the reference takes its place in the section.
    for (auto& [kind, service] : media.cloud) {
        if (!holds_literal_key(service.secret))
            continue;
        auto const name = cloud_secret_name(kind);
        // The key must be copied before the next statement overwrites it with the reference.
        keys.insert_or_assign(name, service.secret);
        service.secret = secret_ref(name);
    }
    // Without new keys the secrets file is left alone. If writing it fails, the request ends here
    // and the config keeps its earlier media section.
    if (!keys.empty())
        QLM_API_TRY(
            config::update_secrets(engine->paths.account_dir, [&](config::Secrets& secrets) -> Result<> {
                for (auto const& [name, key] : keys)
                    secrets.insert_or_assign(name, key);
                return {};
            }));
    QLM_API_TRY(change_config(*engine, [&](config::AppConfig& config) -> Result<> {
        config.media = media;
        return {};
    }));
    return ok_response();
}

Response post_media_test(engine::SharedEngine const& engine, Request&)
{
    // Tests the stored address, not one being typed, so a new address has to be saved before it
    // can be tried.
    auto const media = media::clone_media_config(engine->config.read()->media);
    if (!media.comfy_url || media.comfy_url->empty())
        return error_response(400, "no ComfyUI URL set");
    // A view into the cloned section: trimming it changes no setting, and the clone has to live
    // until the address is built.
    std::string_view base = *media.comfy_url;
    while (base.ends_with('/'))
        base.remove_suffix(1);
    http::Request check {.url = std::string(base) + "/system_stats"};
    check.options = media::cloud_client(comfy_limit());
    auto const answer = http::send(check);
    if (!answer)
        return error_response(400, fmt::format("ComfyUI not reachable: {}", answer.error().message()));
    if (answer->status < 200 || answer->status > 299)
        return error_response(400, fmt::format("ComfyUI answered {}", http::status_line(answer->status)));
    // Any 2xx status passes the test; a body that is not JSON merely makes "stats" null.
    auto stats = json::parse(answer->body).value_or(json::Value(nullptr));
    return json_response(json::Object {{"ok", true}, {"stats", std::move(stats)}});
}

Response post_media_cloud(engine::SharedEngine const& engine, Request& request)
{
    auto const body = QLM_API_TRY(json_body<bodies::CloudBody>(request));
    if (!is_media_kind(body.kind))
        return error_response(400, "kind must be image, video or music");
    if (body.service != "openai" && body.service != "fal" && body.service != "compatible")
        return error_response(400, "service must be openai, fal or compatible");
    if (body.service == "compatible" && text::trim(body.url).empty())
        return error_response(400, "Give the service's address.");
    auto const name = cloud_secret_name(body.kind);
    // When key_to_store yields nothing, the secrets stay untouched and the entry below still
    // refers to the kind's name, so a key stored earlier remains in use.
    if (auto key = bodies::key_to_store(body.key))
        QLM_API_TRY(
            config::update_secrets(engine->paths.account_dir, [&](config::Secrets& secrets) -> Result<> {
                secrets.insert_or_assign(name, *key);
                return {};
            }));
    config::CloudMedia const entry {.service = body.service,
        .url = trimmed_address(body.url),
        .model = std::string(text::trim(body.model)),
        .secret = secret_ref(name)};
    QLM_API_TRY(change_config(*engine, [&](config::AppConfig& config) -> Result<> {
        config.media.cloud.insert_or_assign(body.kind, entry);
        // Choosing the service also drops the kind's entry in "on", which sends the work to
        // another computer; left there, it would stand against the new choice.
        if (body.choose) {
            model_choice(config.media, body.kind) = "cloud";
            config.media.on.erase(body.kind);
        }
        return {};
    }));
    return ok_response();
}

Response delete_media_cloud(engine::SharedEngine const& engine, Request& request)
{
    auto const body = QLM_API_TRY(json_body<bodies::CloudKind>(request));
    if (!is_media_kind(body.kind))
        return error_response(400, "kind must be image, video or music");
    // The result is kept rather than returned at once, so that a failed save does not stop the
    // key's removal. It is reported at the end.
    auto const saved = change_config(*engine, [&](config::AppConfig& config) -> Result<> {
        config.media.cloud.erase(body.kind);
        // Only a choice of "cloud" is cleared, as it would now point to no service; a chosen model
        // stays chosen.
        if (auto& choice = model_choice(config.media, body.kind); choice == "cloud")
            choice.reset();
        return {};
    });
    // The key goes whatever the save did; a secrets file that cannot be changed keeps it silently.
    (void)config::update_secrets(engine->paths.account_dir, [&](config::Secrets& secrets) -> Result<> {
        secrets.erase(cloud_secret_name(body.kind));
        return {};
    });
    if (!saved)
        return error_response(saved.error());
    return ok_response();
}

Response post_media_cloud_test(engine::SharedEngine const& engine, Request& request)
{
    auto const body = QLM_API_TRY(json_body<bodies::CloudBody>(request));
    if (!is_media_kind(body.kind))
        return error_response(400, "kind must be image, video or music");
    // A clone, because the candidate is put into it for the trial and must not reach the running
    // config.
    auto media = media::clone_media_config(engine->config.read()->media);
    auto const secrets = QLM_API_TRY(config::load_secrets(engine->paths.account_dir));
    config::CloudMedia candidate {.service = body.service,
        .url = trimmed_address(body.url),
        .model = std::string(text::trim(body.model)),
        .secret = {}};
    // A typed reference would send some stored key to the typed address: it counts as no key.
    if (auto key = bodies::key_to_store(body.key); key && !key->starts_with(SECRET_REF))
        candidate.secret = *key;
    else if (stored_key_applies(media, body.kind, candidate))
        candidate.secret = secret_ref(cloud_secret_name(body.kind));
    else
        candidate.secret = SECRET_REF; // a reference to no entry: no key is sent
    // For a picture the whole way is tried: the typed service replaces the stored one in the clone
    // and really makes a 1024 by 1024 image. For video and music only the key is checked, and no
    // clip is made.
    if (body.kind == "image") {
        media.cloud.insert_or_assign(body.kind, candidate);
        auto made = QLM_API_TRY(media::make_cloud(media, secrets, body.kind,
            json::Object {{"height", 1024}, {"prompt", TEST_PROMPT}, {"width", 1024}}));
        std::size_t bytes = 0;
        if (!made.empty())
            bytes = QLM_API_TRY(media::take_bytes(made.front())).size();
        return json_response(json::Object {
            {"note", fmt::format("The service made a picture ({} bytes).", bytes)}, {"ok", true}});
    }
    // The candidate may hold a typed key or a reference, and fal_key_check puts its argument into
    // the header as it is, so the reference has to be resolved first.
    return fal_key_check(config::resolve_secret_ref(secrets, candidate.secret));
}

} // namespace qlm::api
