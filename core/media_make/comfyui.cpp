/*
 * Runs a stored ComfyUI workflow and returns the files it made. The workflow text is filled from
 * the inputs and defaults, parsed and posted to /prompt; then /history is polled until the job
 * shows outputs, and the listed files are fetched through /view. Each stage feeds the next: the
 * prompt_id from the queue answer finds the job in the history, and its outputs name the files.
 * Waiting goes through the caller's Pace, which supplies both the clock and the sleep.
 */
#include "core/media_make/make.hpp"

#include "core/attachments/attachments.hpp"
#include "core/base/encoding.hpp"
#include "core/base/ids.hpp"
#include "core/base/text.hpp"
#include "core/fs/fs.hpp"
#include "core/http/http_errors.hpp"
#include "core/json/json.hpp"
#include "core/media/media.hpp"
#include "core/util/text_pieces.hpp"

#include <fmt/format.h>

#include <chrono>
#include <limits>

namespace qlm::media {

namespace {

using namespace std::chrono_literals;

constexpr auto COMFY_LIMIT = 60s;
constexpr auto COMFY_POLL = 1500ms;
constexpr std::int64_t SEED_RANGE = 4'000'000'000;

// The HTTP client's form encoding of a query value.
std::string form_encode(std::string_view text)
{
    return encoding::percent_encode(text, "*-._", true);
}

json::Object comfy_defaults(config::MediaConfig const& media)
{
    auto const nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::system_clock::now().time_since_epoch())
                           .count();
    // The remainder keeps the seed between 0 and 3,999,999,999: a count of 9,000,000,005 gives
    // 1,000,000,005. A clock set before the epoch would give a negative remainder, so it becomes
    // 0. The range does not fit a signed 32-bit number, hence the 64-bit type.
    std::int64_t const seed = nanos < 0 ? 0 : static_cast<std::int64_t>(nanos) % SEED_RANGE;
    return json::Object {
        {"seed", seed},
        {"negative", ""},
        {"width", 1024},
        {"height", 1024},
        {"steps", 25},
        {"cfg", 6.0},
        {"ckpt", media.image_checkpoint.value_or("sd_xl_base_1.0.safetensors")},
        {"seconds", 60},
        {"lyrics", ""},
        {"tags", ""},
        {"prompt", ""},
    };
}

// A body that is not JSON becomes null, so callers need no parse branch: they end up where a
// missing prompt_id or a job not yet listed is handled.
json::Value parsed_or_null(std::string const& body)
{
    auto parsed = json::parse(body);
    return parsed ? std::move(parsed).value() : json::Value();
}

std::string mime_by_extension(std::string_view name)
{
    auto const dot = name.rfind('.');
    // A name such as ".png" has its only dot at the start, which marks a hidden file and not an
    // extension, so it gets the generic type like a name without a dot.
    if (dot == std::string_view::npos || dot == 0)
        return "application/octet-stream";
    return attachments::mime_for(name);
}

} // namespace

