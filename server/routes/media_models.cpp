/*
 * Adds media models to the configured list, takes them off again, deletes downloaded files and
 * searches the hub. A hub repository passes is_repo_name, is sized by custom_entry from the hub's
 * listing and only then enters media.custom through change_config; a model on disk enters through
 * media::add_local_model instead. Requests name a listed model by its bare repo, while the chosen
 * image, video and music models hold that name behind "hf:", so the two forms must stay in step.
 * Deleting files and taking a model off the list are separate requests, and neither does the
 * other's work.
 */
#include "server/routes/media.hpp"

#include "core/base/text.hpp"
#include "core/config/data_dir.hpp"
#include "core/http/http_errors.hpp"
#include "core/json/json.hpp"
#include "core/media/media.hpp"
#include "core/media_make/make.hpp"
#include "core/runtime/runtime.hpp"
#include "core/util/hub_search.hpp"
#include "server/api/answer.hpp"
#include "server/api/body.hpp"
#include "server/api/query.hpp"
#include "server/bodies/media.hpp"
#include "server/routes/config_change.hpp"
#include "server/routes/route_common.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <system_error>

namespace qlm::api {

namespace {

using namespace std::chrono_literals;

constexpr char NOT_A_REPO[] = "That is not a model's name on Hugging Face (it looks like maker/model).";
constexpr char NOT_LISTED[] = "That model is not in the list.";
constexpr char ELSEWHERE[] = "models are added from the computer that holds them";
// A search with two tags and 20 models for each can bring 40 entries; the sorted list is cut to
// this many.
constexpr std::size_t SEARCH_KEEP = 24;

// The files of a diffusers model that the engine downloads and reads.
constexpr std::array<std::string_view, 16> NEEDED_FILES
    = {"model_index.json", "modular_model_index.json", "scheduler/*", "processor/*", "feature_extractor/*",
        "tokenizer/*", "tokenizer_2/*", "tokenizer_3/*", "text_encoder/*", "text_encoder_2/*",
        "text_encoder_3/*", "transformer/*", "transformer_2/*", "unet/*", "vae/*", "image_encoder/*"};

struct MediaSearchQuery {
    std::string q;
    std::optional<std::string> kind;
};
QLM_RECORD(MediaSearchQuery, field(&Self::q, "q", required), field(&Self::kind, "kind", optional));

// An empty part fails, so "/model" and "maker/" are no names. The slash is not among the
// characters let through, and is_repo_name relies on that.
bool repo_part_ok(std::string_view part)
{
    return !part.empty() && part != "." && part != ".." && std::ranges::all_of(part, [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-'
            || c == '_' || c == '.';
    });
}

// Owner "/" name, each of letters, digits, "-", "_" and "." and neither "." nor "..": the name goes
// into the hub's address and into folder names of the media folder as it stands.
bool is_repo_name(std::string_view repo)
{
    // Splits at the first slash: "maker/model/extra" leaves "model/extra" as the second part,
    // whose own slash then fails repo_part_ok.
    auto const slash = repo.find('/');
    return slash != std::string_view::npos && repo_part_ok(repo.substr(0, slash))
        && repo_part_ok(repo.substr(slash + 1));
}

bool is_needed_file(std::string_view name)
{
    return std::ranges::any_of(
        NEEDED_FILES, [&](std::string_view pattern) { return media::pattern_matches(pattern, name); });
}

// The file's own size comes first, then the one in its "lfs" record. A missing or negative number
// in both places gives 0, which leaves the totals in custom_entry unchanged.
std::uint64_t listed_size(json::Value const& file)
{
    if (auto size = media::whole_number(file["size"]); size && *size >= 0)
        return std::uint64_t(*size);
    if (auto size = media::whole_number(file["lfs"]["size"]); size && *size >= 0)
        return std::uint64_t(*size);
    return 0;
}

// true for true and for any other value but null (a text such as "auto" or "manual").
bool gated_value(json::Value const* gated)
{
    if (!gated || gated->is_null())
        return false;
    return gated->as_bool().value_or(true);
}

// JSON has no way to write infinity or NaN, so such a size becomes null.
json::Value gb_number(float gb)
{
    return std::isfinite(gb) ? json::Value(double(gb)) : json::Value(nullptr);
}

std::string label_of(std::string_view repo)
{
    // Drops the owner and turns "-" and "_" into spaces: "maker/paint-model_v2" becomes "paint
    // model v2".
    auto const slash = repo.find('/');
    std::string label(slash == std::string_view::npos ? repo : repo.substr(slash + 1));
    std::ranges::replace(label, '-', ' ');
    std::ranges::replace(label, '_', ' ');
    return label;
}

// Erases every entry with this repo and does nothing when there is none, so it serves both for
// deleting and for clearing the place before an entry is added anew.
void remove_custom_model(config::MediaConfig& media, std::string_view repo)
{
    std::erase_if(media.custom, [&](config::CustomMedia const& entry) { return entry.repo == repo; });
}

Error hub_listing_error(std::string_view repo, Error const& error)
{
    return Error(fmt::format("Hugging Face did not list {}: {}", repo, error.message()), ErrorKind::Http);
}

// The hub's listing of the repository's files: the sizes the engine will download.
Result<config::CustomMedia> custom_entry(std::string const& repo, std::string const& kind)
{
    // The repo goes into the address unescaped, so the caller must have passed it through
    // is_repo_name first. "blobs=true" makes the hub include file sizes, without which the total
    // below would stay 0.
    auto const url
        = fmt::format("{}/api/models/{}?blobs=true", runtime::base_address(runtime::Base::Hub), repo);
    http::Request listing {.url = url};
    listing.options = media::cloud_client(30s);
    auto const answer = QLM_TRY(http::send(listing));
    if (answer.status >= 400 && answer.status <= 599)
        return std::unexpected(hub_listing_error(repo, http::status_error(answer.status, url)));
    auto const info = QLM_TRY(json::parse(answer.body));
    std::uint64_t total = 0;
    // Bytes summed by top folder. With 6 GB and 4 GB files under "transformer/" and 1 GB under
    // "vae/", the parts are 10 and 1, so size_gb becomes 11 and part_gb 10.
    std::map<std::string, std::uint64_t, std::less<>> parts;
    if (auto const* siblings = info["siblings"].as_array()) {
        for (auto const& file : *siblings) {
            std::string const name(file["rfilename"].as_string().value_or(""));
            if (!is_needed_file(name))
                continue;
            auto const size = listed_size(file);
            total += size;
            // A name without a slash makes find return npos, and substr then keeps the whole name:
            // "model_index.json" is a part of its own.
            parts[name.substr(0, name.find('/'))] += size;
        }
    }
    // Zero means that no file matched NEEDED_FILES or that the matching ones came without a size.
    // Either way there is nothing to size the model by, so it is refused before it reaches the
    // config.
    if (total == 0)
        return fail(
            fmt::format("{} is not laid out the way the engine reads models (it has no diffusers folders). "
                        "Pick one whose page lists diffusers.",
                repo),
            ErrorKind::InvalidInput);
    std::uint64_t largest = 0;
    for (auto const& [part, size] : parts)
        largest = std::max(largest, size);
    auto const& card = info["cardData"];
    // "license_name" wins over "license", as the hub's cards use it to name a license that
    // "license" lists only as "other". With neither, the text is empty.
    auto license = card["license_name"].as_string();
    if (!license)
        license = card["license"].as_string();
    // Gigabytes are decimal here: 6,500,000,000 bytes give 6.5.
    return config::CustomMedia {.repo = repo,
        .kind = kind,
        .label = label_of(repo),
        .license = std::string(license.value_or("")),
        .size_gb = float(double(total) / 1e9),
        .part_gb = float(double(largest) / 1e9),
        .gated = gated_value(info.find("gated"))};
}

// Anything but "video" and "music", the empty text of a query without a kind included, searches
// for picture models.
std::vector<std::string_view> search_tags(std::string_view kind)
{
    if (kind == "video")
        return {"text-to-video", "image-to-video"};
    if (kind == "music")
        return {"text-to-audio"};
    return {"text-to-image", "image-to-image"};
}

json::Value search_entry(json::Value const& model, std::string_view tag)
{
    std::string license;
    if (auto const* tags = model["tags"].as_array())
        for (auto const& one : *tags)
            if (auto text = one.as_string(); text && text->starts_with("license:")) {
                // Skips the 8 characters of "license:", so "license:apache-2.0" gives
                // "apache-2.0". The first such tag decides.
                license = std::string(text->substr(8));
                break;
            }
    // Keys that the hub left out become null, so each entry has the same set of keys.
    auto const or_null = [&](std::string_view key) {
        auto const* found = model.find(key);
        return found ? *found : json::Value(nullptr);
    };
    return json::Object {{"created", or_null("createdAt")}, {"downloads", or_null("downloads")},
        {"gated", gated_value(model.find("gated"))}, {"license", license}, {"likes", or_null("likes")},
        {"pipeline", tag}, {"repo", std::string(model["id"].as_string().value_or(""))}};
}

} // namespace

// The hub is asked before change_config is entered, so a refused name, a failed listing or an
// unsuitable layout leaves the config as it was.
Response post_media_custom(engine::SharedEngine const& engine, Request& request)
{
    auto const body = QLM_API_TRY(json_body<bodies::CustomAdd>(request));
    std::string const repo(text::trim(body.repo));
    if (!is_repo_name(repo))
        return error_response(400, NOT_A_REPO);
    auto const entry = QLM_API_TRY(custom_entry(repo, body.kind));
    QLM_API_TRY(change_config(*engine, [&](config::AppConfig& config) -> Result<> {
        // The old entry goes first: adding a repository twice leaves one entry, with the newly
        // read sizes and at the end of the list.
        remove_custom_model(config.media, repo);
        config.media.custom.push_back(entry);
        return {};
    }));
    return json_response(
        json::Object {{"id", "hf:" + repo}, {"ok", true}, {"size_gb", gb_number(entry.size_gb)}});
}

Response delete_media_custom(engine::SharedEngine const& engine, Request& request)
{
    auto const body = QLM_API_TRY(json_body<bodies::CustomDel>(request));
    QLM_API_TRY(change_config(*engine, [&](config::AppConfig& config) -> Result<> {
        // A local model also has a path kept apart from the config entry, which is forgotten
        // together with it.
        if (media::is_local_model(body.repo))
            media::forget_local_path(engine->paths, body.repo);
        remove_custom_model(config.media, body.repo);
        auto const id = "hf:" + body.repo;
        // A choice that still held this id would name a model no longer on the list. Choices of
        // other models, and the "cloud" choice, do not equal the id and stay.
        for (auto* choice : {&config.media.image_model, &config.media.video_model, &config.media.music_model})
            if (*choice == id)
                choice->reset();
        return {};
    }));
    return ok_response();
}

Response post_media_local_inspect(engine::SharedEngine const&, Request& request)
{
    // The path in the body means a place on this computer's disk, so a request from another one is
    // turned away before its body is even read.
    if (!request.from_this_computer())
        return error_response(403, ELSEWHERE);
    auto const body = QLM_API_TRY(json_body<bodies::LocalInspect>(request));
    return json_response(QLM_API_TRY(media::inspect_local_model(config::expand_home(body.path).string())));
}

Response post_media_local(engine::SharedEngine const& engine, Request& request)
{
    if (!request.from_this_computer())
        return error_response(403, ELSEWHERE);
    auto const body = QLM_API_TRY(json_body<bodies::LocalAdd>(request));
    // Declared outside the change because add_local_model settles the name only while the list is
    // being changed, and the answer needs it afterwards.
    std::string name;
    QLM_API_TRY(change_config(*engine, [&](config::AppConfig& config) -> Result<> {
        // Works directly on the list being changed; when the model cannot be added, the error
        // leaves through the change and no name is answered.
        name = QLM_TRY(media::add_local_model(config.media.custom, engine->paths,
            config::expand_home(body.path).string(), body.kind, body.label));
        return {};
    }));
    return json_response(json::Object {{"id", "hf:" + name}, {"ok", true}, {"repo", name}});
}

// Every refusal comes before the first deletion. The model must be well named, in the catalogue,
// not the user's own file and not being downloaded at the moment; its list entry and any choice of
// it remain, so it can be downloaded again.
Response post_media_remove(engine::SharedEngine const& engine, Request& request)
{
    auto const body = QLM_API_TRY(json_body<bodies::MediaRemove>(request));
    auto const media = media::clone_media_config(engine->config.read()->media);
    auto const catalogue = media::model_catalog(media);
    // A name outside the form would name a folder outside the model's own ("..": the media folder).
    if (!is_repo_name(body.repo) || std::ranges::none_of(catalogue, [&](media::MediaModel const& model) {
            return model.repo == body.repo;
        }))
        return error_response(400, NOT_LISTED);
    if (media::is_local_model(body.repo))
        return error_response(400,
            "This model is your own file; the app never deletes it. Take it off the list from its info "
            "window "
            "instead.");
    // Compares both status and model, so a running download of another model does not stand in the
    // way. Deleting this one's folders during its download would take files away while they are
    // being written.
    auto const download = media::engine_download_status();
    if (download["status"].as_string() == "downloading" && download["model"].as_string() == body.repo)
        return error_response(400, "It is downloading right now. Wait until it stops, or let it finish.");
    // Measured before the deletion, since afterwards there would be nothing left to measure.
    auto const freed = media::model_disk_size(engine->paths, body.repo);
    // A model's files can lie in the hub cache, in its own folder or in both. remove_all counts a
    // folder that does not exist as success; a real failure ends the request at once, with
    // whatever was already deleted gone.
    for (auto const& folder :
        {media::hub_cache_dir(engine->paths, body.repo), media::local_model_dir(engine->paths, body.repo)}) {
        std::error_code failure;
        std::filesystem::remove_all(folder, failure);
        if (failure)
            return error_response(400, failure.message());
    }
    return json_response(json::Object {{"freed", freed}, {"ok", true}});
}

Response get_media_search(engine::SharedEngine const&, Request& request)
{
    auto const query = QLM_API_TRY(query_record<MediaSearchQuery>(request));
    // Encoded because the words are typed freely and go into the address: a "&" in them would
    // otherwise start a new parameter.
    auto const words = media::query_encode(text::trim(query.q));
    std::vector<json::Value> entries;
    std::vector<std::string> taken;
    for (auto const tag : search_tags(query.kind.value_or(""))) {
        http::Request search {
            .url = fmt::format(
                "{}/api/models?search={}&pipeline_tag={}&library=diffusers&sort=downloads&limit=20&full=true",
                runtime::base_address(runtime::Base::Hub), words, tag)};
        search.options = media::cloud_client(20s);
        // A request that gets no answer ends the whole search, even when an earlier tag already
        // brought results. An answer that is not a JSON list only skips its own tag.
        auto const answer = http::send(search);
        if (!answer)
            return error_response(
                400, fmt::format("The Hugging Face library did not answer: {}", answer.error().message()));
        auto const models = json::parse(answer->body).value_or(json::Value());
        auto const* list = models.as_array();
        if (!list)
            continue;
        for (auto const& model : *list) {
            auto entry = search_entry(model, tag);
            std::string repo(entry["repo"].string());
            // A model may turn up under both tags. The first one found stays, so its "pipeline" is
            // the tag searched first, such as "text-to-image" before "image-to-image".
            if (std::ranges::find(taken, repo) != taken.end())
                continue;
            taken.push_back(std::move(repo));
            entries.push_back(std::move(entry));
        }
    }
    // Sorted before the cut, so that the entries kept come from both tags together and not simply
    // from the first one.
    media::sort_search_results(entries);
    // The check matters: resize on a shorter list would fill it up with empty values.
    if (entries.size() > SEARCH_KEEP)
        entries.resize(SEARCH_KEEP);
    return json_list_response(entries);
}

} // namespace qlm::api
