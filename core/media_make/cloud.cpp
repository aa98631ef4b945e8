/*
 * Makes pictures, video and music through cloud services and returns the finished files in memory.
 * make_cloud checks the request and picks the route: make_fal submits a job, polls it and
 * downloads the results, while make_openai_image gets its answer from a single call. Each job has
 * one ServicePeer, filled in by the service requests and then used to judge the file addresses in
 * the answer. A failed step ends the whole job with an error, so callers never get part of the
 * files.
 */
#include "core/media_make/make.hpp"

#include "core/base/encoding.hpp"
#include "core/base/text.hpp"
#include "core/config/secret_refs.hpp"
#include "core/http/http_errors.hpp"
#include "core/json/json.hpp"
#include "core/media/media.hpp"
#include "core/runtime/runtime.hpp"
#include "core/util/options.hpp"
#include "core/util/text_pieces.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <chrono>
#include <ctime>

namespace qlm::media {

namespace {

using namespace std::chrono_literals;

constexpr auto IMAGE_API_LIMIT = 180s;
constexpr auto PICTURE_FETCH_LIMIT = 60s;
constexpr auto FAL_REQUEST_LIMIT = 60s;
constexpr auto FAL_FILE_LIMIT = 300s;
constexpr auto FAL_POLL = 3s;
// Limits how much of a refusing service's body is quoted in the error message.
constexpr std::size_t REFUSAL_CHARS = 300;

// The time of day in UTC, "%H%M%S".
std::string utc_clock_text()
{
    auto const now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm parts {};
    ::gmtime_r(&now, &parts);
    // Padding keeps the text at six digits, so 9:05:07 gives "090507". Names made from it differ
    // between files of one job only through the position added to them.
    return fmt::format("{:02}{:02}{:02}", parts.tm_hour, parts.tm_min, parts.tm_sec);
}

std::string bytes_of(encoding::Bytes const& bytes)
{
    return std::string(bytes.begin(), bytes.end());
}

Result<json::Value> json_body(http::Response const& response)
{
    auto parsed = json::parse(response.body);
    if (!parsed)
        return fail(parsed.error().message(), ErrorKind::Parse);
    return std::move(parsed).value();
}

// "scheme://host[:port]" of an address, none when it has no "//".
std::string origin_of(std::string_view url)
{
    auto const scheme = url.find("://");
    if (scheme == std::string_view::npos)
        return {};
    auto const path = url.find_first_of("/?#", scheme + 3);
    // Lower case lets two spellings of the same host compare equal. With no path, query or
    // fragment, find_first_of gives npos and substr keeps the whole address.
    return text::to_lower(url.substr(0, path));
}

// Takes the subtype as file extension: "image/png" gives png, "image/jpeg" jpg and "audio/mpeg"
// mp3. Text without a slash or with nothing behind it gives bin.
std::string fal_extension(std::string_view mime)
{
    auto const slash = mime.find('/');
    if (slash == std::string_view::npos)
        return "bin";
    auto part = mime.substr(slash + 1);
    part = part.substr(0, part.find('/'));
    if (part.empty())
        return "bin";
    if (part == "jpeg")
        return "jpg";
    if (part == "mpeg")
        return "mp3";
    return std::string(part);
}

} // namespace

// The Pace goes unused because the pictures come with the answer and there is nothing to wait for.
// make_cloud calls this with a copy of the settings in which address, model and secret are already
// replaced.
Result<MadeFiles> make_openai_image(config::MediaConfig const& media, config::Secrets const& secrets,
    std::string const& prompt, std::string const& size, Pace const&)
{
    if (!media.images_url || media.images_url->empty())
        return fail("no image API URL set", ErrorKind::InvalidInput);
    auto const base = util::trim_trailing_slashes(*media.images_url);
    // Has to be the same object for the request and for the fetches below, since the request
    // records in it whether the service is on the local network.
    ServicePeer const peer;
    json::Object const body {
        {"model", media.images_model.value_or("gpt-image-1")},
        {"prompt", prompt},
        {"n", 1},
        {"size", size},
        {"response_format", "b64_json"},
    };
    auto request = http::json_post(base + "/v1/images/generations", json::to_string(json::Value(body)),
        service_options(IMAGE_API_LIMIT, peer));
    if (media.images_secret) {
        // A reference to a missing entry, or to one of the node's own credentials, sends no key.
        auto const& secret = *media.images_secret;
        bool const reference = secret.starts_with(config::SECRET_REF_PREFIX);
        auto key = config::resolve_secret_ref(secrets, secret);
        if (!reference || !key.empty())
            request.headers.set("Authorization", "Bearer " + key);
    }
    auto const response = QLM_TRY(http::send(request));
    if (response.status < 200 || response.status > 299)
        return fail(fmt::format("image API answered {}: {}", http::status_line(response.status),
                        util::first_chars(text::to_valid_utf8(response.body), REFUSAL_CHARS)),
            ErrorKind::Http);
    auto const answer = QLM_TRY(json_body(response));
    MadeFiles files;
    if (auto const* data = answer["data"].as_array()) {
        // The position also counts entries that are skipped, so the numbers in the file names may
        // have gaps.
        for (std::size_t position = 0; position < data->size(); ++position) {
            auto const& entry = (*data)[position];
            std::string bytes;
            // Inline data wins over an address when an entry has both. An entry with neither is
            // skipped, but one that fails to decode or download fails the whole call.
            if (auto b64 = entry["b64_json"].as_string()) {
                bytes = bytes_of(QLM_TRY(encoding::base64_decode(*b64)));
            } else if (auto url = entry["url"].as_string()) {
                bytes = QLM_TRY(fetch_answer_address(std::string(*url), PICTURE_FETCH_LIMIT, peer)).body;
            } else {
                continue;
            }
            files.push_back(
                MadeFile {fmt::format("image-{}-{}.png", utc_clock_text(), position), "image/png", std::move(bytes)});
        }
    }
    if (files.empty())
        return fail("image API returned no images", ErrorKind::Http);
    return files;
}

// Adds the address and type of one result file, or nothing if the value is no object with a text
// address, so make_fal can offer it members that may be absent. A missing type is stored as empty
// text and settled after the download.
void fal_result_url(json::Value const& file, std::vector<std::pair<std::string, std::string>>& pairs)
{
    auto url = file["url"].as_string();
    if (!file.is_object() || !url)
        return;
    pairs.emplace_back(std::string(*url), std::string(file["content_type"].as_string().value_or("")));
}

// Runs one queued job from start to end: submit, poll the status address, read the result address,
// then download each file. It blocks the caller throughout, and takes time and sleep from pace, so
// a different Pace can change the waiting.
Result<MadeFiles> make_fal(config::CloudMedia const& entry, config::Secrets const& secrets, std::string_view kind,
    std::string const& prompt, json::Value const& params, Pace const& pace)
{
    auto const key = QLM_TRY(cloud_key(entry, secrets));
    std::string model(entry.model);
    // The name is joined to the base with one slash, so outer slashes are removed: "/a/b/" becomes
    // "a/b". A name made of slashes alone ends up empty and gets the default for its kind.
    while (model.starts_with('/'))
        model.erase(0, 1);
    while (model.ends_with('/'))
        model.pop_back();
    if (model.empty())
        model = kind == "image" ? "fal-ai/flux/schnell" : kind == "video" ? "fal-ai/ltx-video" : "fal-ai/stable-audio";

    json::Object input {{"prompt", prompt}};
    if (auto negative = params["negative"].as_string(); negative && !negative->empty())
        input.insert_or_assign("negative_prompt", std::string(*negative));
    auto const width = whole_number(params["width"]);
    auto const height = whole_number(params["height"]);
    // The size is sent only when both sides are whole numbers; with just one of them image_size is
    // left out.
    if (kind == "image" && width && height)
        input.insert_or_assign("image_size", json::Object {{"width", *width}, {"height", *height}});
    if (kind == "music") {
        if (auto seconds = whole_number(params["seconds"]))
            input.insert_or_assign("seconds_total", *seconds);
    }

    auto const base = runtime::base_address(runtime::Base::Fal);
    auto const queue = origin_of(base);
    ServicePeer const peer;
    auto const options = service_options(FAL_REQUEST_LIMIT, peer);
    http::Headers const authorised {{"Authorization", "Key " + key}};
    auto submit = http::json_post(base + "/" + model, json::to_string(json::Value(input)), options);
    submit.headers.set("Authorization", "Key " + key);
    // Sending also fills in peer, which the downloads at the end depend on.
    auto const submitted = QLM_TRY(http::send(submit));
    if (submitted.status < 200 || submitted.status > 299)
        return fail(fmt::format("{} answered {}: {}", FAL_NAME, http::status_line(submitted.status),
                        util::first_chars(text::to_valid_utf8(submitted.body), REFUSAL_CHARS)),
            ErrorKind::Http);
    auto const job = QLM_TRY(json_body(submitted));
    // The key goes to the queue's own host only.
    auto status_url = job["status_url"].as_string();
    // The get requests below carry the key, so both addresses must match the origin of the base
    // address before either is used. A missing address ends the job in the same way.
    if (!status_url || origin_of(*status_url) != queue)
        return fail(fmt::format("{} gave no status address", FAL_NAME), ErrorKind::Http);
    auto response_url = job["response_url"].as_string();
    if (!response_url || origin_of(*response_url) != queue)
        return fail(fmt::format("{} gave no result address", FAL_NAME), ErrorKind::Http);
    auto const get = [&](std::string_view url) -> Result<json::Value> {
        http::Request request {.method = "GET", .url = std::string(url), .headers = authorised, .options = options};
        return json_body(QLM_TRY(http::send(request)));
    };

    auto const started = pace.now();
    // Pictures get 5 minutes, other kinds 25.
    auto const limit = kind == "image" ? 300s : 1500s;
    while (true) {
        // The wait comes before the first question too, so even a job that is done at once takes
        // one interval.
        pace.sleep(FAL_POLL);
        auto const status = QLM_TRY(get(*status_url));
        auto const state = status["status"].as_string();
        // A missing status compares unequal to both words and counts as still running, until the
        // time limit ends the loop.
        if (state == "FAILED")
            return fail(fmt::format("{} could not make it: {}", FAL_NAME, status["error"].as_string().value_or("no reason given")),
                ErrorKind::Http);
        if (state == "COMPLETED")
            break;
        // Checked after the status, so a job found completed is accepted even past the limit. If
        // requests took no time, the 100th check of a picture would fall at 300 seconds and go on,
        // and the 101st at 303 would fail.
        if (pace.now() - started > limit)
            return fail(fmt::format("{} took longer than {} minutes.", FAL_NAME,
                            std::chrono::duration_cast<std::chrono::minutes>(limit).count()),
                ErrorKind::Timeout);
    }
    auto const result = QLM_TRY(get(*response_url));
    std::vector<std::pair<std::string, std::string>> pairs;
    if (auto const* images = result["images"].as_array()) {
        for (auto const& image : *images)
            fal_result_url(image, pairs);
    }
    // Models put their file under different names, so each of these members is tried, and whatever
    // has an address is added to the pictures found above.
    for (auto const* member : {"image", "video", "audio", "audio_file", "output"})
        fal_result_url(result[member], pairs);
    if (pairs.empty())
        return fail(fmt::format("{} finished but named no file in its answer.", FAL_NAME), ErrorKind::Http);

    MadeFiles files;
    for (std::size_t position = 0; position < pairs.size(); ++position) {
        auto const& [url, content_type] = pairs[position];
        auto downloaded = QLM_TRY(fetch_answer_address(url, FAL_FILE_LIMIT, peer));
        std::string mime = content_type;
        // The type from the result comes first, then the download's own header, then a general
        // type that gives the extension "octet-stream".
        if (mime.empty()) {
            mime = std::string(util::header_text(downloaded.headers.get("content-type")).value_or(""));
        }
        if (mime.empty())
            mime = "application/octet-stream";
        auto name = fmt::format("{}-{}-{}.{}", kind, utc_clock_text(), position, fal_extension(mime));
        // The name must be built before this line, because mime is moved from here. A first
        // picture may be called "image-090507-0.png".
        files.push_back(MadeFile {std::move(name), std::move(mime), std::move(downloaded.body)});
    }
    return files;
}

Result<MadeFiles> make_cloud(config::MediaConfig const& media, config::Secrets const& secrets, std::string_view kind,
    json::Value const& params, Pace const& pace)
{
    auto const found = media.cloud.find(std::string(kind));
    if (found == media.cloud.end())
        return fail(fmt::format("No cloud service is set up for {}.", kind), ErrorKind::InvalidInput);
    auto const& entry = found->second;
    std::string const prompt(params["prompt"].as_string().value_or(""));
    // Trimming serves only this test; the prompt is sent with its spaces. The check comes before
    // the choice of service, so an empty prompt never causes a request.
    if (text::trim(prompt).empty())
        return fail("Say what to make.", ErrorKind::InvalidInput);
    if (entry.service == "fal")
        return make_fal(entry, secrets, kind, prompt, params, pace);
    if (entry.service != "openai" && entry.service != "compatible")
        return fail(fmt::format("Unknown cloud service {}.", entry.service), ErrorKind::InvalidInput);
    // Services other than fal go through the picture call alone, so other kinds are refused before
    // any request.
    if (kind != "image")
        return fail(fmt::format("The {} service makes pictures only; video and music need {} or the engine on this "
                                "computer.",
                        service_label(entry.service), FAL_NAME),
            ErrorKind::InvalidInput);
    // The caller's settings stay untouched; the copy carries this entry's values in the fields
    // that make_openai_image reads.
    auto copy = clone_media_config(media);
    // Only a "compatible" service uses the address from its entry. If that is empty,
    // make_openai_image refuses the job.
    copy.images_url = entry.service == "openai" ? runtime::base_address(runtime::Base::OpenAi) : entry.url;
    // An empty model name is replaced here, because value_or in make_openai_image covers only an
    // absent one.
    copy.images_model = entry.model.empty() ? std::string("gpt-image-1") : entry.model;
    copy.images_secret = entry.secret;
    return make_openai_image(copy, secrets, prompt, size_text(params), pace);
}

} // namespace qlm::media