Result<MadeFiles> make_comfyui(config::MediaConfig const& media, std::string_view workflow,
    config::DataPaths const& paths, json::Object const& inputs, Pace const& pace)
{
    if (!media.comfy_url || media.comfy_url->empty())
        return fail("ComfyUI URL is not set (Settings › Picture, video, music)", ErrorKind::InvalidInput);
    auto const base = util::trim_trailing_slashes(*media.comfy_url);
    auto const folder = workflows_dir(paths);
    // The file is looked up by the slug of the name, while the error below shows the name as the
    // caller gave it.
    auto const file = folder / (util::slugify(workflow) + ".json");
    auto text = fs::read_file(file);
    if (!text || !text::is_valid_utf8(*text))
        return fail(fmt::format("no workflow named '{}' in {}", workflow, folder.string()), ErrorKind::NotFound);
    // Filling works on the raw text, before parsing, so a stored workflow need not be valid JSON
    // until its placeholders are replaced. A bad input value therefore shows up as the parse error
    // below.
    auto const filled = fill_placeholders(*text, inputs, comfy_defaults(media));
    auto graph = json::parse(filled);
    if (!graph)
        return fail(fmt::format("workflow '{}' is not valid JSON after filling placeholders: {}", workflow,
                        graph.error().message()),
            ErrorKind::InvalidInput);
    // ComfyUI reads the top-level members of the graph as nodes, so the description must go before
    // the graph is sent.
    if (graph->is_object())
        graph->object().erase("_description");

    auto const options = cloud_client(COMFY_LIMIT);
    json::Object const queue_body {{"prompt", std::move(graph).value()}, {"client_id", ids::new_uuid_v4()}};
    auto queued = http::send(http::json_post(base + "/prompt", json::to_string(json::Value(queue_body)), options));
    if (!queued)
        return fail(fmt::format("ComfyUI not reachable at {}: {}", base, queued.error().message()), queued.error().kind());
    // Parsed before the status is looked at, because a rejection carries its reasons in the same
    // JSON body.
    auto const answer = parsed_or_null(queued->body);
    if (queued->status < 200 || queued->status > 299) {
        std::string message;
        if (auto const& error = answer["error"]; error.is_object())
            message = std::string(error["message"].as_string().value_or(""));
        std::string node_errors;
        if (auto const* found = answer.find("node_errors"))
            node_errors = util::first_chars(json::to_string(*found), 600);
        return fail(fmt::format("ComfyUI rejected the workflow ({}): {} {}", http::status_line(queued->status), message,
                        node_errors),
            ErrorKind::Http);
    }
    auto const prompt_id_text = answer["prompt_id"].as_string();
    if (!prompt_id_text)
        return fail("ComfyUI returned no prompt_id", ErrorKind::Http);
    std::string const prompt_id(*prompt_id_text);

    // The limit counts from the moment the job was accepted, so the time spent on posting it is
    // not included.
    auto const limit = std::chrono::seconds(make_limit_secs(media));
    auto const started = pace.now();
    json::Value outputs;
    while (true) {
        // Sleeping comes first, so even an instant job is seen only after one gap. The limit is
        // tested before each request: if time moved by exactly the gap, a limit of 3 s would allow
        // looks at 1.5 s and 3 s and give up at 4.5 s.
        pace.sleep(COMFY_POLL);
        if (pace.now() - started > limit)
            return fail(fmt::format("ComfyUI job {} did not finish within {} s", prompt_id, limit.count()),
                ErrorKind::Timeout);
        http::Request poll {.method = "GET", .url = base + "/history/" + prompt_id, .options = options};
        // A request that fails outright ends the make, while an answer that is not JSON counts as
        // not ready and is asked for again.
        auto const polled = QLM_TRY(http::send(poll));
        auto const history = parsed_or_null(polled.body);
        auto const* job = history.find(prompt_id);
        if (job == nullptr || !job->is_object())
            continue;
        // Tested before the outputs, since a job that failed part way can list outputs too and
        // would otherwise pass as finished.
        if (auto const& status = (*job)["status"]; status.is_object() && status["status_str"].as_string() == "error") {
            auto const* messages = status.find("messages");
            return fail(fmt::format("ComfyUI job failed: {}",
                            messages ? util::first_chars(json::to_string(*messages), 800) : std::string()),
                ErrorKind::Http);
        }
        if (auto const* found = job->find("outputs")) {
            outputs = *found;
            break;
        }
    }

    MadeFiles files;
    if (auto const* nodes = outputs.as_object()) {
        for (auto const& node : *nodes) {
            if (!node.value.is_object())
                continue;
            // Nodes list their files under different names, so each of these is tried and the
            // absent ones are skipped.
            for (auto const* list_name : {"images", "audio", "gifs", "videos", "files"}) {
                auto const* list = node.value[list_name].as_array();
                if (list == nullptr)
                    continue;
                for (auto const& entry : *list) {
                    auto filename = entry["filename"].as_string();
                    if (!entry.is_object() || !filename || filename->empty())
                        continue;
                    auto const subfolder = entry["subfolder"].as_string().value_or("");
                    auto const type = entry["type"].as_string().value_or("output");
                    // Entries of type "temp" are previews and not results. An entry without a type
                    // counts as "output".
                    if (type == "temp")
                        continue;
                    http::Request view {.method = "GET",
                        .url = fmt::format("{}/view?filename={}&subfolder={}&type={}", base, form_encode(*filename),
                            form_encode(subfolder), form_encode(type)),
                        .options = options};
                    // One failed download fails the whole make, and files already fetched are
                    // dropped with it.
                    auto downloaded = QLM_TRY(http::send(view));
                    files.push_back(MadeFile {
                        std::string(*filename), mime_by_extension(*filename), std::move(downloaded.body)});
                }
            }
        }
    }
    // Also reached when the job listed nothing but temporary previews.
    if (files.empty())
        return fail("ComfyUI finished but produced no files (does the workflow end in a Save node?)", ErrorKind::Http);
    return files;
}

} // namespace qlm::media
